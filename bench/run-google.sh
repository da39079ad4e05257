#!/usr/bin/env bash
# SendMessage with the token cached against the fast stand-in (h2o, canned
# FCM reply and canned token endpoint), beside h2load -c1 -m1 on the same
# endpoint with the same body and bearer token, plus the time of the first
# send (token exchange included). Every reply is checked on both sides
# (h2load's succeeded and 2xx counts; every reply of ours must name a message
# of the project; the stand-in's log of 200 answers), in interleaved rounds;
# the last lines give the medians, the references and the ratios.
# Usage: bench/run-google.sh <builddir>. Never part of the build or the tests.
set -u
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
prog="$build/bench/google_bench"
[ -x "$prog" ] || { echo "google_bench not built in $build"; exit 0; }
command -v h2load >/dev/null || { echo "h2load missing (scripts/install-deps.sh)"; exit 0; }
. "$here/lib-certs.sh"
. "$here/lib-standin.sh"
. "$here/lib-measure.sh"

work=$(mktemp -d)
cleanup() { standin_stop; rm -rf "$work"; }
trap cleanup EXIT
bench_make_certs "$work"
openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/sa.pem" 2>/dev/null
email=bench@demo-project.iam.gserviceaccount.com
printf '{"message": {"topic": "bench", "notification": {"title": "t", "body": "b"}}}' >"$work/body.json"
port=$(free_port)
STANDIN_TOKEN=$STANDIN_CANNED_TOKEN
standin_start "$work" "$port" "${STANDIN_THREADS:-4}" "$work/srv.pem" "$work/srv.key" || exit 1

n=${GOOGLE_BENCH_SENDS:-10000}
rounds=${GOOGLE_BENCH_ROUNDS:-5}
url="https://localhost:$port/v1/projects/demo-project/messages:send"

ours_v=() ref_v=() rr=() oc_v=() rc_v=() cr=() first_v=()
for r in $(seq "$rounds"); do
  standin_reset
  measure "h2load -c1 -m1" "$work/ref" h2load -n "$n" -c1 -t1 -m1 -d "$work/body.json" \
    -H 'content-type: application/json' -H "authorization: Bearer $STANDIN_CANNED_TOKEN" "$url" || exit 1
  ref=$(h2load_check "h2load -c1 -m1" "$work/ref" "$n") || exit 1
  standin_expect "h2load -c1 -m1" "$n"
  rc=$(us_per "$(cpu_of "$work/ref")" "$n")

  standin_reset
  # One more send than counted: the first, with the token exchange.
  measure "google_bench" "$work/ours" "$prog" "https://localhost:$port" "$work/ca.pem" "$work/sa.pem" "$email" \
    "$work/body.json" "$n" "$work/token" || exit 1
  ours=$(client_check "google_bench" "$work/ours" "$n") || exit 1
  standin_expect "google_bench" $((n + 1))
  [ "$(standin_count 200 /token 1)" = 1 ] || { echo "FAILED: google_bench did not exchange its token exactly once"; exit 1; }
  oc=$(us_per "$(cpu_of "$work/ours")" "$n")
  first=$(awk '/^first_send_ms/ {print $2}' "$work/ours")

  ours_v+=("$ours") ref_v+=("$ref") oc_v+=("$oc") rc_v+=("$rc") first_v+=("$first")
  rr+=("$(ratio "$ours" "$ref")") cr+=("$(ratio "$oc" "$rc")")
  echo "round $r: SendMessage $ours sends/s at $oc us CPU, h2load -c1 -m1 $ref req/s at $rc us CPU, first send $first ms"
done
echo "medians of $rounds rounds, $n sends each (every reply checked):"
echo "first SendMessage (token exchange included): $(median "${first_v[@]}") ms"
echo "SendMessage rate: $(median "${ours_v[@]}") sends/s, h2load -c1 -m1 $(median "${ref_v[@]}") req/s, ratio $(median "${rr[@]}")"
echo "SendMessage CPU/msg: $(median "${oc_v[@]}") us, h2load -c1 -m1 $(median "${rc_v[@]}") us, ratio $(median "${cr[@]}")"
