# shellcheck shell=bash
# Sourced by the benchmarks: emu_launch starts pellucast-emulator (run-emulator.sh);
# after lib-googlens.sh's session (run-bulk.sh, run-cli.sh) it is the
# shipped pellucast-emulator as a second stand-in beside h2o, taking turns on
# the same address (127.0.0.1:443 of the private namespace) with the same
# certificate, so that every client reaches it unmodified. It runs its FCM
# service for real: every message checked, the bearer one it issued for the
# run's key file (its token endpoint checks the assertion), any well-formed
# device token taken, no per-minute quota (a run sends more).
# h2o stays the reference: a row run on both shows the stand-in is not the cap.
#
# standin_use h2o|emulator: stops the running stand-in, starts that one.
# While the emulator serves, standin_reset and standin_expect check its
# counts instead of h2o's log, so the rows of lib-rows.sh work on either, and
# EMU_BEARER holds an access token it issued (for h2load).

EMU_BIN=${EMU_BIN:-}
EMU_PID=
STANDIN_NOW=h2o

# emu_launch BIN DIR PORT THREADS PROJECT ARGS...: the emulator on PORT (0: a
# free one) with DIR/srv.pem and its key; sets EMU_PID, EMU_PORT, EMU_CONTROL
# and EMU_BEARER (an access token for PROJECT it issued); returns non-zero
# with a message when it does not come up.
emu_launch() {
  local bin=$1 d=$2 port=$3 threads=$4 p=$5 ready _
  shift 5
  [ -x "$bin" ] || { echo "pellucast-emulator not built ($bin)"; return 1; }
  : >"$d/emu.out"
  "$bin" --threads "$threads" --port "$port" --control-port 0 --cert "$d/srv.pem" --key "$d/srv.key" "$@" \
    >"$d/emu.out" 2>"$d/emu.err" &
  EMU_PID=$!
  for _ in $(seq 200); do
    ready=$(grep '^READY .* control http.*$' "$d/emu.out")  # once: the line may come meanwhile
    EMU_PORT=$(sed -n 's|^READY https://[^:]*:\([0-9]*\).*|\1|p' <<<"$ready")
    EMU_CONTROL=$(sed -n 's|^READY .* control \(http://127.0.0.1:[0-9]*\).*|\1|p' <<<"$ready")
    if [ -n "$EMU_PORT" ] && [ -n "$EMU_CONTROL" ]; then
      EMU_BEARER=$(curl -sS --max-time 10 -X POST -d "{\"project\":\"$p\"}" "$EMU_CONTROL/access-tokens" |
        /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["access_token"])')
      [ -n "$EMU_BEARER" ] && return 0
      echo "FAILED: pellucast-emulator gave no access token on its control port $EMU_CONTROL"
      return 1
    fi
    kill -0 "$EMU_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "FAILED: pellucast-emulator did not start on port $port:"
  tail -5 "$d/emu.err"
  return 1
}

emu_standin_start() {
  emu_launch "$EMU_BIN" "$work" 443 "$threads" "$project" --service-account "$work/key.json" --accept-any-token \
    --quota 0
}

emu_standin_stop() {
  [ -n "$EMU_PID" ] || return 0
  kill "$EMU_PID" 2>/dev/null
  wait "$EMU_PID" 2>/dev/null
  EMU_PID=
}

standin_use() {
  [ "$1" = "$STANDIN_NOW" ] && return 0
  if [ "$1" = emulator ]; then
    standin_stop
    emu_standin_start || exit 1
  else
    emu_standin_stop
    standin_start "$work" 443 "$threads" "$work/srv.pem" "$work/srv.key" || exit 1
  fi
  STANDIN_NOW=$1
}

# The emulator's counts: "delivered others" (others: answers not 200, and
# sends not delivered though answered 200, such as dry runs).
emu_counts() {
  curl -sS --max-time 10 "$EMU_CONTROL/counts" | /usr/bin/python3 -c '
import json, sys
c = json.load(sys.stdin)
bad = sum(v for k, v in c["by_status"].items() if k != "200") + c["validated"] + c["faults"]
print(c["delivered"], bad)'
}

# lib-standin.sh's checks, on whichever stand-in serves.
eval "h2o_$(declare -f standin_reset)"
eval "h2o_$(declare -f standin_expect)"
standin_reset() {
  if [ "$STANDIN_NOW" = emulator ]; then
    curl -sS --max-time 10 -X POST "$EMU_CONTROL/reset" >/dev/null || { echo "FAILED: emulator reset"; exit 1; }
  else
    h2o_standin_reset
  fi
}
standin_expect() {
  [ "$STANDIN_NOW" = emulator ] || { h2o_standin_expect "$@"; return; }
  local got bad
  read -r got bad <<<"$(emu_counts)"
  if [ "$got" != "$2" ] || [ "$bad" != 0 ]; then
    echo "FAILED: $1: the emulator delivered ${got:-?} messages (expected $2) and answered ${bad:-?} otherwise"
    curl -sS --max-time 10 "$EMU_CONTROL/counts" | sed 's/^/  /'
    exit 1
  fi
}
