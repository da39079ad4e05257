#!/usr/bin/env bash
# Request throughput of the HTTP/2 request client against nghttpd on loopback,
# beside h2load against the same server with the same small JSON POST body.
# Usage: bench/run-http.sh <builddir>. Never fails a build.
set -u
build=${1:-build}
prog="$build/bench/http_bench"
[ -x "$prog" ] || { echo "http_bench not built in $build"; exit 0; }
command -v nghttpd >/dev/null && command -v h2load >/dev/null || { echo "nghttpd/h2load missing"; exit 0; }
work=$(mktemp -d)
cleanup() { [ -n "${srv:-}" ] && kill "$srv" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

. "$(dirname "$0")/lib-certs.sh"
bench_make_certs "$work"

printf '{"message":{"token":"bench","notification":{"title":"t","body":"b"}}}' > "$work/body.json"
mkdir -p "$work/htdocs"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
nghttpd -a 127.0.0.1 -d "$work/htdocs" --echo-upload "$port" "$work/srv.key" "$work/srv.pem" >/dev/null 2>&1 &
srv=$!
for _ in $(seq 100); do
  (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break
  sleep 0.05
done

url="https://localhost:$port/bench"
n=${HTTP_BENCH_REQUESTS:-20000}
h2rps() { h2load "$@" "$url" 2>/dev/null | awk '/^finished in/ {gsub(",",""); for (i=1;i<=NF;i++) if ($i ~ /req\/s/) print $(i-1)}'; }
ref1=$(h2rps -n "$n" -c1 -m1 -d "$work/body.json")
ref100=$(h2rps -n "$n" -c1 -m100 -d "$work/body.json")
out=$("$prog" "$url" "$work/ca.pem" "$work/body.json" "$n" "$n")
sync=$(echo "$out" | awk '/^sync_post_rps/ {print $2}')
async=$(echo "$out" | awk '/^async_post_rps/ {print $2}')
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
echo "h2load -c1 -m1:   ${ref1:-n/a} req/s"
echo "h2load -c1 -m100: ${ref100:-n/a} req/s"
echo "Post (sync, warm connection): ${sync:-n/a} req/s, ratio $(ratio "${sync:-0}" "${ref1:-0}") (target >= 0.70)"
echo "PostAsync (one connection):   ${async:-n/a} req/s, ratio $(ratio "${async:-0}" "${ref100:-0}") (target >= 0.50)"
