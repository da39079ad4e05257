# shellcheck shell=bash
# Sourced by the benchmark scripts: a fast FCM stand-in, h2o over TLS + h2
# with several worker threads and canned replies from a small mruby handler.
#   POST /v1/projects/<p>/messages:send -> 200 {"name": "projects/<p>/messages/<n>"}
#     (401 without "authorization: Bearer $STANDIN_TOKEN" when one is set,
#      400 without a body)
#   POST /token, /oauth2/v4/token       -> 200 canned access token
#   anything else                       -> 404
# Every answer goes to an access log ("<status> <method> <path> <ms>", ms:
# when it came, since the epoch), so a run can be checked from the server's
# side too (standin_count), and timed there.
# The Python emulator and nghttpd --echo-upload cap near 2-15k requests/s and
# would hide every client difference; this one is checked not to be the limit
# by the scripts (h2load's rate rises with more h2load threads).

STANDIN_TOKEN=${STANDIN_TOKEN:-}
# What the token endpoints hand out; clients must send it back as bearer.
STANDIN_CANNED_TOKEN=ya29.bench-canned-access-token

# standin_start DIR PORT THREADS CERT KEY (every host name gets the same
# handler: h2o answers unknown names with the first host)
# Sets STANDIN_PID and STANDIN_LOG; returns non-zero with a message when h2o
# does not come up.
standin_start() {
  local d=$1 port=$2 threads=$3 cert=$4 key=$5
  command -v h2o >/dev/null || { echo "stand-in: h2o missing (scripts/install-deps.sh)"; return 1; }
  STANDIN_LOG="$d/standin-access.log"
  : >"$STANDIN_LOG"
  {
    echo "num-threads: $threads"
    echo "max-connections: 4096"
    echo "error-log: $d/standin-error.log"
    # h2o run by root would switch to "nobody", who cannot write our temp folder
    [ "$(id -u)" = 0 ] && echo "user: root"
    echo "listen:"
    echo "  host: 127.0.0.1"
    echo "  port: $port"
    echo "  ssl:"
    echo "    certificate-file: $cert"
    echo "    key-file: $key"
    echo "    ocsp-update-interval: 0"
    echo "access-log:"
    echo "  path: $STANDIN_LOG"
    echo "  format: \"%s %m %U %{msec}t\""
    echo "hosts:"
    echo "  \"localhost:$port\":"
    echo "    paths:"
    echo "      /:"
    echo "        mruby.handler: |"
    standin_handler | sed 's/^/          /'
  } >"$d/standin.conf"
  h2o -c "$d/standin.conf" >"$d/standin.out" 2>&1 &
  STANDIN_PID=$!
  local _
  for _ in $(seq 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    kill -0 "$STANDIN_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "stand-in: h2o did not start on port $port:"
  cat "$d/standin.out" "$d/standin-error.log" 2>/dev/null | tail -5
  return 1
}

standin_handler() {
  cat <<EOF
want = "$STANDIN_TOKEN".empty? ? nil : "Bearer $STANDIN_TOKEN"
token = '{"access_token":"$STANDIN_CANNED_TOKEN","expires_in":3599,"token_type":"Bearer"}'
json = {"content-type" => "application/json; charset=UTF-8"}
n = 0
Proc.new do |env|
  p = env["PATH_INFO"]
  if env["REQUEST_METHOD"] != "POST"
    [405, json, ['{"error":{"code":405,"message":"POST only","status":"INVALID_ARGUMENT"}}']]
  elsif p.start_with?("/v1/projects/") && p.end_with?("/messages:send")
    if want && env["HTTP_AUTHORIZATION"] != want
      [401, json, ['{"error":{"code":401,"message":"bad bearer","status":"UNAUTHENTICATED"}}']]
    elsif env["CONTENT_LENGTH"].to_i == 0
      [400, json, ['{"error":{"code":400,"message":"no body","status":"INVALID_ARGUMENT"}}']]
    else
      n += 1
      [200, json, ["{\"name\": \"#{p[4, p.size - 18]}/messages/#{n}\"}"]]
    end
  elsif p == "/token" || p == "/oauth2/v4/token"
    [200, json, [token]]
  else
    [404, json, ['{"error":{"code":404,"message":"not here","status":"NOT_FOUND"}}']]
  end
end
EOF
}

standin_stop() {
  [ -n "${STANDIN_PID:-}" ] || return 0
  kill "$STANDIN_PID" 2>/dev/null
  wait "$STANDIN_PID" 2>/dev/null
  STANDIN_PID=
}

# Forget what the access log holds (h2o appends, so truncating is safe).
standin_reset() { : >"$STANDIN_LOG"; }

# standin_count STATUS PATH-SUFFIX EXPECTED: the number of answers with that
# status to paths ending so; waits (bounded) for the log to reach EXPECTED,
# since h2o logs a request when it is disposed, just after its reply.
standin_count() {
  local status=$1 suffix=$2 want=${3:-0} n _
  for _ in $(seq 40); do
    n=$(awk -v s="$status" -v x="$suffix" '$1 == s && substr($3, length($3) - length(x) + 1) == x' "$STANDIN_LOG" | wc -l)
    [ "$n" -ge "$want" ] && break
    sleep 0.05
  done
  echo "$n"
}

# Answers other than 200 in the log (all paths), but for GET or HEAD of a
# token endpoint: a clock check reads the Date of that answer, and 405 is what
# the real endpoint answers too.
standin_non200() { standin_unexpected | wc -l; }
standin_unexpected() {
  awk '$1 != 200 && !(($2 == "GET" || $2 == "HEAD") && ($3 == "/token" || $3 == "/oauth2/v4/token"))' "$STANDIN_LOG"
}

# standin_expect LABEL N: the stand-in must have answered exactly N sends with
# 200 and nothing with another status since the last reset; else the script
# stops with status 1 and says what came instead.
standin_expect() {
  local got bad
  got=$(standin_count 200 messages:send "$2")
  bad=$(standin_non200)
  if [ "$got" != "$2" ] || [ "$bad" != 0 ]; then
    echo "FAILED: $1: the stand-in answered $got sends with 200 (expected $2) and $bad requests with another status"
    standin_unexpected | sort | uniq -c | sort -rn | head -3 | sed 's/^/  /'
    exit 1
  fi
}
