#!/usr/bin/env bash
# The window in a real X window, against the Google and OAuth2 test peers,
# across two starts. The first loads a key file, sends its own payload from
# the Service Account tab, signs in through the browser from the OAuth2 tab
# and closes. The second, from another working folder with no key file,
# takes the account from the drop-down and sends the payload it found, then
# sends from the OAuth2 tab with the kept sign-in (a refresh, no browser).
# No file the program wrote holds a secret in the clear.
# Usage: xvfb_remember_test.sh <emulated_pellucast executable> <tests/peers>
set -euo pipefail
exe=$1
peers=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/xvfb-lib.sh"
export LSAN_OPTIONS="suppressions=$here/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/pellucast-xvfb-remember-XXXXXX")
pids=()
cleanup() {
  [ -n "${APP_PID:-}" ] && kill -KILL "$APP_PID" 2>/dev/null || true
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  xvfb_stop || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$tmp"/work*/app.log "$tmp"/*.out; do [ -f "$f" ] && { echo "== $f" >&2; cat "$f" >&2; }; done
  exit 1
}

# A CA of this run, a server certificate for 127.0.0.1, the account's key.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=test-ca \
  -keyout "$tmp/ca.key" -out "$tmp/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=server \
  -keyout "$tmp/server.key" -out "$tmp/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$tmp/san.ext"
openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial -days 1 \
  -extfile "$tmp/san.ext" -out "$tmp/server.pem" 2>/dev/null
openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$tmp/sa.pem"
email="sender@demo-project.iam.gserviceaccount.com"
python3 - "$tmp/sa.pem" "$email" >"$tmp/sa.json" <<'PY'
import json, sys
print(json.dumps({"type": "service_account", "project_id": "demo-project", "private_key_id": "kid-xvfb",
                  "private_key": open(sys.argv[1]).read(), "client_email": sys.argv[2]}))
PY

# Starts a peer; its "READY <port>..." line goes to $tmp/NAME.out.
start_peer() {
  local name=$1
  shift
  /usr/bin/python3 "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" &
  pids+=($!)
  local i
  for ((i = 0; i < 400; i++)); do
    grep -q '^READY ' "$tmp/$name.out" 2>/dev/null && return 0
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.05
  done
  cat "$tmp/$name.err" >&2
  fail "peer $name did not start"
}
start_peer google "$peers/google_emulator.py" --cert "$tmp/server.pem" --key "$tmp/server.key" \
  --record "$tmp/google.jsonl" --account "$email=$tmp/sa.pem" --account-kid "$email=kid-xvfb" --project demo-project
start_peer oauth "$peers/oauth2_server.py" --cert "$tmp/server.pem" --key "$tmp/server.key" \
  --record "$tmp/oauth.jsonl" --client-id client-1
google_port=$(awk '/^READY/ { print $2 }' "$tmp/google.out")
read -r oauth_https oauth_http < <(awk '/^READY/ { print $2, $3 }' "$tmp/oauth.out")
bases=("https://127.0.0.1:$google_port" "https://127.0.0.1:$oauth_https" "http://127.0.0.1:$oauth_http" "$tmp/ca.pem")

prepare_run "$tmp" "$exe"
printf '[OAUTH2]\r\nClientId=client-1\r\n' >"$APP.ini"
printf '{\n  "message": {\n    "topic": "xvfb-news",\n    "data": {"n": "1"}\n  }\n}\n' >"$tmp/payload.json"
xvfb_start "$tmp" || fail "no X display"
# The browser of the sign-in, reached through xdg-open.
export BROWSER="$peers/browser.sh" PELLUCAST_BROWSER_DOM="$tmp/dom.html"
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION GNOME_DESKTOP_SESSION_ID 2>/dev/null || true

