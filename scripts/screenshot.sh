#!/usr/bin/env bash
# Makes docs/screenshot.png from the real program in a private X display,
# with demonstration entries (no real account or secret).
# Usage: scripts/screenshot.sh [build folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
. "$root/scripts/xvfb-lib.sh"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/pellucast-shot-XXXXXX")
cleanup() {
  [ -n "${APP_PID:-}" ] && kill -KILL "$APP_PID" 2>/dev/null || true
  xvfb_stop || true
  rm -rf "$tmp"
}
trap cleanup EXIT

prepare_run "$tmp" "$build/app/pellucast"
cat >"$APP.ini" <<'INI'
[OAUTH2]
ClientId=123456789012-example.apps.googleusercontent.com
[PROJECT]
Project=demo-project
[JWT]
ClientEmail=sender@demo-project.iam.gserviceaccount.com
PrivateKeyId=0123456789abcdef0123456789abcdef01234567
INI
printf '%s\r\n' "-----BEGIN PRIVATE KEY-----" "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7demo" \
  "-----END PRIVATE KEY-----" >"$WORK/private_key.txt"

xvfb_start "$tmp"
run_app
id=$(wait_window 20) || { echo "the window did not appear" >&2; cat "$WORK/app.log" >&2; exit 1; }
sleep 0.5  # let the first paint finish
mkdir -p "$root/docs"
import -window "$id" "$root/docs/screenshot.png"
close_app 10 || true
echo "wrote docs/screenshot.png ($(identify -format '%wx%h' "$root/docs/screenshot.png"))"
