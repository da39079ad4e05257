#!/usr/bin/env bash
# SIGTERM during the start, the real program in a real X window: while a
# box of the start is open, and while the start waits for a slow read. It
# closes as a later SIGTERM closes it (status 0, entries saved where they can
# be), and what a box would have said goes to stderr.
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

# A slow start: the settings file is a FIFO, so the start waits in its read
# until the test writes; the signal comes meanwhile.
xvfb_stop
rm -rf "$tmp/bin" "$tmp/work" "$tmp/home"
prepare_run "$tmp" "$exe"
mkfifo "$APP.ini"
xvfb_start "$tmp" || fail "no X display"
run_app
python3 - "$APP.ini" "$APP_PID" <<'PY' || fail "the slow start could not be driven"
import os, signal, sys, time
path, pid = sys.argv[1], int(sys.argv[2])
deadline = time.monotonic() + 20
signalled = False
# Serves each read of the settings file (the start's, then the close's)
# until the program has ended; the first reader gets SIGTERM before its data.
while time.monotonic() < deadline:
    try:
        os.kill(pid, 0)
    except OSError:
        sys.exit(0 if signalled else "the program ended before the signal")
    try:
        # Opens only while the program has its end open for reading.
        fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
    except OSError:
        time.sleep(0.01)
        continue
    if not signalled:
        os.kill(pid, signal.SIGTERM)
        signalled = True
    os.write(fd, b"[PROJECT]\r\nProject=slow-project\r\n")
    os.close(fd)
    time.sleep(0.05)
sys.exit("the program did not end")
PY
status=0
for ((i = 0; i < 1500; i++)); do
  kill -0 "$APP_PID" 2>/dev/null || break
  sleep 0.01
done
wait "$APP_PID" || status=$?
[ "$status" -eq 0 ] || fail "SIGTERM during a slow start ended the program with status $status"
# A FIFO cannot be replaced by a file: the close says so, as a later one would.
grep -q 'Closing without saving' "$WORK/app.log" || fail "the close did not say why it did not save"
echo "PASS: SIGTERM during the start's box and during a slow start closed with status 0"