# Runs the program with steps in $WORK and waits (bounded) for its end.
run_steps() {
  # No desktop's URL handler, so xdg-open takes $BROWSER.
  (cd "$WORK" && exec env HOME="$HOME_DIR" XDG_DATA_HOME="$HOME_DIR/.local/share" XDG_RUNTIME_DIR="$HOME_DIR" \
    XDG_CONFIG_HOME="$HOME_DIR/.config" XDG_DATA_DIRS="$tmp/no-data-dirs" \
    QT_QPA_PLATFORM=xcb "$APP" "${bases[@]}" "$@" >"$WORK/app.log" 2>&1) &
  APP_PID=$!
  local i
  for ((i = 0; i < 1800; i++)); do
    kill -0 "$APP_PID" 2>/dev/null || break
    sleep 0.05
  done
  kill -0 "$APP_PID" 2>/dev/null && fail "the program did not end its steps"
  local status=0
  wait "$APP_PID" || status=$?
  APP_PID=""
  [ "$status" -eq 0 ] || fail "the program ended with status $status"
}
sends() { grep -c '"kind":"send"' "$tmp/google.jsonl" || true; }

# First start.
run_steps keyfile="$tmp/sa.json" payload="$tmp/payload.json" send tab=oauth2 send close
[ "$(sends)" -eq 2 ] || fail "first start: $(sends) sends, expected 2"
grep -q 'authorization_code' "$tmp/oauth.jsonl" || fail "first start: no browser sign-in"
data="$HOME_DIR/.local/share/pellucast"
[ "$(wc -l <"$data/history.jsonl")" -eq 2 ] || fail "history: not two entries"
grep -q '"target":"topic \\"xvfb-news\\""' "$data/history.jsonl" || fail "history: target missing"
grep -q "\"client_email\": \"$email\"" "$data/accounts.json" || fail "account not remembered"
grep -q '^Token=pc1:' "$APP.ini" || fail "sign-in not kept under Token, protected"
oauth_lines=$(wc -l <"$tmp/oauth.jsonl")

# Second start, from a working folder without a key file.
mkdir "$tmp/work2"
WORK="$tmp/work2"
run_steps account="$email" send tab=oauth2 send close
[ "$(sends)" -eq 4 ] || fail "second start: $(sends) sends in all, expected 4"
second=$(tail -n +"$((oauth_lines + 1))" "$tmp/oauth.jsonl")
grep -q 'refresh_token' <<<"$second" || fail "second start: the kept sign-in was not offered"
if grep -q 'authorization_code' <<<"$second"; then fail "second start: the browser was opened again"; fi
# The payload found at the start went out from the remembered account.
python3 - "$tmp/google.jsonl" <<'PY' || fail "second start: the sends were not as expected"
import base64, json, sys
sends = [json.loads(l) for l in open(sys.argv[1]) if '"kind":"send"' in l]
third, fourth = sends[2], sends[3]
assert third["status"] == 200 and third["auth"] == "access_token", third.get("error")
# The OAuth2 server's token is not the emulator's: it refuses that send, so
# its body is read from the record.
for s in (third, fourth):
    body = json.loads(base64.b64decode(s["body_b64"]))
    assert body["message"]["topic"] == "xvfb-news", body
PY
[ "$(wc -l <"$data/history.jsonl")" -eq 4 ] || fail "history: not four entries"

# Secrets: the key's lines, every token the peers issued, never in the clear.
secrets=()
while read -r line; do case "$line" in -----*) ;; *) secrets+=("$line") ;; esac; done <"$tmp/sa.pem"
while read -r t; do secrets+=("$t"); done < <(grep -oh '"\(access\|refresh\)_token": *"[^"]*"' "$tmp"/google.jsonl "$tmp"/oauth.jsonl \
  "$tmp"/*.out 2>/dev/null | sed 's/.*: *"\(.*\)"/\1/' | sort -u)
grep -ohE '(at|rt)-[0-9]+' "$tmp/oauth.jsonl" | sort -u >"$tmp/issued"
while read -r t; do secrets+=("$t="); secrets+=("\"$t\""); done <"$tmp/issued"
[ "${#secrets[@]}" -gt 10 ] || fail "too few secrets to look for"
for s in "${secrets[@]}"; do
  if grep -rqF -e "$s" "$tmp/bin" "$tmp/work" "$tmp/work2" "$data"; then fail "a secret in the clear: $s"; fi
done
echo "PASS: two starts: payload, account, sign-in and history found again"
