#!/usr/bin/env bash
# The Debian package as a user gets it: made by cpack from this build,
# installed with apt-get, its desktop entry valid, the installed program
# started by a normal user (nobody, with a private home) under Xvfb in the
# home folder, sending against the Google emulator, closed by SIGTERM, and
# its files found in that user's XDG folders, never beside the program. The
# package is removed at the end, whatever happened.
#
# The installed program talks to Google's own host names. The send runs in
# a network and mount namespace of its own: there the names lead to the
# emulator on the namespace's loopback, and the trusted roots are this
# run's CA, so nothing leaves the machine and nothing outside changes.
# Usage: package_install_test.sh <build folder>
# Exits 77 (skipped) when it cannot install packages here.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/xvfb-lib.sh"

readonly ACCOUNT=sender@demo-project.iam.gserviceaccount.com
readonly KID=0123456789abcdef
# The centre of "Send Message" in the window (its place is fixed).
readonly SEND_X=446 SEND_Y=412

skip() {
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  [ -f "${LOG:-/nonexistent}" ] && cat "$LOG" >&2
  exit 1
}

start_installed() {
  (cd "$home" && exec setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env -i PATH=/usr/bin:/bin HOME="$home" DISPLAY="$DISPLAY" XDG_RUNTIME_DIR="$home" QT_QPA_PLATFORM=xcb \
    /usr/bin/pellucast >>"$LOG" 2>&1 9>&-) &
  APP_PID=$!
}

# Waits (bounded) until file $1 has a line matching $2.
wait_line() {
  local end=$(($(date +%s) + $3))
  while [ "$(date +%s)" -lt "$end" ]; do
    grep -q -e "$2" "$1" 2>/dev/null && return 0
    sleep 0.05 # another process writes it
  done
  return 1
}

# Inside the namespace: the emulator on 443 for Google's names, one send
# from the window, then the close.
send_inside() {
  ip link set lo up
  mount --bind "$tmp/hosts" /etc/hosts
  mount --bind "$tmp/ca.pem" /etc/ssl/certs/ca-certificates.crt
  "$PYTHON" "$PEERS/google_emulator.py" --cert "$tmp/srv.pem" --key "$tmp/srv.key" --record "$tmp/record.jsonl" \
    --account "$ACCOUNT=$tmp/sa.pub" --account-kid "$ACCOUNT=$KID" --project demo-project --port 443 \
    >"$tmp/emulator.out" 2>"$tmp/emulator.log" 9>&- &
  EMULATOR_PID=$!
  trap 'kill "$EMULATOR_PID" 2>/dev/null || true; kill -KILL "${APP_PID:-}" 2>/dev/null || true' EXIT
  wait_line "$tmp/emulator.out" '^READY' 20 || fail "the emulator did not start: $(cat "$tmp/emulator.log")"
  start_installed
  local id
  id=$(wait_window 30) || fail "no window at the send start"
  xdotool mousemove --window "$id" "$SEND_X" "$SEND_Y" click 1
  wait_line "$tmp/record.jsonl" '"kind":"send"' 30 || fail "no send reached the emulator: $(cat "$tmp/emulator.log")"
  local status=0
  close_app 20 || status=$?
  [ "$status" -eq 0 ] || fail "the program did not close after the send (status $status)"
}

if [ "${1:-}" = "--send-inside" ]; then
  send_inside
  exit 0
fi
build=$1

[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
for tool in apt-get dpkg-query dpkg-deb cpack setpriv flock file unshare ip openssl xdotool Xvfb xwininfo xprop \
  desktop-file-validate; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (make test installs it)"
done
id nobody >/dev/null 2>&1 || skip "no user nobody to run the program as"
unshare --net --mount true 2>/dev/null || skip "no network and mount namespaces here (unshare --net --mount)"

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
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=120 purge -y -qq pellucast >/dev/null 2>&1 ||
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

(cd "$tmp/pkg" && DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=120 install -y -qq --no-install-recommends \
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
# The command line comes in the same package, with its manual and completion.
[ -x /usr/bin/pellucast-send ] || fail "no /usr/bin/pellucast-send after the install"
/usr/bin/pellucast-send --help >/dev/null 2>&1 || fail "the installed pellucast-send does not run"
[ -f /usr/share/man/man1/pellucast-send.1 ] || [ -f /usr/share/man/man1/pellucast-send.1.gz ] ||
  fail "no manual page for pellucast-send"
[ -f /usr/share/bash-completion/completions/pellucast-send ] || fail "no bash completion for pellucast-send"

# A normal user with a home of its own, starting the program in that home,
# as a desktop does.
home="$tmp/home"
mkdir -p "$home"
chown nobody:nogroup "$home"
chmod 700 "$home"
LOG="$tmp/app.log"
xvfb_start "$tmp" || fail "no X display"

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

# A send with the service account the user entered, against the emulator:
# a CA of this run, a certificate for Google's names, the account's key.
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$tmp/ca.key" 2>/dev/null
openssl req -x509 -new -key "$tmp/ca.key" -out "$tmp/ca.pem" -days 1 -subj /CN=package-test-ca \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$tmp/srv.key" 2>/dev/null
openssl req -new -key "$tmp/srv.key" -out "$tmp/srv.csr" -subj /CN=fcm.googleapis.com 2>/dev/null
printf 'subjectAltName=DNS:fcm.googleapis.com,DNS:oauth2.googleapis.com\nextendedKeyUsage=serverAuth\n' >"$tmp/ext"
openssl x509 -req -in "$tmp/srv.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial -out "$tmp/srv.pem" \
  -days 1 -extfile "$tmp/ext" 2>/dev/null || fail "no server certificate"
openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$tmp/sa.pem" || fail "no account key"
openssl pkey -in "$tmp/sa.pem" -pubout -out "$tmp/sa.pub"
chmod 644 "$tmp/ca.pem"
printf '127.0.0.1 localhost fcm.googleapis.com oauth2.googleapis.com\n' >"$tmp/hosts"
# The entries as the user left them: the settings in the user's file, the
# key pasted as PEM (the program stores it protected at the close).
printf '[PROJECT]\nProject=demo-project\n[JWT]\nClientEmail=%s\nPrivateKeyId=%s\n' "$ACCOUNT" "$KID" >"$settings"
install -o nobody -g nogroup -m 600 "$tmp/sa.pem" "$key"
export tmp home LOG DISPLAY PYTHON="${PYTHON:-/usr/bin/python3}" PEERS="$here/../peers"
unshare --net --mount --fork bash "$0" --send-inside 9>&- || fail "the send in its own namespace failed"
send=$(grep '"kind":"send"' "$tmp/record.jsonl" | head -n 1) || true
case "$send" in *'"status":200'*) ;; *) fail "the send was not accepted: $send" ;; esac
case "$(head -c 4 "$key")" in "pc1:") ;; *) fail "the key file is not stored protected after the close" ;; esac
grep -q '^Project=demo-project' "$settings" || fail "the project was not kept"

echo "PASS: installed $(basename "$deb"), ran as nobody, sent to the emulator, settings in $settings; package removed at exit"
