#!/usr/bin/env bash
# Bulk sending at a network's real distance: the fast stand-in (h2o, as in
# run-bulk.sh) behind bench/delayline, which holds every chunk for half the
# round trip in each direction, reached by Google's host names (private
# namespaces, see lib-googlens.sh), token exchange included. For each round
# trip (DISTANCE_RTTS, ms):
#   h2load -c1 -m1              the delay is real: about 1000 / RTT req/s
#   pellucast-send              default settings, --tokens with one template
#   bulk_bench                  the bulk sender, default settings
#   h2load -cK -m100            K = the connections pellucast-send used (its
#                               summary, else its --connections default)
#   firebase-admin sendEach     batches of 500
#   fcm-v1-http2 sendMulticast  its defaults
#   pellucast-send --connections K and h2load -cK -m100, for each K of
#                               DISTANCE_FIXED_CONNECTIONS (none by default)
# and once, with no delay, h2load -c32 -m100 through the delay line and
# straight to the stand-in: the line and the stand-in are far above every
# rate at a distance, so neither is the cap.
# Every reply is checked: the client's count of success replies and the
# stand-in's count of 200 answers must both equal the messages sent; a row
# where they do not says FAILED, and the script exits 1 at the end.
# Figures of each row: rate (messages / the client's own time, start-up
# included), steady rate (the stand-in's arrivals from 10% to 90% of them),
# the time from the first send until a second held 9,500 messages (server
# times, plus one round trip: the first request left half a round trip before
# it came, the replies of that second arrive half a round trip after), CPU
# per message (user + system), peak RSS, and the time from the program's
# start to its first send (the token exchange and handshakes at that
# distance).
# Usage: bench/run-distance.sh <builddir>. Never part of the build or the tests.
set -u
build=$(realpath -m "${1:-build}")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib-googlens.sh"
googlens_standin_session "$build" "$here"

line_bin="$build/bench/delayline"
cli="$build/cli/pellucast-send"
bulk="$build/bench/bulk_bench"
node_dir="$here/node"
[ -x "$line_bin" ] || { echo "delayline not built in $build (bench/delayline.cmake)"; exit 0; }
have() { [ -x "$1" ]; }
have "$cli" || echo "pellucast-send not built in $build: its rows are skipped"
have "$bulk" || echo "bulk_bench not built in $build: its rows are skipped"
[ "$NODE_PEERS" = yes ] || echo "Node peers not installed: their rows are skipped"

read -r -a rtts <<<"${DISTANCE_RTTS:-50 200}"
n=${DISTANCE_MESSAGES:-40000}
n_node=${DISTANCE_NODE_MESSAGES:-10000}
goal=${DISTANCE_GOAL:-9500}
url="https://fcm.googleapis.com/v1/projects/$project/messages:send"
template='{"message":{"notification":{"title":"Bench","body":"A message of about one hundred ninety bytes"},"data":{"k1":"v1","k2":"v2"},"android":{"priority":"high"}}}'
printf '%s' "$template" >"$work/template.json"
awk -v n="$n" 'BEGIN { for (i = 0; i < n; i++) printf "bench-token-%08d\n", i }' >"$work/tokens.txt"
printf '{"message":{"token":"bench-token-00000000",%s' "${template#\{\"message\":\{}" >"$work/body.json"
auth="authorization: Bearer $STANDIN_CANNED_TOKEN"

