#!/usr/bin/env bash
# The first SendMessage of a new process, token exchange included, against
# the fast stand-in reached by Google's host names (private namespaces, see
# lib-googlens.sh), with the system's default trust (the run's CA added to
# private copies of the bundle and of the hashed folder) beside the same with
# only the run's CA file as trust, in interleaved rounds (the order swapped
# every round). Each run must get a message name back for its first send and
# one more, and must exchange its token exactly once, else the script stops
# with status 1. Medians; the last line gives the ratio system / CA file.
# Usage: bench/run-first-send.sh <builddir>. Never part of the build or the tests.
set -u
build=$(realpath -m "${1:-build}")
here=$(cd "$(dirname "$0")" && pwd)
prog="$build/bench/google_bench"
[ -x "$prog" ] || { echo "google_bench not built in $build"; exit 0; }
command -v h2o >/dev/null || { echo "h2o missing (scripts/install-deps.sh)"; exit 0; }
. "$here/lib-googlens.sh"
googlens_enter "$build"
. "$here/lib-standin.sh"
. "$here/lib-measure.sh"

work=$(mktemp -d)
cleanup() { standin_stop; rm -rf "$work"; }
trap cleanup EXIT
googlens_certs "$work"
googlens_setup "$work" || exit 1
googlens_trust_folder "$work" || exit 1
openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/sa.pem" 2>/dev/null
email=bench@demo-project.iam.gserviceaccount.com
printf '{"message": {"topic": "bench", "notification": {"title": "t", "body": "b"}}}' >"$work/body.json"
STANDIN_TOKEN=$STANDIN_CANNED_TOKEN
standin_start "$work" 443 2 "$work/srv.pem" "$work/srv.key" || exit 1

# first LABEL ROOTS: one new process, its first send's time in FIRST.
first() {
  standin_reset
  measure "$1" "$work/run" "$prog" https://fcm.googleapis.com "$2" "$work/sa.pem" "$email" "$work/body.json" 1 \
    "$work/token" || exit 1
  client_check "$1" "$work/run" 1 >/dev/null || exit 1
  standin_expect "$1" 2
  [ "$(standin_count 200 /token 1)" = 1 ] || { echo "FAILED: $1 did not exchange its token exactly once"; exit 1; }
  FIRST=$(awk '/^first_send_ms/ {print $2}' "$work/run")
}

rounds=${FIRST_SEND_ROUNDS:-15}
sys_v=() file_v=() rr=()
for r in $(seq "$rounds"); do
  if [ $((r % 2)) = 1 ]; then
    first "system trust" ""
    s=$FIRST
    first "CA file" "$work/ca.pem"
    f=$FIRST
  else
    first "CA file" "$work/ca.pem"
    f=$FIRST
    first "system trust" ""
    s=$FIRST
  fi
  sys_v+=("$s") file_v+=("$f") rr+=("$(ratio "$s" "$f")")
  echo "round $r: first send with the system trust $s ms, with the CA file $f ms"
done
echo "medians of $rounds rounds (first send of a new process, token exchange included, every reply checked):"
echo "system trust $(median "${sys_v[@]}") ms, CA file $(median "${file_v[@]}") ms, ratio $(median "${rr[@]}")"
