#!/usr/bin/env bash
# Checks the subjects of the commits in a range before it is merged: at most
# 72 characters, and a merge says what it brings in, not only a branch name.
#   check-commits.sh [RANGE]   default: main..HEAD
# Names each commit that breaks a rule; exit 1 when any does.
set -euo pipefail
cd "$(dirname "$0")/.."
range=${1:-main..HEAD}
if ! git rev-list --quiet "$range" -- 2>/dev/null; then
  echo "check-commits: \"$range\" is no range of this repository (give one such as main..my-branch)" >&2
  exit 1
fi

bad=0
while IFS=$'\t' read -r hash parents subject; do
  why=""
  if [ "${#subject}" -gt 72 ]; then
    why="subject of ${#subject} characters (at most 72; the detail goes in the body)"
  elif [ "$(wc -w <<<"$parents")" -gt 1 ] &&
    grep -Eq "^Merge (remote-tracking )?branch '[^']*'( of [^ ]+)?( into [^ ]+)?$" <<<"$subject"; then
    why="merge that names only its branch (say what it brings in)"
  fi
  if [ -n "$why" ]; then
    echo "$hash $why: $subject"
    bad=1
  fi
done < <(git log --format='%h%x09%p%x09%s' "$range")
if [ "$bad" = 1 ]; then
  echo "check-commits: reword them before the merge, e.g. git rebase -i (or git commit --amend for the last one)" >&2
fi
exit "$bad"