# The stand-in moves behind the line: it listens on 8443, the line on 443.
standin_stop
standin_start "$work" 8443 "$threads" "$work/srv.pem" "$work/srv.key" || exit 1
LINE_PID=
line_stop() {
  [ -n "$LINE_PID" ] || return 0
  kill "$LINE_PID" 2>/dev/null
  wait "$LINE_PID" 2>/dev/null
  LINE_PID=
}
cleanup() { line_stop; standin_stop; rm -rf "$work"; }
line_start() {
  line_stop
  "$line_bin" --listen 127.0.0.1:443 --to 127.0.0.1:8443 --delay-ms "$(awk -v r="$1" 'BEGIN { print r / 2 }')" \
    >"$work/line.out" 2>"$work/line.err" &
  LINE_PID=$!
  local _
  for _ in $(seq 100); do
    grep -q '^READY' "$work/line.out" 2>/dev/null && return 0
    kill -0 "$LINE_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "FAILED: the delay line did not start:"
  tail -3 "$work/line.err"
  exit 1
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores"
echo "stand-in: h2o with $threads threads on 127.0.0.1:8443 behind the delay line on :443 of a private network namespace"
echo "$n messages a row ($n_node for firebase-admin), each to its own token, $(wc -c <"$work/body.json") B bodies"
[ "$NODE_PEERS" = yes ] && echo "Node peers: $(node_peers_versions "$node_dir")"

FAILS=()
declare -A FIG HK
# The stand-in's view of the row just run, "steady reach start": the steady
# rate, the seconds from the first send until a second held $goal messages
# ("never" when none did), RTT $1 ms added as said above, and the seconds
# from the program's start (epoch ms $2) to its first send.
timeline() {
  awk '$1 == 200 && $3 ~ /messages:send$/ { print $4 }' "$STANDIN_LOG" | sort -n |
    awk -v rtt="$1" -v goal="$goal" -v t0="$2" '
      { t[NR] = $1 }
      END {
        if (NR < 2) { print "? never ?"; exit }
        j = 1; reach = ""
        for (i = 1; i <= NR; i++) {
          while (t[i] - t[j] >= 1000) j++
          if (reach == "" && i - j + 1 >= goal) reach = (t[i] - t[1] + rtt) / 1000
        }
        a = t[int(NR * 0.1) + 1]; b = t[int(NR * 0.9)]
        steady = b > a ? (int(NR * 0.9) - int(NR * 0.1) - 1) * 1000 / (b - a) : 0
        printf "%.0f %s %.2f\n", steady, reach == "" ? "never" : sprintf("%.2f", reach), (t[1] - rtt / 2 - t0) / 1000
      }'
}

# drow NAME RTT KIND N CMD...: one row through the line, checked on both
# sides; KIND h2load, client (a "sent=|ok= failed= seconds=" line) or cli
# (pellucast-send: exit 0, one line per input naming a message). Sets
# FIG[NAME] to "rate steady reach cpu rss", or says FAILED and goes on.
drow() {
  local name=$1 rtt=$2 kind=$3 count=$4 out="$work/row" rps got bad t0 t1 lines named steady reach start
  shift 4
  standin_reset
  t0=$(date +%s%N)
  measure "$name" "$out" "$@"
  local rc=$?
  t1=$(date +%s%N)
  case $kind in
    h2load) rps=$(h2load_check "$name" "$out" "$count") || rc=1 ;;
    client) rps=$(client_check "$name" "$out" "$count") || rc=1 ;;
    cli)
      lines=$(wc -l <"$out")
      named=$(grep -c "\"projects/$project/messages/" "$out")
      if [ "$rc" != 0 ] || [ "$lines" != "$count" ] || [ "$named" != "$count" ]; then
        echo "FAILED: $name: exit $rc, $lines output lines, $named naming a message (expected 0, $count, $count)"
        tail -3 "$out.err" | sed 's/^/  /'
        rc=1
      fi
      rps=$(awk -v n="$count" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f", n * 1e9 / (b - a) }')
      ;;
  esac
  got=$(standin_count 200 messages:send "$count")
  bad=$(standin_non200)
  if [ "$got" != "$count" ] || [ "$bad" != 0 ]; then
    echo "FAILED: $name: the stand-in answered $got sends with 200 (expected $count) and $bad requests otherwise"
    standin_unexpected | awk '{ print $1, $2, $3 }' | sort | uniq -c | sort -rn | head -3 | sed 's/^/  /'
    rc=1
  fi
  if [ "$rc" != 0 ]; then
    FAILS+=("$name")
    FIG[$name]="FAILED"
    return 1
  fi
  read -r steady reach start <<<"$(timeline "$rtt" "$((t0 / 1000000))")"
  FIG[$name]="${rps%.*} $steady $reach $(us_per "$(cpu_of "$out")" "$count") $(rss_of "$out") $start"
  echo "  $name: $(fig_line "$name")"
}

