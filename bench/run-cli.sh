#!/usr/bin/env bash
# pellucast-send --jsonl with a campaign of 100,000 messages (each to its own
# token) against the fast stand-in reached by Google's host names (private
# namespaces, see lib-googlens.sh), beside h2load with the same connections
# and streams, our bulk sender's own figure (bulk_bench), and firebase-admin
# sendEach on the same input. Every row is checked on both sides: the
# program must exit 0 with one output line per input naming a message of the
# project (the others: their own counts), and the stand-in's log must hold
# exactly one 200 answer per message. Each round runs the rows again with
# pellucast-emulator as the stand-in (lib-emulator.sh; its counts must show
# every message delivered and nothing else), h2o beside it as the reference
# that shows it is not the cap. Interleaved rounds, medians; the last
# lines give the figures, references and ratios. Rows whose program is not
# built are skipped with a line saying so. "pellucast-send --tokens" sends
# the same messages as a token list with one template (--payload).
# CLI_BENCH_CORES=0,1 pins the clients to those cores and the stand-in to the
# others; CLI_BENCH_BASE=<pellucast-send of an earlier build> adds its rows
# beside ours (a before/after in the same run); CLI_BENCH_EMULATOR=0 leaves
# out the rows on the emulator.
# Usage: bench/run-cli.sh <builddir>. Never part of the build or the tests.
set -u
build=$(realpath -m "${1:-build}")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib-googlens.sh"
googlens_standin_session "$build" "$here"
. "$here/lib-emulator.sh"
EMU_BIN="$build/emulator/pellucast-emulator"
cleanup() { standin_stop; emu_standin_stop; rm -rf "$work"; }

n=${CLI_BENCH_MESSAGES:-100000}
rounds=${CLI_BENCH_ROUNDS:-3}
conns=${CLI_BENCH_CONNECTIONS:-1}
streams=${CLI_BENCH_STREAMS:-100}
url="https://fcm.googleapis.com/v1/projects/$project/messages:send"
awk -v n="$n" 'BEGIN { for (i = 0; i < n; i++) printf "{\"message\":{\"token\":\"bench-token-%08d\",\"notification\":{\"title\":\"Bench\",\"body\":\"A message of about one hundred ninety bytes\"},\"data\":{\"k1\":\"v1\",\"k2\":\"v2\"},\"android\":{\"priority\":\"high\"}}}\n", i }' \
  >"$work/campaign.jsonl"
head -1 "$work/campaign.jsonl" | tr -d '\n' >"$work/body.json"
awk -v n="$n" 'BEGIN { for (i = 0; i < n; i++) printf "bench-token-%08d\n", i }' >"$work/tokens.txt"
printf '%s' '{"message":{"notification":{"title":"Bench","body":"A message of about one hundred ninety bytes"},"data":{"k1":"v1","k2":"v2"},"android":{"priority":"high"}}}' \
  >"$work/template.json"
cores=${CLI_BENCH_CORES:-}
pin=()
[ -z "$cores" ] || pin=(taskset -c "$cores")
base=${CLI_BENCH_BASE:-}
[ -z "$base" ] || [ -x "$base" ] || { echo "CLI_BENCH_BASE=$base is not an executable"; exit 1; }
emulated=${CLI_BENCH_EMULATOR:-1}
# The stand-in on the cores the clients do not use.
pin_standin() {
  [ -n "$cores" ] || return 0
  local others pid
  others=$(/usr/bin/python3 -c 'import os, sys
pinned = set()
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    pinned.update(range(int(a), int(b or a) + 1))
print(",".join(str(c) for c in sorted(os.sched_getaffinity(0)) if c not in pinned))' "$cores")
  for pid in ${STANDIN_PID:-} ${EMU_PID:-}; do taskset -apc "$others" "$pid" >/dev/null; done
}

cli="$build/cli/pellucast-send"
bulk="$build/bench/bulk_bench"
have() { [ -x "$1" ]; }
have "$cli" || echo "pellucast-send not built in $build: its row is skipped"
have "$bulk" || echo "bulk_bench not built in $build: the bulk sender's row is skipped"
have "$EMU_BIN" || echo "pellucast-emulator not built in $build: the (emulator) rows are skipped"
if [ "$NODE_PEERS" = yes ]; then
  echo "Node peers: $(node_peers_versions "$here/node")"
else
  echo "Node peers not installed: the firebase-admin row is skipped"
fi
echo "stand-in: h2o with $threads threads on a private loopback; $n messages a row, $conns connection(s) x $streams streams"
[ -z "$cores" ] || echo "clients pinned to cores $cores, the stand-in to the others"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

# The program's own output is its check: exit 0, one line per input, each
# naming a message of the project. Writes the line the rows read.
# cli_send [BIN [jsonl|tokens]]
cli_send() {
  local t0 t1 lines named rc bin=${1:-$cli} input=(--jsonl "$work/campaign.jsonl")
  [ "${2:-jsonl}" = tokens ] && input=(--tokens "$work/tokens.txt" --payload "$work/template.json")
  t0=$(date +%s%N)
  "$bin" --key-file "$work/key.json" --project "$project" "${input[@]}" \
    --connections "$conns" --concurrency "$streams" --quiet >"$work/cli.out" 2>"$work/cli.err"
  rc=$?
  t1=$(date +%s%N)
  lines=$(wc -l <"$work/cli.out")
  named=$(grep -c "\"projects/$project/messages/" "$work/cli.out")
  if [ "$rc" != 0 ] || [ "$lines" != "$n" ] || [ "$named" != "$n" ]; then
    echo "pellucast-send: exit $rc, $lines output lines, $named naming a message (expected 0, $n, $n)" >&2
    tail -3 "$work/cli.err" >&2
    echo "sent=$named failed=$((n - named)) seconds=0"
    return 1
  fi
  echo "sent=$n failed=0 seconds=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", (b - a) / 1e9 }')"
}

