#!/bin/bash
# The emulator program against clients we did not write: firebase-admin
# (send over HTTP/1.1, sendEach over HTTP/2, topic management), fcm-v1-http2,
# curl, and headless Chromium on the sign-in page. Node's clients have
# Google's host names built in, so the test runs in private mount and network
# namespaces where those names lead to this namespace's loopback, port 443;
# nothing outside changes.
# usage: emu_fcm_clients_test.sh EMULATOR NODE_DIR [CASES.js]
# (the cases default to emu_fcm_clients.js; emu_credentials_clients.js
# takes google-auth-library through the credential endpoints).
# Exit 77 (skipped) when the namespaces or the Node modules are not there.
set -u
emulator=$1 node_dir=$2 cases=${3:-emu_fcm_clients.js}
here=$(cd "$(dirname "$0")" && pwd)

if [ -z "${EMU_FCM_NS:-}" ]; then
  if ! command -v node >/dev/null; then echo "skipped: no node"; exit 77; fi
  if [ ! -d "$node_dir/node_modules/firebase-admin" ] || [ ! -d "$node_dir/node_modules/fcm-v1-http2" ]; then
    echo "skipped: no firebase-admin / fcm-v1-http2 in $node_dir/node_modules (run npm ci there, as bench/ does)"
    exit 77
  fi
  user=()
  [ "$(id -u)" = 0 ] || user=(-r)
  if ! unshare "${user[@]}" -m -n true 2>/dev/null; then
    echo "skipped: cannot make private mount and network namespaces (unshare -m -n)"
    exit 77
  fi
  exec env EMU_FCM_NS=1 unshare "${user[@]}" -m -n --propagation private bash "$0" "$@"
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/emu-fcm-clients-XXXXXX")
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

ip link set lo up || { echo "cannot bring up loopback in the private namespace"; exit 1; }
hosts="fcm.googleapis.com oauth2.googleapis.com www.googleapis.com iid.googleapis.com iamcredentials.googleapis.com sts.googleapis.com"
cp /etc/hosts "$dir/hosts"
for h in $hosts; do echo "127.0.0.1 $h" >>"$dir/hosts"; done
mount --bind "$dir/hosts" /etc/hosts || { echo "cannot bind a private /etc/hosts"; exit 1; }

target=sender@emulated-project.iam.gserviceaccount.com
audience=//iam.googleapis.com/projects/123/locations/global/workloadIdentityPools/pool/providers/ci
federated=principal://iam.googleapis.com/projects/123/locations/global/workloadIdentityPools/pool/subject/emulated-subject
printf 'federated-subject-%s\n' "$RANDOM$RANDOM" >"$dir/subject.txt"
printf 'dev-1\ndev-2\ndev-3\n{"token":"dev-topics","app":"com.example.news","platform":"IOS"}\n' >"$dir/devices.txt"
"$emulator" --port 443 --control-port 0 --state-dir "$dir" \
  --names "$(echo "$hosts" | tr ' ' ,),localhost,127.0.0.1" \
  --make-service-account "$dir/sa.json" --make-oauth-client "$dir/client.json" --devices "$dir/devices.txt" \
  --records "$dir/records.jsonl" --metadata-port 0 --make-authorized-user "$dir/adc.json" \
  --allow-impersonation "user:emulated-user@example.com=$target" --allow-impersonation "$federated=$target" \
  --sts-audience "$audience" --sts-subject-token-file "$dir/subject.txt" >"$dir/out.txt" 2>"$dir/err.txt" &
pid=$!
for _ in $(seq 200); do
  grep -qs '^READY' "$dir/out.txt" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^READY' "$dir/out.txt"; then
  echo "the emulator did not get ready:"; cat "$dir/out.txt" "$dir/err.txt"; exit 1
fi
control=$(sed -n 's/^READY .* control \(http:[^ ]*\).*/\1/p' "$dir/out.txt")
metadata=$(sed -n 's/^METADATA \(http:[^ ]*\).*/\1/p' "$dir/out.txt")
export NODE_EXTRA_CA_CERTS="$dir/ca.pem" NODE_PATH="$node_dir/node_modules"
export EMU_METADATA="$metadata" EMU_ADC_FILE="$dir/adc.json" EMU_TARGET="$target" EMU_AUDIENCE="$audience" EMU_SUBJECT_FILE="$dir/subject.txt"
export EMU_KEY_FILE="$dir/sa.json" EMU_CLIENT_FILE="$dir/client.json" EMU_CONTROL="$control" EMU_RECORDS="$dir/records.jsonl" EMU_CA="$dir/ca.pem"
timeout 180 node "$here/$cases"
rc=$?
if [ "$rc" != 0 ]; then
  echo "--- emulator stderr"; cat "$dir/err.txt"
fi
exit "$rc"
