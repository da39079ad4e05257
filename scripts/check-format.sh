#!/usr/bin/env bash
# Fails when a C++ file git tracks differs from the root .clang-format, naming
# each such file and the command that formats them. Only tracked files are
# read, so build folders and stray copies never count. Debian's clang-format
# 14 is the reference: another version lays some code out differently.
set -euo pipefail
cd "$(dirname "$0")/.."

format=""
for candidate in clang-format-14 clang-format; do
  if command -v "$candidate" >/dev/null && "$candidate" --version | grep -q 'version 14\.'; then
    format=$candidate
    break
  fi
done
if [ -z "$format" ]; then
  echo "check-format: clang-format 14 is missing: install clang-format-14 (scripts/install-deps.sh does)" >&2
  exit 1
fi
if ! files=$(git ls-files -- '*.cpp' '*.h' 2>/dev/null); then
  echo "check-format: $(pwd) is not a git checkout: the files to check are the ones git tracks" >&2
  exit 1
fi
if [ -z "$files" ]; then
  echo "check-format: git tracks no .cpp or .h file in $(pwd)" >&2
  exit 1
fi

# One clang-format per file, so that each file that differs is named once; a
# file clang-format cannot read is an error of its own, not a difference.
check_one='out=$("$0" --style=file --dry-run -Werror "$1" 2>&1 >/dev/null) && exit 0
case "$out" in
  *clang-format-violations*) printf "differs\t%s\n" "$1" ;;
  *) printf "error\t%s: %s\n" "$1" "$(printf "%s" "$out" | head -n 1)" ;;
esac'
results=$(printf '%s\n' "$files" | xargs -d '\n' -P "$(nproc)" -n 1 sh -c "$check_one" "$format" | sort)
errors=$(printf '%s\n' "$results" | sed -n 's/^error\t//p')
differ=$(printf '%s\n' "$results" | sed -n 's/^differs\t//p')
if [ -n "$errors" ]; then
  echo "check-format: $format could not check:" >&2
  printf '%s\n' "$errors" | sed 's/^/  /' >&2
fi
if [ -n "$differ" ]; then
  echo "check-format: $(printf '%s\n' "$differ" | wc -l) file(s) differ from .clang-format:" >&2
  printf '%s\n' "$differ" | sed 's/^/  /' >&2
  echo "Format them with:" >&2
  printf '  %s -i --style=file' "$format" >&2
  printf '%s\n' "$differ" | while IFS= read -r f; do printf ' %q' "$f"; done >&2
  echo >&2
fi
[ -z "$errors" ] && [ -z "$differ" ]
