#!/bin/sh
# A browser for xdg-open (BROWSER=this script): opens the URL in headless
# Chromium with a fresh profile, in the background like a desktop browser,
# and writes the final page's DOM to $PELLUCAST_BROWSER_DOM once loaded.
# Exit status 0 means the URL was handed on.
url="$1"
out="${PELLUCAST_BROWSER_DOM:?PELLUCAST_BROWSER_DOM must name the output file}"
profile=$(mktemp -d "${TMPDIR:-/tmp}/pellucast-chromium-XXXXXX") || exit 1
set -- --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --user-data-dir="$profile"
# Chromium's sandbox cannot run as root; only then is it switched off.
if [ "$(id -u)" = 0 ]; then
  set -- "$@" --no-sandbox
fi
(
  timeout 60 /usr/bin/chromium "$@" --dump-dom "$url" >"$out.part" 2>"$out.log"
  mv "$out.part" "$out"
  rm -rf "$profile"
) </dev/null >/dev/null 2>&1 &
exit 0
