#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need. Safe to run again.
# With the argument "fuzz" it also installs the compiler of the fuzz targets (clang with libFuzzer)
# and clang-query, which checks the path rule.
set -euo pipefail
packages=(
  cmake ninja-build g++ pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev
  libcurl4-openssl-dev libssl-dev openssl ca-certificates libidn2-dev curl
  zlib1g-dev libbz2-dev liblzma-dev libzstd-dev
  libcpp-httplib-dev libicu-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libgdk-pixbuf-2.0-dev libbrotli-dev
  xvfb xauth x11-utils imagemagick openbox xdotool
  7zip zip unzip zstd xz-utils python3 minisign
  pkexec
  nodejs chromium
)
if [ "${1:-}" = "fuzz" ]; then
  packages+=(clang-19 libclang-rt-19-dev clang-tools-19)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

# The page builds with Vite, which needs Node 20.19 or later.
if ! node -e 'const [a,b]=process.versions.node.split(".").map(Number); process.exit(a>20||(a===20&&b>=19)?0:1)'; then
  echo "Node.js 20.19 or later is needed to build the page; found $(node --version 2>/dev/null || echo none)" >&2
  exit 1
fi
if ! command -v npm >/dev/null; then
  echo "npm is needed to install the page's packages; the nodejs package of this machine has none" >&2
  exit 1
fi
