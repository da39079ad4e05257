#!/usr/bin/env bash
# The request client against h2load on the fast stand-in (h2o, canned reply),
# same URL, same body, same connection and streams:
#   sequential:  synchronous Post, one at a time   vs  h2load -c1 -m1
#   multiplexed: PostAsync of all at once          vs  h2load -c1 -m100
# each with a ~200 B and a 64 KiB body. Every reply is checked on both sides
# (h2load's succeeded and 2xx counts; our status and body; the stand-in's own
# log of 200 answers) and the script stops with status 1 and a message on the
# first wrong one. Rate and CPU per message (user + system of the whole
# process) are paired in interleaved rounds (reference, ours, reference, ...);
# the last lines give the medians, the references and the ratios.
# Usage: bench/run-http.sh <builddir>. Never part of the build or the tests.
set -u
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
prog="$build/bench/http_bench"
[ -x "$prog" ] || { echo "http_bench not built in $build"; exit 0; }
command -v h2load >/dev/null || { echo "h2load missing (scripts/install-deps.sh)"; exit 0; }
. "$here/lib-certs.sh"
. "$here/lib-standin.sh"
. "$here/lib-measure.sh"

work=$(mktemp -d)
cleanup() { standin_stop; rm -rf "$work"; }
trap cleanup EXIT
bench_make_certs "$work"
port=$(free_port)
standin_start "$work" "$port" "${STANDIN_THREADS:-4}" "$work/srv.pem" "$work/srv.key" || exit 1

url="https://localhost:$port/v1/projects/bench/messages:send"
prefix='{"name": "projects/bench/messages/'
small=${HTTP_BENCH_REQUESTS:-20000}
large=${HTTP_BENCH_LARGE_REQUESTS:-4000}
rounds=${HTTP_BENCH_ROUNDS:-5}

printf '{"message":{"token":"bench-token-00000000","notification":{"title":"Bench","body":"A message of about two hundred bytes"},"data":{"k1":"v1","k2":"v2"},"android":{"priority":"high"}}}' >"$work/b200.json"
{
  printf '{"message":{"token":"bench-token-00000000","data":{"blob":"'
  head -c 65474 /dev/zero | tr '\0' 'x'
  printf '"}}}'
} >"$work/b64k.json"

# name mode h2load-streams body count
configs=(
  "sequential-200B sync 1 b200 $small"
  "multiplexed-200B async 100 b200 $small"
  "sequential-64KiB sync 1 b64k $large"
  "multiplexed-64KiB async 100 b64k $large"
)

declare -A our_rate ref_rate our_cpu ref_cpu rate_ratio cpu_ratio
# run_ref NAME STREAMS BODY N / run_ours NAME MODE BODY N: append this round's figures.
run_ref() {
  local name=$1 m=$2 body=$3 n=$4 out="$work/ref" rps cpu
  standin_reset
  measure "h2load $name" "$out" h2load -n "$n" -c1 -t1 -m "$m" -d "$work/$body.json" \
    -H 'content-type: application/json' "$url" || exit 1
  rps=$(h2load_check "h2load $name" "$out" "$n") || exit 1
  server_check "h2load $name" "$n"
  cpu=$(cpu_of "$out")
  ref_rate[$name]+=" $rps"
  ref_cpu[$name]+=" $(us_per "$cpu" "$n")"
  LAST_REF_RATE=$rps LAST_REF_CPU=$(us_per "$cpu" "$n")
}
run_ours() {
  local name=$1 mode=$2 body=$3 n=$4 out="$work/ours" rps cpu
  standin_reset
  measure "http_bench $name" "$out" "$prog" "$mode" "$url" "$work/ca.pem" "$work/$body.json" "$n" "$prefix" ||
    exit 1
  rps=$(client_check "http_bench $name" "$out" "$n") || exit 1
  server_check "http_bench $name" "$n"
  cpu=$(cpu_of "$out")
  our_rate[$name]+=" $rps"
  our_cpu[$name]+=" $(us_per "$cpu" "$n")"
  rate_ratio[$name]+=" $(ratio "$rps" "$LAST_REF_RATE")"
  cpu_ratio[$name]+=" $(ratio "$(us_per "$cpu" "$n")" "$LAST_REF_CPU")"
}
# The stand-in must have answered exactly N sends with 200 and nothing else.
server_check() {
  local got bad
  got=$(standin_count 200 messages:send "$2")
  bad=$(standin_non200)
  if [ "$got" != "$2" ] || [ "$bad" != 0 ]; then
    echo "FAILED: $1: the stand-in answered $got sends with 200 (expected $2) and $bad with another status"
    exit 1
  fi
}

for r in $(seq "$rounds"); do
  line="round $r:"
  for c in "${configs[@]}"; do
    read -r name mode m body n <<<"$c"
    run_ref "$name" "$m" "$body" "$n"
    run_ours "$name" "$mode" "$body" "$n"
    line+=" $name $(echo "${our_rate[$name]}" | awk '{print $NF}')/$LAST_REF_RATE req/s"
  done
  echo "$line"
done

# The stand-in is not the limit: h2load's own rate with more threads and
# connections, at the multiplexed setting.
headroom() {
  local t=$1 body=$2 n=$(($3 * $1)) out="$work/head"
  measure "h2load -t$t -c$t" "$out" h2load -n "$n" -c "$t" -t "$t" -m 100 -d "$work/$body.json" \
    -H 'content-type: application/json' "$url" || exit 1
  h2load_check "h2load -t$t -c$t" "$out" "$n" >"$out.rps" || exit 1
  HEAD_RPS=$(cat "$out.rps")
}
for b in "b200 $small 200 B" "b64k $large 64 KiB"; do
  read -r body n label <<<"$b"
  h1=() h4=()
  for _ in 1 2 3; do
    headroom 1 "$body" "$n"
    h1+=("$HEAD_RPS")
    headroom 4 "$body" "$n"
    h4+=("$HEAD_RPS")
  done
  echo "stand-in headroom ($label, -m100, median of 3): h2load -t1 -c1 $(median "${h1[@]}") req/s, -t4 -c4 $(median "${h4[@]}") req/s ($(ratio "$(median "${h4[@]}")" "$(median "${h1[@]}")")x one connection's rate; above 1 the server is not the limit)"
done

echo "medians of $rounds rounds (ratio: median of the rounds' paired ours/reference; targets: rate >= 0.9, CPU <= 1.2 sequential, <= 2 multiplexed):"
for c in "${configs[@]}"; do
  read -r name mode m body n <<<"$c"
  # shellcheck disable=SC2086
  {
    rr=$(median ${rate_ratio[$name]})
    cr=$(median ${cpu_ratio[$name]})
    ors=$(median ${our_rate[$name]})
    rfs=$(median ${ref_rate[$name]})
    oc=$(median ${our_cpu[$name]})
    rc=$(median ${ref_cpu[$name]})
  }
  limit=1.2
  [ "$m" = 100 ] && limit=2
  ours_name="Post"
  [ "$mode" = async ] && ours_name="PostAsync"
  echo "$name rate: $ours_name $ors req/s, h2load -m$m $rfs req/s, ratio $rr ($(verdict "$rr" '>=' 0.9))"
  echo "$name CPU/msg: $ours_name $oc us, h2load -m$m $rc us, ratio $cr ($(verdict "$cr" '<=' "$limit"))"
done
