#!/usr/bin/env bash
# How soon the window appears: the time from starting the program to its
# window being viewable on a private Xvfb display, over several runs, beside
# the same figure for a minimal Qt Widgets window (bench/qt_min_window, one
# label) measured in the same run, interleaved.
# The window should appear within 300 ms. Never fails the build.
# Usage: bench/run-app.sh [build folder]
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${RUNS:-15}
. "$root/scripts/xvfb-lib.sh"

exe="$build/app/pellucast"
ref_exe=$(realpath -m "$build/bench/qt_min_window")
[ -x "$exe" ] || { echo "no $exe; build it first"; exit 0; }
[ -x "$ref_exe" ] || { echo "no $ref_exe; build it first"; exit 0; }
for tool in Xvfb xwininfo; do
  command -v "$tool" >/dev/null || { echo "needs $tool (scripts/install-deps.sh)"; exit 0; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/pellucast-bench-XXXXXX")
cleanup() {
  [ -n "${APP_PID:-}" ] && kill -KILL "$APP_PID" 2>/dev/null
  xvfb_stop
  rm -rf "$tmp"
}
trap cleanup EXIT
prepare_run "$tmp" "$exe"
xvfb_start "$tmp" || exit 0

# Milliseconds from start until a viewable top-level window named $1 exists.
time_to_window() {
  local title=$1 start id
  shift
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 &
  local pid=$!
  PELLUCAST_TITLE=$title
  id=$(wait_window 10) || { kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; echo "-1"; return; }
  echo $((($(date +%s%N) - start) / 1000000))
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

median() { sort -n | awk '{ a[NR] = $1 } END { if (NR) print a[int((NR + 1) / 2)]; else print -1 }'; }

app_times=()
ref_times=()
for ((i = 0; i < runs; i++)); do
  app_times+=("$(cd "$WORK" && time_to_window "Google Pub/Sub API Client" env HOME="$HOME_DIR" \
    XDG_DATA_HOME="$HOME_DIR/.local/share" XDG_RUNTIME_DIR="$HOME_DIR" QT_QPA_PLATFORM=xcb "$APP")")
  ref_times+=("$(cd "$WORK" && time_to_window "Minimal Qt window" env HOME="$HOME_DIR" QT_QPA_PLATFORM=xcb "$ref_exe")")
done
for t in "${app_times[@]}" "${ref_times[@]}"; do
  [ "$t" -ge 0 ] || { echo "FAILED: a window did not appear within 10 s (pellucast: ${app_times[*]}; minimal: ${ref_times[*]})"; exit 1; }
done
app=$(printf '%s\n' "${app_times[@]}" | median)
ref=$(printf '%s\n' "${ref_times[@]}" | median)
app_max=$(printf '%s\n' "${app_times[@]}" | sort -n | tail -1)
echo "window appears after (median of $runs runs): pellucast ${app} ms (slowest ${app_max} ms), minimal Qt Widgets window ${ref} ms"
echo "limit 300 ms: $([ "$app" -ge 0 ] && [ "$app" -le 300 ] && echo within || echo EXCEEDED)"
if [ "$ref" -gt 0 ]; then
  echo "ratio pellucast/minimal Qt window: $(awk -v a="$app" -v r="$ref" 'BEGIN { printf "%.2f", a / r }')"
fi
