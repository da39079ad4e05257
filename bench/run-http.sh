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
# HTTP_BENCH_BASE=<builddir> adds the rows of another build's http_bench
# (the code before a change) to each round, beside ours, and their ratios.
# Usage: bench/run-http.sh <builddir>. Never part of the build or the tests.
set -u
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
prog="$build/bench/http_bench"
[ -x "$prog" ] || { echo "http_bench not built in $build"; exit 0; }
base_prog=
if [ -n "${HTTP_BENCH_BASE:-}" ]; then
  base_prog="$HTTP_BENCH_BASE/bench/http_bench"
  [ -x "$base_prog" ] || { echo "http_bench not built in $HTTP_BENCH_BASE"; exit 1; }
fi
command -v h2load >/dev/null || { echo "h2load missing (scripts/install-deps.sh)"; exit 0; }
. "$here/lib-certs.sh"
. "$here/lib-standin.sh"
. "$here/lib-measure.sh"
. "$here/lib-rows.sh"

work=$(mktemp -d)
ROW_WORK=$work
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

declare -A rate_ratio cpu_ratio base_rate_ratio base_cpu_ratio
last() { echo "${1##* }"; }  # the newest figure of a row's list

for r in $(seq "$rounds"); do
  ROW_LINE="round $r:"
  for c in "${configs[@]}"; do
    read -r name mode m body n <<<"$c"
    row "h2load $name" h2load "$n" h2load -n "$n" -c1 -t1 -m "$m" -d "$work/$body.json" \
      -H 'content-type: application/json' "$url"
    row "ours $name" client "$n" "$prog" "$mode" "$url" "$work/ca.pem" "$work/$body.json" "$n" "$prefix"
    rate_ratio[$name]+=" $(ratio "$(last "${RATE[ours $name]}")" "$(last "${RATE[h2load $name]}")")"
    cpu_ratio[$name]+=" $(ratio "$(last "${CPU[ours $name]}")" "$(last "${CPU[h2load $name]}")")"
    if [ -n "$base_prog" ]; then
      row "base $name" client "$n" "$base_prog" "$mode" "$url" "$work/ca.pem" "$work/$body.json" "$n" "$prefix"
      base_rate_ratio[$name]+=" $(ratio "$(last "${RATE[ours $name]}")" "$(last "${RATE[base $name]}")")"
      base_cpu_ratio[$name]+=" $(ratio "$(last "${CPU[ours $name]}")" "$(last "${CPU[base $name]}")")"
    fi
  done
  echo "$ROW_LINE"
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
    read -r ors oc _ <<<"$(row_medians "ours $name")"
    read -r rfs rc _ <<<"$(row_medians "h2load $name")"
  }
  limit=1.2
  [ "$m" = 100 ] && limit=2
  ours_name="Post"
  [ "$mode" = async ] && ours_name="PostAsync"
  echo "$name rate: $ours_name $ors req/s, h2load -m$m $rfs req/s, ratio $rr ($(verdict "$rr" '>=' 0.9))"
  echo "$name CPU/msg: $ours_name $oc us, h2load -m$m $rc us, ratio $cr ($(verdict "$cr" '<=' "$limit"))"
done
# shellcheck disable=SC2086
for mode in sequential multiplexed; do
  small_r=$(median ${cpu_ratio[$mode-200B]})
  large_r=$(median ${cpu_ratio[$mode-64KiB]})
  g=$(ratio "$large_r" "$small_r")
  echo "$mode CPU ratio from 200 B to 64 KiB: $small_r -> $large_r, growth $g (target: no growth, <= 1: $(verdict "$g" '<=' 1))"
done
if [ -n "$base_prog" ]; then
  echo "ours against the base build ($HTTP_BENCH_BASE), medians of $rounds paired rounds:"
  for c in "${configs[@]}"; do
    read -r name _ <<<"$c"
    read -r ors oc _ <<<"$(row_medians "ours $name")"
    read -r brs bc _ <<<"$(row_medians "base $name")"
    # shellcheck disable=SC2086
    echo "$name: rate ours $ors base $brs req/s (ratio $(median ${base_rate_ratio[$name]})), CPU/msg ours $oc base $bc us (ratio $(median ${base_cpu_ratio[$name]}))"
  done
fi
