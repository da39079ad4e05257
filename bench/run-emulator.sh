#!/usr/bin/env bash
# pellucast-emulator against h2o's canned reply (the stand-in of the other
# benchmarks), both on loopback with the same certificate, the same threads
# and the same load: h2load -cN -tN -m100 with N = 1 and 4 threads and
# connections, one ~190 B FCM message body, authorization header as a sender
# sends it. The emulator runs its FCM service (every message checked, the
# bearer one it issued); h2o answers canned replies. Every reply is checked (h2load's succeeded and 2xx counts must
# equal the requests, and h2o's log must hold as many 200 answers), else the
# script stops with status 1. Rounds interleave the two servers; the summary
# gives medians of the rate and of each server's CPU per message (from
# /proc, user + system), the ratio emulator/h2o (target >= 0.8), the
# emulator's scaling from 1 to 4 threads, and its resident memory before and
# after EMU_BENCH_RSS_MESSAGES messages (flat: it keeps nothing per message).
# Usage: bench/run-emulator.sh <builddir>. Never part of the build or tests.
set -u
build=$(realpath -m "${1:-build}")
here=$(cd "$(dirname "$0")" && pwd)
emu="$build/emulator/pellucast-emulator"
[ -x "$emu" ] || { echo "pellucast-emulator not built in $build"; exit 0; }
command -v h2load >/dev/null || { echo "h2load missing (scripts/install-deps.sh)"; exit 0; }
. "$here/lib-certs.sh"
. "$here/lib-standin.sh"
. "$here/lib-measure.sh"
. "$here/lib-emulator.sh"

n=${EMU_BENCH_MESSAGES:-200000}
big=${EMU_BENCH_RSS_MESSAGES:-2000000}
rounds=${EMU_BENCH_ROUNDS:-5}
# What the emulator answers: its FCM service with every message checked,
# each device token known, no per-minute quota (the benchmark sends more),
# and a bearer it issued (from its control port).
read -r -a service_args <<<"${EMU_BENCH_SERVICE_ARGS:---accept-any-token --project bench --quota 0}"
work=$(mktemp -d)
EMU_PID=
cleanup() {
  standin_stop
  [ -z "$EMU_PID" ] || { kill "$EMU_PID" 2>/dev/null; wait "$EMU_PID" 2>/dev/null; }
  rm -rf "$work"
}
trap cleanup EXIT
bench_make_certs "$work"
body='{"message":{"token":"bench-token-00000000","notification":{"title":"Bench","body":"A message of about one hundred ninety bytes"},"data":{"k1":"v1","k2":"v2"},"android":{"priority":"high"}}}'
printf '%s' "$body" >"$work/body.json"


# emu_start THREADS: the emulator on a free port (lib-emulator.sh).
emu_start() { emu_launch "$emu" "$work" 0 "$1" bench "${service_args[@]}" || exit 1; }
emu_stop() { kill "$EMU_PID" 2>/dev/null; wait "$EMU_PID" 2>/dev/null; EMU_PID=; }

# CPU ticks (user + system) of a process so far.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
rss_mb() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
hz=$(getconf CLK_TCK)

declare -A RATE SCPU
# one NAME PID PORT N C BEARER: h2load -n N -cC -tC -m100 against PORT,
# checked; appends its rate and the server's CPU per message.
one() {
  local name=$1 pid=$2 port=$3 count=$4 c=$5 bearer=$6 t0 t1 rps
  t0=$(ticks "$pid")
  measure "$name" "$work/row" h2load -n "$count" -c "$c" -t "$c" -m 100 -d "$work/body.json" \
    -H 'content-type: application/json' -H "authorization: Bearer $bearer" \
    "https://localhost:$port/v1/projects/bench/messages:send" || exit 1
  rps=$(h2load_check "$name" "$work/row" "$count") || exit 1
  t1=$(ticks "$pid")
  RATE[$name]+=" ${rps%.*}"
  SCPU[$name]+=" $(awk -v d="$((t1 - t0))" -v hz="$hz" -v n="$count" 'BEGIN { printf "%.2f", d / hz * 1e6 / n }')"
  ROW_LINE+=" $name ${rps%.*}/s"
}

hport=$(free_port)
echo "h2load -n $n -m100, ~${#body} B bodies; servers on loopback with the same certificate; $rounds rounds"
for t in 1 4; do
  standin_start "$work" "$hport" "$t" "$work/srv.pem" "$work/srv.key" || exit 1
  emu_start "$t"
  for r in $(seq "$rounds"); do
    ROW_LINE="threads $t round $r:"
    standin_reset
    one "h2o t$t" "$STANDIN_PID" "$hport" "$n" "$t" "$STANDIN_CANNED_TOKEN"
    standin_expect "h2o t$t" "$n"
    one "emulator t$t" "$EMU_PID" "$EMU_PORT" "$n" "$t" "$EMU_BEARER"
    echo "$ROW_LINE"
  done
  standin_stop
  if [ "$t" = 4 ]; then
    rss0=$(rss_mb "$EMU_PID")
    measure "emulator RSS" "$work/big" h2load -n "$big" -c 4 -t 4 -m 100 -d "$work/body.json" \
      -H 'content-type: application/json' -H "authorization: Bearer $EMU_BEARER" \
      "https://localhost:$EMU_PORT/v1/projects/bench/messages:send" ||
      exit 1
    h2load_check "emulator RSS" "$work/big" "$big" >/dev/null || exit 1
    rss1=$(rss_mb "$EMU_PID")
  fi
  emu_stop
done

# shellcheck disable=SC2086
med() { median ${1}; }
echo "medians of $rounds rounds (every reply checked):"
for t in 1 4; do
  for s in h2o emulator; do
    echo "  $s t$t: $(med "${RATE[$s t$t]}") req/s, server CPU $(med "${SCPU[$s t$t]}") us/req"
  done
done
for t in 1 4; do
  e=$(med "${RATE[emulator t$t]}")
  h=$(med "${RATE[h2o t$t]}")
  echo "emulator vs h2o at $t thread(s): $e vs $h req/s, ratio $(ratio "$e" "$h") (target >= 0.8: $(verdict "$(ratio "$e" "$h")" '>=' 0.8)); server CPU/req h2o/emulator $(ratio "$(med "${SCPU[h2o t$t]}")" "$(med "${SCPU[emulator t$t]}")")"
done
e1=$(med "${RATE[emulator t1]}")
e4=$(med "${RATE[emulator t4]}")
echo "emulator scaling 1 -> 4 threads: $(ratio "$e4" "$e1")x (linear: 4; h2load's own threads and the cores shared with it bound it too)"
echo "emulator RSS: $rss0 MB before and $rss1 MB after $big more messages"
