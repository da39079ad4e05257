# shellcheck shell=bash
# Sourced by the bulk benchmarks: runs the calling script inside private mount
# and network namespaces where Google's real host names lead to the stand-in
# on this namespace's own loopback, port 443, and the run's test CA is
# trusted. Nothing outside changes: /etc/hosts and the CA bundle are private
# bind-mounted copies, and the network namespace has nothing but loopback, so
# no client can reach the real hosts by mistake.
#
# googlens_enter "$@" (first thing in the script): re-executes the script in
# the namespaces, or prints why it cannot and exits 0 (skipped).
# googlens_setup DIR: inside, after the CA exists in DIR/ca.pem: lo up, hosts
# and CA bundle bound, SSL_CERT_FILE and NODE_EXTRA_CA_CERTS set.

GOOGLE_HOSTS="fcm.googleapis.com oauth2.googleapis.com www.googleapis.com"

googlens_enter() {
  [ -n "${PELLUCAST_BENCH_NS:-}" ] && return 0
  local user=()
  [ "$(id -u)" = 0 ] || user=(-r)
  if ! unshare "${user[@]}" -m -n true 2>/dev/null; then
    echo "skipped: cannot make private mount and network namespaces (unshare -m -n needs root or user namespaces)"
    exit 0
  fi
  exec env PELLUCAST_BENCH_NS=1 unshare "${user[@]}" -m -n --propagation private bash "$0" "$@"
}

googlens_setup() {
  local d=$1 bundle=/etc/ssl/certs/ca-certificates.crt h
  ip link set lo up || { echo "cannot bring up loopback in the private namespace"; return 1; }
  cp /etc/hosts "$d/hosts"
  for h in $GOOGLE_HOSTS; do echo "127.0.0.1 $h" >>"$d/hosts"; done
  mount --bind "$d/hosts" /etc/hosts || { echo "cannot bind a private /etc/hosts"; return 1; }
  if [ -f "$bundle" ]; then
    cat "$bundle" "$d/ca.pem" >"$d/ca-bundle.crt"
    mount --bind "$d/ca-bundle.crt" "$bundle" || { echo "cannot bind a private CA bundle"; return 1; }
  else
    cp "$d/ca.pem" "$d/ca-bundle.crt"
  fi
  export SSL_CERT_FILE="$d/ca-bundle.crt" NODE_EXTRA_CA_CERTS="$d/ca.pem"
}

# googlens_trust_folder DIR: inside, after googlens_setup: a private copy of
# the hashed folder /etc/ssl/certs with the run's CA under its hash name and
# the bundle with the CA added, bound over /etc/ssl/certs, so that the
# system's default trust (bundle and folder) holds the CA either way.
googlens_trust_folder() {
  local d=$1 certs=/etc/ssl/certs hash i=0
  [ -d "$certs" ] || { echo "no $certs to copy"; return 1; }
  cp -a "$certs" "$d/certs" || { echo "cannot copy $certs"; return 1; }
  rm -f "$d/certs/ca-certificates.crt"
  cp "$d/ca-bundle.crt" "$d/certs/ca-certificates.crt"
  hash=$(openssl x509 -hash -noout -in "$d/ca.pem") || return 1
  while [ -e "$d/certs/$hash.$i" ]; do i=$((i + 1)); done
  cp "$d/ca.pem" "$d/certs/$hash.$i"
  mount --bind "$d/certs" "$certs" || { echo "cannot bind a private $certs"; return 1; }
}

# googlens_certs DIR: a CA of this run and a server certificate for Google's
# host names (ca.pem, srv.pem, srv.key).
googlens_certs() {
  . "$(dirname "${BASH_SOURCE[0]}")/lib-certs.sh"
  # shellcheck disable=SC2086
  bench_make_certs "$1" $GOOGLE_HOSTS
}

# googlens_keyfile DIR PROJECT: a service-account key file (DIR/key.json)
# with a fresh RSA key; the stand-in's token endpoint does not check it.
googlens_keyfile() {
  local d=$1 p=$2
  openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$d/sa.pem" 2>/dev/null
  /usr/bin/python3 - "$d/sa.pem" "$p" >"$d/key.json" <<'EOF'
import json, sys
key = open(sys.argv[1]).read()
p = sys.argv[2]
print(json.dumps({
    "type": "service_account", "project_id": p, "private_key_id": "bench0001",
    "private_key": key, "client_email": f"bench@{p}.iam.gserviceaccount.com",
    "client_id": "100000000000000000001",
    "auth_uri": "https://accounts.google.com/o/oauth2/auth",
    "token_uri": "https://oauth2.googleapis.com/token"}))
EOF
  chmod 600 "$d/key.json" "$d/sa.pem"
}

# The common start of the benchmarks by Google's host names: the Node peers
# installed outside, the private namespaces entered, the certificates, the
# key file and the stand-in up. Sets work, ROW_WORK and project; stops the
# stand-in and removes work at exit.
googlens_standin_session() {
  local build=$1 here=$2
  . "$here/lib-node.sh"
  if [ -z "${PELLUCAST_BENCH_NS:-}" ]; then
    command -v h2load >/dev/null || { echo "h2load missing (scripts/install-deps.sh)"; exit 0; }
    command -v h2o >/dev/null || { echo "h2o missing (scripts/install-deps.sh)"; exit 0; }
    node_peers_install "$here/node"
    export NODE_PEERS
  fi
  googlens_enter "$build"
  . "$here/lib-standin.sh"
  . "$here/lib-measure.sh"
  . "$here/lib-rows.sh"

  work=$(mktemp -d)
  ROW_WORK=$work
  cleanup() { standin_stop; rm -rf "$work"; }
  trap cleanup EXIT
  googlens_certs "$work"
  googlens_setup "$work" || exit 1
  project=bench-project
  googlens_keyfile "$work" "$project"
  STANDIN_TOKEN=$STANDIN_CANNED_TOKEN
  threads=${STANDIN_THREADS:-$(($(nproc) < 8 ? $(nproc) : 8))}
  standin_start "$work" 443 "$threads" "$work/srv.pem" "$work/srv.key" || exit 1
}
