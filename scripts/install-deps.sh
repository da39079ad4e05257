#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds, tests and runs with.
# Idempotent: installs only what is missing; works as root or through sudo.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libssl-dev openssl libnghttp2-dev libcurl4-openssl-dev libcpp-httplib-dev
  nlohmann-json3-dev zlib1g-dev qt6-base-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-h2 python3-jwt python3-cryptography
  nghttp2-server nghttp2-client
  tinyproxy dante-server microsocks
  clang-14 libclang-rt-14-dev llvm-14 stress-ng
  chromium xdg-utils xvfb xauth x11-apps x11-utils imagemagick
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
