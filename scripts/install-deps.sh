#!/usr/bin/env bash
# Installs every Debian and npm package the monitor needs on a Debian 12 machine.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail
cd "$(dirname "$0")/.."

DEB_PACKAGES=(
  build-essential cmake pkg-config ninja-build ccache
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-dev-bin webkit2gtk-driver
  libboost1.81-dev libboost-url1.81-dev libboost-program-options1.81-dev
  libssl-dev libcurl4-openssl-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libsimdjson-dev libspdlog-dev libhowardhinnant-date-dev libmimalloc-dev
  libsecret-1-dev gnome-keyring dbus dbus-x11 libsecret-tools
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev  # the fuzz targets (fuzz/) and their corpus replay test
  xvfb xauth x11-utils imagemagick chromium nodejs npm openssl
  fonts-noto-color-emoji  # the news icon of a block is an emoji, for which a bare Debian has no font
  python3-websockets
  python3-gi  # the fake notification service of tests/e2e/test_notify_export.py (PyGObject, Gio)
  desktop-file-utils appstream librsvg2-common  # the install test: validators, the SVG icon on the window
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# node and npm may come from outside Debian's packages on some machines; accept them when present.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do
    case "$p" in nodejs|npm) ;; *) filtered+=("$p") ;; esac
  done
  missing=("${filtered[@]}")
fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Page libraries and test tools from npm, pinned by the committed lock file.
if [ -f package.json ]; then
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    echo "install-deps: npm ci"
    npm ci --no-audit --no-fund --loglevel=error
  fi
fi
echo "install-deps: all dependencies present"
