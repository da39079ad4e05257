#!/usr/bin/env bash
# Bulk sending against the fast stand-in reached by Google's real host names
# (private namespaces, see lib-googlens.sh), canned token endpoints, each
# message to its own token, ~190 B bodies. Rows, interleaved in each round:
#   h2load -cN -m100            the ceiling at N = 1 and 4 connections
#   bulk_bench N=1, N=4         our bulk sender (skipped while not built)
#   PostAsync                   today's request client over one connection
#   firebase-admin sendEach     batches of 500
#   fcm-v1-http2 sendMulticast  its defaults, 10 connections x 100 streams
#   ... (emulator)              h2load, the sender and firebase-admin again with
#                               pellucast-emulator as the stand-in (lib-emulator.sh),
#                               h2o beside it as the reference
# Every row is checked on both sides: the client's own count of good replies
# and the stand-in's log of 200 answers must both equal the messages sent,
# else the script stops with status 1. Rate, CPU per message (user + system
# of the whole process) and peak RSS; medians of the rounds; the last lines
# give each figure, its reference and the ratio.
# Usage: bench/run-bulk.sh <builddir>. Never part of the build or the tests.
# BULK_BENCH_QUICK=1 runs only the h2load and sender rows at N = 1 and 4 (for
# working on the sender; the full run is the one to quote against the rest).
# BULK_BENCH_BASE=<bulk_bench of an earlier build> adds its rows at N = 1 and 4
# beside ours in each round, for a before/after in the same run.
set -u
build=$(realpath -m "${1:-build}")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib-googlens.sh"
googlens_standin_session "$build" "$here"
. "$here/lib-emulator.sh"
EMU_BIN="$build/emulator/pellucast-emulator"
cleanup() { standin_stop; emu_standin_stop; rm -rf "$work"; }

n=${BULK_BENCH_MESSAGES:-20000}
big=${BULK_BENCH_RSS_MESSAGES:-1000000}
rounds=${BULK_BENCH_ROUNDS:-5}
url="https://fcm.googleapis.com/v1/projects/$project/messages:send"
body='{"message":{"token":"@TOKEN@","notification":{"title":"Bench","body":"A message of about one hundred ninety bytes"},"data":{"k1":"v1","k2":"v2"},"android":{"priority":"high"}}}'
printf '%s' "$body" >"$work/body.tmpl"
printf '%s' "${body/@TOKEN@/bench-token-00000000}" >"$work/body.json"
auth="authorization: Bearer $STANDIN_CANNED_TOKEN"

bulk="$build/bench/bulk_bench"
http="$build/bench/http_bench"
node_dir="$here/node"
have() { [ -x "$1" ] && return 0; return 1; }
have "$bulk" || echo "bulk_bench not built in $build: the sender rows (N=1, N=4, 2 cores, RSS over $big) are skipped"
base=${BULK_BENCH_BASE:-}
[ -z "$base" ] || have "$base" || { echo "BULK_BENCH_BASE=$base is not an executable"; exit 1; }
have "$http" || echo "http_bench not built in $build: the PostAsync row is skipped"
emulated=yes
have "$EMU_BIN" || { emulated=; echo "pellucast-emulator not built in $build: the (emulator) rows are skipped"; }
if [ "$NODE_PEERS" = yes ]; then
  echo "Node peers: $(node_peers_versions "$node_dir") (installed by npm ci from bench/node/package-lock.json)"
else
  echo "Node peers not installed: their rows are skipped"
fi
echo "stand-in: h2o with $threads threads on 127.0.0.1:443 of a private network namespace; $n messages a row, $(printf '%s' "${body/@TOKEN@/bench-token-00000000}" | wc -c) B bodies, each to its own token (h2load: one body)"

# The same rows with the emulator serving (its bearer for h2load).
emulator_rows() {
  [ -n "$emulated" ] || return 0
  standin_use emulator
  local c
  for c in 1 4; do
    row "h2load -c$c -m100 (emulator)" h2load "$n" h2load -n "$n" -c "$c" -t "$c" -m 100 -d "$work/body.json" \
      -H 'content-type: application/json' -H "authorization: Bearer $EMU_BEARER" "$url"
    have "$bulk" && row "sender N=$c (emulator)" client "$n" "$bulk" --key-file "$work/key.json" \
      --project "$project" --count "$n" --connections "$c" --streams 100 --ca-file "$work/ca.pem"
  done
  [ -z "${BULK_BENCH_QUICK:-}" ] && [ "$NODE_PEERS" = yes ] &&
    row "firebase-admin (emulator)" client "$n" node "$node_dir/firebase-admin-send.js" "$work/key.json" \
      "$project" "$n" 500
  standin_use h2o
}

