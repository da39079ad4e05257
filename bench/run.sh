#!/usr/bin/env bash
# Runs every benchmark script (bench/run-*.sh) against the given build folder.
# Benchmarks print their figures and ratios; they are never part of the build
# or the tests. A benchmark whose checks found a wrong reply says so, the
# others still run, and the exit status is 1 at the end.
set -u
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
failed=()
for s in "$here"/run-*.sh; do
  [ -e "$s" ] || continue
  echo "== $(basename "$s")"
  bash "$s" "$build" || failed+=("$(basename "$s")")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "benchmarks that stopped on a failed check: ${failed[*]}"
  exit 1
fi
