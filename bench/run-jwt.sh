#!/usr/bin/env bash
# JWT tokens signed per second on one thread, beside `openssl speed` for the
# same key sizes, run here in the same script. Usage: run-jwt.sh <builddir>
# Each of our figures is measured right after its reference so that both see
# the same machine load. Prints the figures, then the ratios on the last
# lines. Never fails a build.
set -u
build=${1:-build}
bin="$build/bench/jwt_sign_bench"
if [ ! -x "$bin" ]; then
  echo "jwt: $bin not built"
  exit 0
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$tmp/rsa.pem"
openssl genpkey -quiet -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$tmp/p256.pem"

ours() { "$bin" "$tmp/rsa.pem" "$tmp/p256.pem" 3 "$1" | awk '{print $3}'; }

hs=$(ours HS256)
rsa_ssl=$(openssl speed -seconds 3 rsa2048 2>/dev/null | awk '/^rsa 2048 bits/ {print $6}')
rs=$(ours RS256)
ec_ssl=$(openssl speed -seconds 3 ecdsap256 2>/dev/null | awk '/ecdsa \(nistp256\)/ {print $7}')
es=$(ours ES256)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0 && b > 0) printf "%.3f", a / b; else print "?" }'; }
echo "RS256 tokens/s: ${rs:-?}"
echo "openssl speed rsa2048 signs/s: ${rsa_ssl:-?}"
echo "ES256 tokens/s: ${es:-?}"
echo "openssl speed ecdsap256 signs/s: ${ec_ssl:-?}"
echo "HS256 tokens/s: ${hs:-?}"
echo "RS256 / openssl rsa2048 sign: $(ratio "${rs:-0}" "${rsa_ssl:-0}") (target >= 0.9)"
echo "ES256 / openssl ecdsap256 sign: $(ratio "${es:-0}" "${ec_ssl:-0}") (target >= 0.7)"