fig_line() {
  local f=${FIG[$1]:-}
  case $f in
    "") echo "not run" ;;
    FAILED) echo "FAILED (see above)" ;;
    *)
      read -r r s t c m b <<<"$f"
      echo "$r msg/s, steady $s msg/s, $goal msg/s $([ "$t" = never ] && echo never || echo "after $t s"), $c us CPU/msg, $m MB peak, first send $b s after its start"
      ;;
  esac
}
field() { local f=${FIG[$1]:-}; [ -z "$f" ] || [ "$f" = FAILED ] && { echo "?"; return; }; echo "$f" | awk -v i="$2" '{ print $i }'; }

# The connections pellucast-send says it used; else its default of --connections.
cli_connections() {
  local k
  # The summary's "; at most N connections;" (the progress lines say how
  # many are open now, not the most at once).
  k=$(grep -oE '; at most [0-9]+ connections?' "$1" | grep -oE '[0-9]+' | tail -1)
  if [ -n "$k" ]; then
    echo "$k said"
  else
    k=$("$cli" --help 2>&1 | sed -nE 's/^ *--connections [^=]*=([0-9]+).*/\1/p' | head -1)
    echo "${k:-1} default"
  fi
}

# h2load_row RTT K: h2load -cK -m100 through the line.
h2load_row() {
  drow "h2load -c$2 -m100 @$1" "$1" h2load "$n" h2load -n "$n" -c "$2" -t "$((($2 + 3) / 4))" -m 100 \
    -d "$work/body.json" -H 'content-type: application/json' -H "$auth" "$url"
}

