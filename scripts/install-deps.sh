#!/usr/bin/env bash
# Installs what building and testing need on Debian 12 (run as root).
# Safe to run again: packages already present are not fetched.
set -euo pipefail

need_node_major=20
need_node_minor=19  # the front end's build tools need 20.19 or later
need_npm_major=11

check_node() {
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    echo "error: Node.js ${need_node_major} and npm ${need_npm_major} are required (node or npm not found)" >&2
    exit 1
  fi
  local node_major node_minor npm_major
  node_major=$(node --version | sed -E 's/^v([0-9]+).*/\1/')
  node_minor=$(node --version | sed -E 's/^v[0-9]+\.([0-9]+).*/\1/')
  npm_major=$(npm --version | sed -E 's/^([0-9]+).*/\1/')
  if [ "$node_major" != "$need_node_major" ] || [ "$node_minor" -lt "$need_node_minor" ] ||
    [ "$npm_major" != "$need_npm_major" ]; then
    echo "error: this project needs Node.js ${need_node_major}.x (${need_node_major}.${need_node_minor} or later) with npm ${need_npm_major}.x; found node $(node --version), npm $(npm --version)" >&2
    exit 1
  fi
}

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libtomlplusplus-dev
  libcurl4-openssl-dev libssl-dev libzstd-dev libbrotli-dev libzip-dev
  libboost-dev libboost-system-dev
  libspdlog-dev libfmt-dev uuid-dev libtbb-dev
  libsecret-1-dev gnome-keyring dbus-daemon dbus-bin
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev xvfb xauth chromium
  python3 libxtst6  # real keys and clicks for the window's scenarios (tests/e2e/x_input.py)
  restic  # the check-in benchmark's baseline (bench/checkin_bench.cpp)
)
packages+=(${QUARVELL_EXTRA_PACKAGES:-})

check_node

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o Acquire::Retries=3 update -qq
  apt-get -o Acquire::Retries=3 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