for r in $(seq "$rounds"); do
  ROW_LINE="round $r:"
  for c in 1 4; do
    row "h2load -c$c -m100" h2load "$n" h2load -n "$n" -c "$c" -t "$c" -m 100 -d "$work/body.json" \
      -H 'content-type: application/json' -H "$auth" "$url"
    have "$bulk" && row "sender N=$c" client "$n" "$bulk" --key-file "$work/key.json" --project "$project" \
      --count "$n" --connections "$c" --streams 100 --ca-file "$work/ca.pem"
    [ -n "$base" ] && row "base N=$c" client "$n" "$base" --key-file "$work/key.json" --project "$project" \
      --count "$n" --connections "$c" --streams 100 --ca-file "$work/ca.pem"
  done
  if [ -n "${BULK_BENCH_QUICK:-}" ]; then
    emulator_rows
    echo "$ROW_LINE"
    continue
  fi
  have "$http" && row "PostAsync" client "$n" "$http" async "$url" "$work/ca.pem" "$work/body.tmpl" "$n" \
    "{\"name\": \"projects/$project/messages/" "$STANDIN_CANNED_TOKEN"
  if [ "$NODE_PEERS" = yes ]; then
    row "firebase-admin" client "$n" node "$node_dir/firebase-admin-send.js" "$work/key.json" "$project" "$n" 500
    row "fcm-v1-http2" client "$n" node "$node_dir/fcm-v1-http2-send.js" "$work/key.json" "$n"
  fi
  # On 2 cores: the client pinned to two of them (the stand-in is not).
  have "$bulk" && row "sender N=1 on 2 cores" client "$n" taskset -c 0,1 "$bulk" --key-file "$work/key.json" \
    --project "$project" --count "$n" --connections 1 --streams 100 --ca-file "$work/ca.pem"
  have "$http" && row "PostAsync on 2 cores" client "$n" taskset -c 0,1 "$http" async "$url" "$work/ca.pem" \
    "$work/body.tmpl" "$n" "{\"name\": \"projects/$project/messages/" "$STANDIN_CANNED_TOKEN"
  emulator_rows
  echo "$ROW_LINE"
done
if have "$bulk" && [ -z "${BULK_BENCH_QUICK:-}" ]; then
  ROW_LINE="memory:"
  row "sender RSS over $big" client "$big" "$bulk" --key-file "$work/key.json" --project "$project" \
    --count "$big" --connections 1 --streams 100 --ca-file "$work/ca.pem"
  echo "$ROW_LINE"
fi

echo "medians of $rounds rounds, $n messages each (every reply checked on both sides):"
for name in "h2load -c1 -m100" "h2load -c4 -m100" "sender N=1" "sender N=4" "sender N=1 on 2 cores" "PostAsync" \
  "PostAsync on 2 cores" "firebase-admin" "fcm-v1-http2" "sender RSS over $big" "h2load -c1 -m100 (emulator)" \
  "h2load -c4 -m100 (emulator)" "sender N=1 (emulator)" "sender N=4 (emulator)" "firebase-admin (emulator)"; do
  echo "  $name: $(row_line "$name")"
done
c1=$(row_medians "h2load -c1 -m100")
c4=$(row_medians "h2load -c4 -m100")
if [ -n "$base" ]; then
  for c in 1 4; do
    echo "  base N=$c: $(row_line "base N=$c")"
    compare "sender N=$c" "base N=$c" - -
    compare "base N=$c" "h2load -c$c -m100" 0.8 -
  done
fi
echo "stand-in headroom: h2load -c4 ${c4%% *} msg/s vs -c1 ${c1%% *} msg/s, $(ratio "${c4%% *}" "${c1%% *}")x (above 1: the server is not the limit at one connection)"
echo "figures, references, ratios:"
compare "sender N=1" "h2load -c1 -m100" 0.8 -
compare "sender N=4" "h2load -c4 -m100" 0.8 -
compare "sender N=1" "firebase-admin" 5 5
compare "sender N=1" "fcm-v1-http2" 3 3
# against_fixed ROW FIELD UNIT REF WHAT OP: a median beside a fixed reference.
against_fixed() {
  local m v
  m=$(row_medians "$1")
  [ -n "$m" ] || { echo "$1: not measured ($1 did not run)"; return; }
  v=$(echo "$m" | awk -v f="$2" '{print $f}')
  echo "$1: $v $3, $5 $4 $3, ratio $(ratio "$v" "$4") (target $6 1: $(verdict "$(ratio "$v" "$4")" "$6" 1))"
}
against_fixed "sender N=1 on 2 cores" 1 msg/s 10000 "reference FCM's default quota" '>='
against_fixed "sender RSS over $big" 3 "MB peak" 100 limit '<='
echo "on the emulator as stand-in (h2o the reference that it is not the cap):"
for c in 1 4; do
  compare "sender N=$c (emulator)" "h2load -c$c -m100 (emulator)" - -
  compare "sender N=$c (emulator)" "sender N=$c" - -
  compare "h2load -c$c -m100 (emulator)" "h2load -c$c -m100" 0.8 -
done
compare "firebase-admin (emulator)" "firebase-admin" - -
echo "today's request client, for comparison:"
compare "PostAsync" "h2load -c1 -m100" - -
compare "PostAsync" "firebase-admin" 5 5
compare "PostAsync" "fcm-v1-http2" 3 3
against_fixed "PostAsync on 2 cores" 1 msg/s 10000 "reference FCM's default quota" '>='
