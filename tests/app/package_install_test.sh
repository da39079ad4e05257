#!/usr/bin/env bash
# The Debian package as a user gets it: made by cpack from this build,
# installed with apt-get, its desktop entry valid, the installed program
# started by a normal user (nobody, with a private home) under Xvfb in the
# home folder, closed by SIGTERM, and its files found in that user's XDG
# folders, never beside the program. The package is removed at the end,
# whatever happened.
# Usage: package_install_test.sh <build folder>
# Exits 77 (skipped) when it cannot install packages here.
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/xvfb-lib.sh"

skip() {
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  [ -f "${LOG:-/nonexistent}" ] && cat "$LOG" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
for tool in apt-get dpkg-query dpkg-deb cpack setpriv flock file Xvfb xwininfo xprop desktop-file-validate; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (make test installs it)"
done
id nobody >/dev/null 2>&1 || skip "no user nobody to run the program as"

# One package test on this machine at a time, whichever tree it runs from.
exec 9>/var/lock/pellucast-package-test.lock
flock -w 600 9 || fail "another package test held the lock for 10 minutes"

case "$(dpkg-query -W -f='${Status}' pellucast 2>/dev/null || true)" in
  *"ok installed"*) skip "a pellucast package is installed on this machine; the test would replace and remove it" ;;
esac

tmp=$(mktemp -d "${TMPDIR:-/tmp}/pellucast-package-XXXXXX")
chmod 755 "$tmp"
installed=""
cleanup() {
  [ -n "${APP_PID:-}" ] && kill -KILL "$APP_PID" 2>/dev/null || true
  xvfb_stop || true
  if [ -n "$installed" ]; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq pellucast >/dev/null 2>&1 ||
      echo "could not remove the package pellucast: apt-get purge pellucast" >&2
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# The package, from the build as it stands.
cpack -G DEB -B "$tmp/pkg" --config "$build/CPackConfig.cmake" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack could not make the package"; }
debs=("$tmp"/pkg/pellucast_*.deb)
deb=${debs[0]}
[ -f "$deb" ] || fail "cpack made no pellucast_*.deb"
deps=$(dpkg-deb -f "$deb" Depends)
for lib in libqt6widgets6 libssl3 libnghttp2-14 qt6-qpa-plugins; do
  case "$deps" in *"$lib"*) ;; *) fail "the package does not depend on $lib: $deps" ;; esac
done

(cd "$tmp/pkg" && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  "./$(basename "$deb")" >"$tmp/apt.log" 2>&1) || { cat "$tmp/apt.log" >&2; fail "apt-get could not install $deb"; }
installed=yes

[ -x /usr/bin/pellucast ] || fail "no /usr/bin/pellucast after the install"
what=$(file -b /usr/bin/pellucast)
case "$what" in *"not stripped"* | *"with debug_info"*) fail "the installed program is not stripped: $what" ;; esac
entry=/usr/share/applications/pellucast.desktop
[ -f "$entry" ] || fail "no desktop entry at $entry"
said=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate rejects $entry: $said"
[ -z "$said" ] || fail "desktop-file-validate has remarks on $entry: $said"
[ -f /usr/share/icons/hicolor/scalable/apps/pellucast.svg ] || fail "no icon installed"

# A normal user with a home of its own, starting the program in that home,
# as a desktop does.
home="$tmp/home"
mkdir -p "$home"
chown nobody:nogroup "$home"
chmod 700 "$home"
LOG="$tmp/app.log"
xvfb_start "$tmp" || fail "no X display"

start_installed() {
  (cd "$home" && exec setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env -i PATH=/usr/bin:/bin HOME="$home" DISPLAY="$DISPLAY" XDG_RUNTIME_DIR="$home" QT_QPA_PLATFORM=xcb \
    /usr/bin/pellucast >>"$LOG" 2>&1) &
  APP_PID=$!
}

start_installed
id=$(wait_window 30) || fail "the installed program showed no window titled \"$PELLUCAST_TITLE\""
icon=$(xprop -id "$id" _NET_WM_ICON 2>&1) || true
icon=${icon:0:200}
case "$icon" in *"not found"* | *"no such atom"*) fail "the window has no icon: $icon" ;; esac
desktop=$(xprop -id "$id" _KDE_NET_WM_DESKTOP_FILE _GTK_APPLICATION_ID WM_CLASS 2>&1) || true
case "$desktop" in *'"pellucast"'*) ;; *) fail "the window does not name its desktop entry: $desktop" ;; esac

status=0
close_app 20 || status=$?
[ "$status" -eq 0 ] || fail "the installed program did not close on SIGTERM (status $status)"

settings="$home/.config/pellucast/pellucast.ini"
key="$home/.local/share/pellucast/private_key.txt"
[ -f "$settings" ] || fail "no settings in the user's configuration folder ($settings)"
[ -f "$key" ] || fail "no key file in the user's data folder ($key)"
[ ! -e /usr/bin/pellucast.ini ] || fail "settings written beside the installed program"
[ ! -e "$home/private_key.txt" ] || fail "key file written into the home folder"
grep -q '^\[PROJECT\]' "$settings" || fail "the saved settings have no [PROJECT] section"
[ "$(stat -c %U "$settings")" = nobody ] || fail "the settings file does not belong to the user"

# The next start reads them from there: a project entered meanwhile stays.
sed -i 's/^Project=.*/Project=installed-project/' "$settings"
start_installed
wait_window 30 >/dev/null || fail "no window at the second start"
close_app 20 || fail "the second start did not close on SIGTERM"
grep -q '^Project=installed-project' "$settings" || fail "the second start did not keep the user's settings"
grep -q 'Closing without saving' "$LOG" && fail "a save failed"

# A save that cannot be made: SIGTERM still ends the program, and stderr
# says what was not saved.
chmod 500 "$home/.config/pellucast"
start_installed
wait_window 30 >/dev/null || fail "no window at the third start"
close_app 20 || fail "a close that cannot save kept the program from ending on SIGTERM"
grep -q "pellucast: .*$settings.* Closing without saving\." "$LOG" || fail "stderr does not say the close did not save"
chmod 700 "$home/.config/pellucast"

echo "PASS: installed $(basename "$deb"), ran as nobody, settings in $settings, package removed at exit"
