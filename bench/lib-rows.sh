# shellcheck shell=bash
# Sourced by the bulk benchmarks (after lib-standin.sh and lib-measure.sh):
# one measured row of a round, checked on both sides, and its figures.
#
# row NAME KIND N CMD...: KIND is h2load (its succeeded and 2xx counts must
# be N) or client (its "sent=|ok=<n> failed=0 seconds=<s>" line must say N).
# Then the stand-in must have answered exactly N sends with 200 and nothing
# with another status. Appends rate, CPU us per message and peak RSS MB to
# RATE[NAME], CPU[NAME], RSS[NAME]; exits 1 with a message on any wrong reply.
declare -gA RATE CPU RSS
row() {
  local name=$1 kind=$2 n=$3 out rps
  shift 3
  out="$ROW_WORK/row"
  standin_reset
  measure "$name" "$out" "$@" || exit 1
  if [ "$kind" = h2load ]; then
    rps=$(h2load_check "$name" "$out" "$n") || exit 1
  else
    rps=$(client_check "$name" "$out" "$n") || exit 1
  fi
  standin_expect "$name" "$n"
  RATE[$name]+=" ${rps%.*}"
  CPU[$name]+=" $(us_per "$(cpu_of "$out")" "$n")"
  RSS[$name]+=" $(rss_of "$out")"
  ROW_LINE+=" $name ${rps%.*}/s"
}

# Medians of a row: "rate cpu rss", or nothing when the row never ran.
# shellcheck disable=SC2086
row_medians() {
  [ -n "${RATE[$1]:-}" ] || return 0
  echo "$(median ${RATE[$1]}) $(median ${CPU[$1]}) $(median ${RSS[$1]})"
}

# row_line NAME: "<rate> msg/s, <cpu> us CPU/msg, <rss> MB peak" of its medians.
row_line() {
  local m r c s
  m=$(row_medians "$1")
  [ -n "$m" ] || { echo "not run"; return; }
  read -r r c s <<<"$m"
  echo "$r msg/s, $c us CPU/msg, $s MB peak"
}

# compare OURS REF RATE_TARGET CPU_TARGET: our rate and CPU beside a
# reference's, with ratios (rate ours/ref, CPU theirs/ours) and verdicts
# ("-": no target).
compare() {
  local o r orate ocpu rrate rcpu rr cr line
  o=$(row_medians "$1")
  r=$(row_medians "$2")
  if [ -z "$o" ] || [ -z "$r" ]; then
    echo "$1 vs $2: not measured ($([ -z "$o" ] && echo "$1" || echo "$2") did not run)"
    return
  fi
  read -r orate ocpu _ <<<"$o"
  read -r rrate rcpu _ <<<"$r"
  rr=$(ratio "$orate" "$rrate")
  cr=$(ratio "$rcpu" "$ocpu")
  line="$1 vs $2: rate $orate vs $rrate msg/s, ratio $rr"
  [ "$3" != - ] && line+=" (target >= $3: $(verdict "$rr" '>=' "$3"))"
  line+="; CPU/msg $ocpu vs $rcpu us, theirs/ours $cr"
  [ "$4" != - ] && line+=" (target >= $4: $(verdict "$cr" '>=' "$4"))"
  echo "$line"
}
