#!/usr/bin/env bash
# Runs every benchmark script (bench/run-*.sh) against the given build folder.
# Benchmarks print their figures and ratios; they never fail the build.
set -u
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
for s in "$here"/run-*.sh; do
  [ -e "$s" ] || continue
  echo "== $(basename "$s")"
  bash "$s" "$build" || echo "(benchmark $(basename "$s") did not complete)"
done
