#!/usr/bin/env bash
# JWT tokens signed per second of user CPU time on one thread, beside
# `openssl speed` for the same key sizes (which also divides by user CPU time),
# run here in the same script. Usage: run-jwt.sh <builddir>
# Each of our figures is measured right after its reference so that both see
# the same machine load. Prints the figures of each round, then the median
# ratios on the last lines. Never fails a build.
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

ours() { "$bin" "$tmp/rsa.pem" "$tmp/p256.pem" 2 "$1" | awk '{print $3}'; }  # empty when it failed
ssl_rsa() { openssl speed -seconds 2 rsa2048 2>/dev/null | awk '/^rsa 2048 bits/ {print $6}'; }
ssl_ec() { openssl speed -seconds 2 ecdsap256 2>/dev/null | awk '/ecdsa \(nistp256\)/ {print $7}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0 && b > 0) printf "%.3f", a / b; else print "?" }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END { if (NR) print v[int((NR+1)/2)]; else print "?" }'; }

# The machine's speed drifts (shared virtual cores), so the pairs are
# interleaved over several rounds and the median ratio is what counts.
rounds=${JWT_BENCH_ROUNDS:-5}
rs_ratios=() es_ratios=() rs_v=() es_v=() rsa_v=() ec_v=()
for i in $(seq "$rounds"); do
  rsa_ssl=$(ssl_rsa); rs=$(ours RS256)
  ec_ssl=$(ssl_ec); es=$(ours ES256)
  for v in "$rsa_ssl" "$rs" "$ec_ssl" "$es"; do
    [[ "$v" =~ ^[0-9.]+$ ]] || { echo "FAILED: round $i gave no figure (openssl rsa2048 '$rsa_ssl', RS256 '$rs', openssl ecdsap256 '$ec_ssl', ES256 '$es')"; exit 1; }
  done
  rs_v+=("$rs") es_v+=("$es") rsa_v+=("$rsa_ssl") ec_v+=("$ec_ssl")
  rs_ratios+=("$(ratio "${rs:-0}" "${rsa_ssl:-0}")")
  es_ratios+=("$(ratio "${es:-0}" "${ec_ssl:-0}")")
  echo "round $i: RS256 ${rs:-?} tokens/CPU-s vs openssl rsa2048 ${rsa_ssl:-?} signs/CPU-s (${rs_ratios[-1]}); ES256 ${es:-?} tokens/CPU-s vs openssl ecdsap256 ${ec_ssl:-?} signs/CPU-s (${es_ratios[-1]})"
done
echo "HS256 tokens/CPU-s: $(ours HS256)"
echo "RS256 median of $rounds: $(median "${rs_v[@]}") tokens/CPU-s, openssl rsa2048 $(median "${rsa_v[@]}") signs/CPU-s, ratio (median of paired rounds) $(median "${rs_ratios[@]}") (target >= 0.9)"
echo "ES256 median of $rounds: $(median "${es_v[@]}") tokens/CPU-s, openssl ecdsap256 $(median "${ec_v[@]}") signs/CPU-s, ratio (median of paired rounds) $(median "${es_ratios[@]}") (target >= 0.7)"
