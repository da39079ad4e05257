#!/usr/bin/env bash
# Sends per second through SendMessage against the Google emulator with the
# token cached, beside h2load against the same endpoint with the same body and
# bearer token, plus the time of the first send (token exchange included).
# Usage: bench/run-google.sh <builddir>. Never fails a build.
set -u
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
prog="$build/bench/google_bench"
[ -x "$prog" ] || { echo "google_bench not built in $build"; exit 0; }
command -v h2load >/dev/null || { echo "h2load missing"; exit 0; }
work=$(mktemp -d)
cleanup() { [ -n "${emu:-}" ] && kill "$emu" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

. "$(dirname "$0")/lib-certs.sh"
bench_make_certs "$work"
openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/sa.pem" 2>/dev/null
openssl pkey -in "$work/sa.pem" -pubout -out "$work/sa.pub" 2>/dev/null
email=bench@demo-project.iam.gserviceaccount.com
printf '{"message": {"topic": "bench", "notification": {"title": "t", "body": "b"}}}' > "$work/body.json"

/usr/bin/python3 "$here/../tests/peers/google_emulator.py" --cert "$work/srv.pem" --key "$work/srv.key" \
  --account "$email=$work/sa.pub" --project demo-project >"$work/emu.out" 2>"$work/emu.log" &
emu=$!
port=
for _ in $(seq 200); do
  port=$(awk '/^READY/ {print $2; exit}' "$work/emu.out")
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "emulator did not start"; cat "$work/emu.log"; exit 0; }

n=${GOOGLE_BENCH_SENDS:-3000}
out=$("$prog" "https://127.0.0.1:$port" "$work/ca.pem" "$work/sa.pem" "$email" "$work/body.json" "$n" \
  "$work/token") || { echo "google_bench failed: $out"; exit 0; }
url="https://127.0.0.1:$port/v1/projects/demo-project/messages:send"
ref=$(h2load -n "$n" -c1 -m1 -d "$work/body.json" -H "authorization: Bearer $(cat "$work/token")" "$url" 2>/dev/null |
  awk '/^finished in/ {gsub(",",""); for (i=1;i<=NF;i++) if ($i ~ /req\/s/) print $(i-1)} /^status codes:/ {print "#" $0}')
codes=$(echo "$ref" | grep '^#' | sed 's/^#//')
ref=$(echo "$ref" | grep -v '^#')
ours=$(echo "$out" | awk '/^send_message_rps/ {print $2}')
first=$(echo "$out" | awk '/^first_send_ms/ {print $2}')
okline=$(echo "$out" | awk '/^sends_ok/ {print $2, $3, $4}')
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
echo "h2load -c1 -m1 ($codes): ${ref:-n/a} req/s"
echo "SendMessage, token cached ($okline ok): ${ours:-n/a} sends/s, ratio $(ratio "${ours:-0}" "${ref:-0}")"
echo "first SendMessage (token exchange included): ${first:-n/a} ms"
