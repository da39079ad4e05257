#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs. Idempotent: installs
# only what is missing; works as root or through sudo.
#   install-deps.sh run   what building and running the program needs
#   install-deps.sh       that and what the tests, benchmarks and fuzzing need
set -euo pipefail

# Building the libraries and the window, and running it.
RUN_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libssl-dev libnghttp2-dev libcurl4-openssl-dev libcpp-httplib-dev
  nlohmann-json3-dev zlib1g-dev qt6-base-dev qt6-qpa-plugins libcli11-dev
  xdg-utils
)

# The tests (peers, curl, browser, X server, image tools, proxies), the
# format check, the benchmarks, the sanitizer and fuzz builds, and the
# package.
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl curl python3 python3-h2 python3-jwt python3-cryptography
  nghttp2-server nghttp2-client
  tinyproxy dante-server microsocks
  clang-14 libclang-rt-14-dev llvm-14 clang-format-14 stress-ng
  chromium xvfb xauth x11-apps x11-utils imagemagick
  dpkg-dev desktop-file-utils xdotool
  h2o nodejs util-linux iproute2
)

PACKAGES=("${RUN_PACKAGES[@]}")
if [ "${1:-}" != "run" ]; then
  PACKAGES+=("${TEST_PACKAGES[@]}")
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done

# The benchmark's Node peers need npm; some nodejs builds bring their own.
if [ "${1:-}" != "run" ]; then
  command -v npm >/dev/null || missing+=(npm)
fi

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
