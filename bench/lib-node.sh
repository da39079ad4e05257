# shellcheck shell=bash
# Sourced by the bulk benchmarks: the Node peers of bench/node, installed from
# the lock file with `npm ci` (before the private namespaces, which have no
# network). NODE_PEERS is set to "yes" when they are usable.
node_peers_install() {
  local dir=$1
  NODE_PEERS=no
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    echo "node/npm missing (scripts/install-deps.sh): the Node rows are skipped"
    return 0
  fi
  # npm ci wipes node_modules; run it only when the lock file changed.
  if ! cmp -s "$dir/package-lock.json" "$dir/node_modules/.bench-lock" 2>/dev/null; then
    if ! (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >npm-ci.log 2>&1); then
      echo "npm ci in $dir failed (see $dir/npm-ci.log): the Node rows are skipped"
      return 0
    fi
    cp "$dir/package-lock.json" "$dir/node_modules/.bench-lock"
  fi
  NODE_PEERS=yes
}

# The installed versions, for the output: "firebase-admin 14.5.1, ...".
node_peers_versions() {
  local dir=$1 p out=()
  for p in firebase-admin fcm-v1-http2; do
    out+=("$p $(node -p "require('$dir/node_modules/$p/package.json').version" 2>/dev/null || echo '?')")
  done
  (IFS=,; echo "${out[*]}" | sed 's/,/, /g')
}
