#!/usr/bin/env bash
# Installs the Node clients the tests and benchmarks run against ours
# (bench/node: firebase-admin, fcm-v1-http2 and its google-auth-library),
# from the lock file. Runs npm ci only when the lock file changed since the
# last install. A failed install is an error: without them the client tests
# would only be skipped.
set -euo pipefail
dir="$(cd "$(dirname "$0")/.." && pwd)/bench/node"
if ! command -v npm >/dev/null; then
  echo "npm is missing: run scripts/install-deps.sh first" >&2
  exit 1
fi
if cmp -s "$dir/package-lock.json" "$dir/node_modules/.bench-lock" 2>/dev/null; then
  exit 0
fi
echo "Installing the Node peers in $dir (npm ci)"
if ! (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >npm-ci.log 2>&1); then
  echo "npm ci in $dir failed; see $dir/npm-ci.log" >&2
  exit 1
fi
cp "$dir/package-lock.json" "$dir/node_modules/.bench-lock"