# row measures a command; the wrapper runs in a bash of its own.
export -f cli_send
export cli work project conns streams n

# rows SUFFIX BEARER: the rows on the stand-in serving now.
rows() {
  row "h2load -c$conns -m$streams$1" h2load "$n" h2load -n "$n" -c "$conns" -t "$conns" -m "$streams" \
    -d "$work/body.json" -H 'content-type: application/json' -H "authorization: Bearer $2" "$url"
  have "$cli" && row "pellucast-send$1" client "$n" "${pin[@]}" bash -c cli_send
  have "$cli" && row "pellucast-send --tokens$1" client "$n" "${pin[@]}" bash -c "cli_send $cli tokens"
  [ -n "$base" ] && row "base --tokens$1" client "$n" "${pin[@]}" bash -c "cli_send $base tokens"
  have "$bulk" && row "bulk_bench$1" client "$n" "${pin[@]}" "$bulk" --key-file "$work/key.json" --project "$project" \
    --count "$n" --connections "$conns" --streams "$streams" --ca-file "$work/ca.pem"
  [ "$NODE_PEERS" = yes ] && row "firebase-admin$1" client "$n" node "$here/node/firebase-admin-send.js" \
    "$work/key.json" "$project" --jsonl "$work/campaign.jsonl" 500
}

for r in $(seq "$rounds"); do
  ROW_LINE="round $r:"
  standin_use h2o
  pin_standin
  rows "" "$STANDIN_CANNED_TOKEN"
  if have "$EMU_BIN" && [ "$emulated" != 0 ]; then
    standin_use emulator
    pin_standin
    rows " (emulator)" "$EMU_BEARER"
  fi
  echo "$ROW_LINE"
done

echo "medians of $rounds rounds, $n messages each (every reply checked on both sides):"
suffixes=("")
[ "$emulated" != 0 ] && suffixes+=(" (emulator)")
for e in "${suffixes[@]}"; do
  for name in "h2load -c$conns -m$streams" "pellucast-send" "pellucast-send --tokens" "base --tokens" "bulk_bench" \
    "firebase-admin"; do
    echo "  $name$e: $(row_line "$name$e")"
  done
done
echo "figures, references, ratios:"
compare "pellucast-send" "bulk_bench" 0.9 -
compare "pellucast-send --tokens" "bulk_bench" 0.9 -
[ -n "$base" ] && compare "base --tokens" "bulk_bench" 0.9 -
[ -n "$base" ] && compare "pellucast-send --tokens" "base --tokens" - -
compare "pellucast-send" "firebase-admin" 5 -
compare "pellucast-send" "h2load -c$conns -m$streams" - -
[ "$emulated" != 0 ] || exit 0
echo "on the emulator as stand-in (h2o the reference that it is not the cap):"
compare "pellucast-send (emulator)" "h2load -c$conns -m$streams (emulator)" - -
compare "pellucast-send (emulator)" "pellucast-send" - -
compare "bulk_bench (emulator)" "bulk_bench" - -
compare "firebase-admin (emulator)" "firebase-admin" - -
compare "h2load -c$conns -m$streams (emulator)" "h2load -c$conns -m$streams" 0.8 -
