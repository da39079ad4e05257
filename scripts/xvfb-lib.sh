# Helpers for running the program in a real X window on a private Xvfb
# display (sourced by the window test, the screenshot and the start-up
# benchmark). Needs xvfb, x11-utils (xwininfo) and imagemagick (import).

PELLUCAST_TITLE="Google Pub/Sub API Client"

# Starts Xvfb on a free display; sets DISPLAY and XVFB_PID.
xvfb_start() {
  local dir=$1 fifo
  fifo="$dir/displayfd"
  rm -f "$fifo"
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$fifo" >"$dir/xvfb.log" 2>&1 &
  XVFB_PID=$!
  local n=""
  # The display number arrives once the server listens.
  if ! read -r -t 20 n <"$fifo" || [ -z "$n" ]; then
    echo "Xvfb did not start" >&2
    return 1
  fi
  export DISPLAY=":$n"
}

xvfb_stop() {
  [ -n "${XVFB_PID:-}" ] && kill "$XVFB_PID" 2>/dev/null && wait "$XVFB_PID" 2>/dev/null
  XVFB_PID=""
}

# The id of the mapped top-level window with the program's title, or nothing.
window_id() {
  xwininfo -root -tree 2>/dev/null | awk -v t="\"$PELLUCAST_TITLE\":" 'index($0, t) { print $1; exit }'
}

# Waits up to $1 seconds for the window to be viewable; prints its id.
wait_window() {
  local limit=$1 id end
  end=$(($(date +%s%N) + limit * 1000000000))
  while [ "$(date +%s%N)" -lt "$end" ]; do
    id=$(window_id)
    if [ -n "$id" ] && xwininfo -id "$id" 2>/dev/null | grep -q "Map State: IsViewable"; then
      echo "$id"
      return 0
    fi
    sleep 0.005
  done
  return 1
}

# Width and height of a window, as "WxH".
window_size() {
  xwininfo -id "$1" | awk '/^ *Width:/ { w = $2 } /^ *Height:/ { h = $2 } END { print w "x" h }'
}

# Prepares a folder to run the program from: a copy of the executable with
# its settings file beside it, a working directory with a key file, and a
# private home for the secret protection's key. Sets APP, WORK, HOME_DIR.
prepare_run() {
  local dir=$1 exe=$2
  mkdir -p "$dir/bin" "$dir/work" "$dir/home"
  chmod 700 "$dir/home"
  cp "$exe" "$dir/bin/pellucast"
  APP="$dir/bin/pellucast"
  WORK="$dir/work"
  HOME_DIR="$dir/home"
}

# Runs the program in the background in $WORK; sets APP_PID.
run_app() {
  (cd "$WORK" && exec env HOME="$HOME_DIR" XDG_DATA_HOME="$HOME_DIR/.local/share" \
    XDG_RUNTIME_DIR="$HOME_DIR" QT_QPA_PLATFORM=xcb "$APP" >"$WORK/app.log" 2>&1) &
  APP_PID=$!
}

# Asks the program to close as the operator would; waits up to $1 seconds;
# returns its exit status (124 when it did not end).
close_app() {
  local limit=$1 i
  kill -TERM "$APP_PID" 2>/dev/null
  for ((i = 0; i < limit * 100; i++)); do
    if ! kill -0 "$APP_PID" 2>/dev/null; then
      wait "$APP_PID"
      return $?
    fi
    sleep 0.01
  done
  kill -KILL "$APP_PID" 2>/dev/null
  wait "$APP_PID" 2>/dev/null
  return 124
}
