#!/usr/bin/env bash
# SIGTERM while a box of the start is open: the real program in a real X
# window closes as a later SIGTERM closes it (status 0, entries saved), the
# box that would have followed goes to stderr.
# Usage: xvfb_start_signal_test.sh <pellucast executable>
set -euo pipefail
exe=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/xvfb-lib.sh"
export LSAN_OPTIONS="suppressions=$here/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/pellucast-xvfb-XXXXXX")
cleanup() {
  [ -n "${APP_PID:-}" ] && kill -KILL "$APP_PID" 2>/dev/null || true
  xvfb_stop || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -f "${WORK:-/nonexistent}/app.log" ] && cat "$WORK/app.log" >&2
  exit 1
}

# The id of a viewable top-level window named $1, or nothing.
named_window() {
  local id
  for id in $(xwininfo -root -tree 2>/dev/null | awk -v t="\"$1\":" 'index($0, t) { print $1 }'); do
    if xwininfo -id "$id" 2>/dev/null | grep -q "Map State: IsViewable"; then
      echo "$id"
      return 0
    fi
  done
  return 1
}

prepare_run "$tmp" "$exe"
printf '[PROJECT]\r\nProject=signal-project\r\n' >"$APP.ini"
# Two boxes at the start: the accounts file is no list of accounts, and the
# key file cannot be read (a folder in its place).
mkdir -p "$HOME_DIR/.local/share/pellucast" "$WORK/private_key.txt"
echo '["not a list of accounts"]' >"$HOME_DIR/.local/share/pellucast/accounts.json"

xvfb_start "$tmp" || fail "no X display"
run_app
# The boxes carry the program's name as their title.
box=""
for ((i = 0; i < 2000; i++)); do
  box=$(named_window pellucast || true)
  [ -z "$box" ] || break
  sleep 0.01
done
[ -n "$box" ] || fail "no box at the start"
[ -z "$(named_window "$PELLUCAST_TITLE" || true)" ] || fail "the window is shown before the start's box is answered"

status=0
close_app 15 || status=$?
[ "$status" -eq 0 ] || fail "SIGTERM during the start's box ended the program with status $status"
[ -z "$(named_window pellucast || true)" ] || fail "a box is still there"
# The close saved the entries as a later SIGTERM does, and said the rest.
grep -q '^Project=signal-project' "$APP.ini" || fail "settings not saved"
grep -q 'private_key.txt' "$WORK/app.log" || fail "the second box's text is not on stderr"
ls "$HOME_DIR/.local/share/pellucast/" | grep -q '^accounts.json.unreadable-' || fail "the accounts file was not kept"
echo "PASS: SIGTERM during the start's box closed with status 0"
