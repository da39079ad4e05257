#!/usr/bin/env bash
# Runs every fuzz target for SECONDS, at most JOBS at a time, each on a copy of
# its seed corpus under BUILD (the committed corpus never grows). Prints per
# target its executions and whether it crashed; crash inputs stay under
# BUILD/crashes/<name>/. Exits non-zero when any target crashed.
set -uo pipefail
BUILD=${1:?build folder}
SECONDS_EACH=${2:-60}
JOBS=${3:-$(nproc)}
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$(cd "$BUILD" && pwd)"

targets=()
for exe in "$BUILD"/fuzz/fuzz_*; do
  [ -x "$exe" ] && targets+=("$(basename "$exe" | sed 's/^fuzz_//')")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets in $BUILD/fuzz; build with -DPELLUCAST_BUILD_FUZZ=ON first" >&2
  exit 2
fi

# Scratch files of the targets (key files, INI files, key folders) on tmpfs
# where there is one: the INI target saves with fsync on every input.
SCRATCH_BASE=/dev/shm
[ -d "$SCRATCH_BASE" ] && [ -w "$SCRATCH_BASE" ] || SCRATCH_BASE="$BUILD"
export TMPDIR
TMPDIR="$(mktemp -d "$SCRATCH_BASE/pellucast-fuzz.XXXXXX")"
trap 'rm -rf "$TMPDIR"' EXIT

SYMBOLIZER=$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${SYMBOLIZER:+:external_symbolizer_path=$SYMBOLIZER}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

run_one() {
  local name=$1
  local corpus="$BUILD/corpus/$name" crashes="$BUILD/crashes/$name/" log="$BUILD/logs/$name.log"
  mkdir -p "$corpus" "$crashes" "$(dirname "$log")"
  cp -n "$ROOT/fuzz/corpus/$name/"* "$corpus/" 2>/dev/null || true
  # max_total_time ends the run; the outer limit only guards against a hang
  # that libFuzzer's own per-input timeout did not catch.
  local dict=()
  [ -f "$ROOT/fuzz/$name.dict" ] && dict=(-dict="$ROOT/fuzz/$name.dict")
  timeout --kill-after=30 $((SECONDS_EACH + 120)) "$BUILD/fuzz/fuzz_$name" "$corpus" "${dict[@]}" \
    -max_total_time="$SECONDS_EACH" -timeout=30 -rss_limit_mb=2048 -max_len=8192 \
    -artifact_prefix="$crashes" -print_final_stats=1 >"$log" 2>&1
  echo $? >"$log.rc"
}
export -f run_one
export BUILD ROOT SECONDS_EACH

echo "fuzz: ${#targets[@]} targets, ${SECONDS_EACH} s each, ${JOBS} at a time"
printf '%s\n' "${targets[@]}" | xargs -P "$JOBS" -I{} bash -c 'run_one {}'

failed=0
for name in "${targets[@]}"; do
  log="$BUILD/logs/$name.log"
  rc=$(cat "$log.rc" 2>/dev/null || echo 1)
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  # A run that stopped on a crash prints no final stats: take its last status line.
  [ -n "$execs" ] || execs=$(grep -o '^#[0-9]*' "$log" | tr -d '#' | tail -1)
  mapfile -t kept < <(grep -o "Test unit written to [^ ]*" "$log" | sed 's/Test unit written to //')
  if [ "$rc" = 0 ] && [ ${#kept[@]} -eq 0 ]; then
    echo "fuzz_$name: ${execs:-0} executions, no crash"
  else
    failed=1
    echo "fuzz_$name: CRASHED (exit $rc) after ${execs:-?} executions; log $log"
    for f in "${kept[@]}"; do echo "fuzz_$name: crash input kept in $f"; done
  fi
done
exit $failed