fixed=${DISTANCE_FIXED_CONNECTIONS:-}
for rtt in "${rtts[@]}"; do
  line_start "$rtt"
  echo "== round trip $rtt ms (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  probe=$((3000 / rtt))
  if drow "h2load -c1 -m1 @$rtt" "$rtt" h2load "$probe" h2load -n "$probe" -c 1 -m 1 -d "$work/body.json" \
    -H 'content-type: application/json' -H "$auth" "$url"; then
    per=$(awk '/^time for request:/ { print $4 }' "$work/row")
    echo "  the delay is real: $(field "h2load -c1 -m1 @$rtt" 1) req/s over $probe requests (1000 / RTT = $((1000 / rtt))), mean time for request $per"
  fi
  conns="1 default"
  if have "$cli"; then
    drow "pellucast-send @$rtt" "$rtt" cli "$n" "$cli" --key-file "$work/key.json" --project "$project" \
      --tokens "$work/tokens.txt" --payload "$work/template.json" &&
      conns=$(cli_connections "$work/row.err")
    echo "    its summary: $(tail -1 "$work/row.err")"
  fi
  k=${conns%% *}
  echo "  pellucast-send used $k connection(s) ($([ "${conns#* }" = said ] && echo "its summary says so" || echo "its summary does not say: its --connections default"))"
  have "$bulk" && drow "bulk_bench @$rtt" "$rtt" client "$n" "$bulk" --key-file "$work/key.json" \
    --project "$project" --count "$n" --ca-file "$work/ca.pem"
  h2load_row "$rtt" "$k"
  HK[$rtt]="h2load -c$k -m100 @$rtt"
  if [ "$NODE_PEERS" = yes ]; then
    drow "firebase-admin @$rtt" "$rtt" client "$n_node" node "$node_dir/firebase-admin-send.js" "$work/key.json" \
      "$project" "$n_node" 500
    drow "fcm-v1-http2 @$rtt" "$rtt" client "$n" node "$node_dir/fcm-v1-http2-send.js" "$work/key.json" "$n"
  fi
  for k in $fixed; do
    have "$cli" && drow "pellucast-send --connections $k @$rtt" "$rtt" cli "$n" "$cli" --key-file "$work/key.json" \
      --project "$project" --tokens "$work/tokens.txt" --payload "$work/template.json" --connections "$k"
    [ -n "${FIG[h2load -c$k -m100 @$rtt]:-}" ] || h2load_row "$rtt" "$k"
  done
done

echo "== no delay: the line and the stand-in are not the cap (load average $(cut -d' ' -f1-3 /proc/loadavg))"
line_start 0
big=$((n * 4))
drow "h2load -c32 -m100 through the line @0" 0 h2load "$big" h2load -n "$big" -c 32 -t 4 -m 100 \
  -d "$work/body.json" -H 'content-type: application/json' -H "$auth" "$url"
line_stop
drow "h2load -c32 -m100 straight @0" 0 h2load "$big" h2load -n "$big" -c 32 -t 4 -m 100 \
  -d "$work/body.json" -H 'content-type: application/json' -H "$auth" "https://fcm.googleapis.com:8443/v1/projects/$project/messages:send"

if have "$cli"; then
  rss_n=${DISTANCE_RSS_MESSAGES:-1000000}
  rss_rtt=${DISTANCE_RSS_RTT:-0}
  echo "== memory: pellucast-send over $rss_n messages at $rss_rtt ms round trip"
  awk -v n="$rss_n" 'BEGIN { for (i = 0; i < n; i++) printf "bench-token-%08d\n", i }' >"$work/tokens-big.txt"
  line_start "$rss_rtt"
  drow "pellucast-send over $rss_n @$rss_rtt" "$rss_rtt" cli "$rss_n" "$cli" --key-file "$work/key.json" \
    --project "$project" --tokens "$work/tokens-big.txt" --payload "$work/template.json"
  line_stop
  rm -f "$work/tokens-big.txt"
  m=$(field "pellucast-send over $rss_n @$rss_rtt" 5)
  echo "  peak RSS $m MB (target <= 100: $(verdict "$m" '<=' 100))"
fi

echo "figures (every reply checked on both sides), load average after: $(cut -d' ' -f1-3 /proc/loadavg):"
# against NAME REF TARGET: rate ratio NAME / REF, and of the steady rates.
against() {
  local a b r
  a=$(field "$1" 1)
  b=$(field "$2" 1)
  r=$(ratio "$a" "$b")
  echo "  $1 vs $2: $a vs $b msg/s, ratio $r (target >= $3: $(verdict "$r" '>=' "$3")); steady $(field "$1" 2) vs $(field "$2" 2), ratio $(ratio "$(field "$1" 2)" "$(field "$2" 2)")"
}
for rtt in "${rtts[@]}"; do
  whos=("pellucast-send @$rtt" "bulk_bench @$rtt")
  for k in $fixed; do whos+=("pellucast-send --connections $k @$rtt"); done
  for who in "${whos[@]}"; do
    [ -n "${FIG[$who]:-}" ] || continue
    ref=${HK[$rtt]}
    [[ $who == *--connections* ]] && ref="h2load -c$(echo "$who" | awk '{ print $3 }') -m100 @$rtt"
    s=$(field "$who" 2)
    t=$(field "$who" 3)
    echo "  $who: steady $s msg/s (target >= $goal: $(verdict "$s" '>=' "$goal")), $goal msg/s $([ "$t" = never ] && echo "never reached (target within 3 s: MISSED)" || echo "after $t s (target <= 3: $(verdict "$t" '<=' 3))")"
    against "$who" "$ref" 0.9
    against "$who" "firebase-admin @$rtt" 5
  done
done
[ ${#FAILS[@]} -eq 0 ] || { echo "rows with a failed check: ${FAILS[*]}"; exit 1; }
