#!/usr/bin/env bash
# The real program in a real X window: started with prepared settings and
# key files, it shows a 506 x 835 window with its title, a screenshot is
# taken, it outlives a SIGPIPE, and it closes cleanly (saving its entries,
# secrets protected).
# Usage: xvfb_window_test.sh <pellucast executable>
set -euo pipefail
exe=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/xvfb-lib.sh"
# A sanitizer build reports leaks of the system's X and D-Bus libraries.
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

secret="xvfb-client-secret-for-the-test"
keyline="MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQCxvfbtest"
prepare_run "$tmp" "$exe"
printf '[OAUTH2]\r\nClientId=xvfb-client\r\nClientSecret=%s\r\nToken=1//hand-written\r\n[PROJECT]\r\nProject=xvfb-project\r\n' \
  "$secret" >"$APP.ini"
printf '%s\r\n' "-----BEGIN PRIVATE KEY-----" "$keyline" "-----END PRIVATE KEY-----" >"$WORK/private_key.txt"

xvfb_start "$tmp" || fail "no X display"
run_app
id=$(wait_window 20) || fail "no window titled \"$PELLUCAST_TITLE\""
size=$(window_size "$id")
[ "$size" = "506x835" ] || fail "window size $size, expected 506x835"

sleep 0.3
import -window root "$tmp/screen.png" || fail "no screenshot"
[ "$(identify -format '%wx%h' "$tmp/screen.png")" = "1280x1024" ] || fail "screenshot of the wrong size"
import -window "$id" "$tmp/window.png" || fail "no window screenshot"
[ "$(identify -format '%wx%h' "$tmp/window.png")" = "506x835" ] || fail "window screenshot of the wrong size"
# Something was drawn: more than a handful of colours.
colours=$(identify -format '%k' "$tmp/window.png")
[ "$colours" -gt 8 ] || fail "the window looks empty ($colours colours)"

# A write to a connection the peer has reset raises SIGPIPE: the program
# lives on (a pending SIGPIPE would end it before the close below runs).
kill -PIPE "$APP_PID" || fail "the program is gone before SIGPIPE"

status=0
close_app 15 || status=$?
[ "$status" -eq 0 ] || fail "the program ended with status $status"
[ -z "$(window_id)" ] || fail "the window is still there"

# The close saved; secrets only in protected form; the hand-written token kept.
grep -q '^Project=xvfb-project' "$APP.ini" || fail "settings not saved"
grep -q '^ClientSecret=pc1:' "$APP.ini" || fail "client secret not protected"
grep -q '^Token=1//hand-written' "$APP.ini" || fail "Token entry lost"
if grep -rqF -e "$secret" -e "$keyline" "$tmp/bin" "$tmp/work"; then fail "a secret in the clear"; fi
head -c 4 "$WORK/private_key.txt" | grep -q 'pc1:' || fail "key file not protected"
echo "PASS: window $size, screenshot taken, closed cleanly"
