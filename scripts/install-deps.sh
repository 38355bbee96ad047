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
  libgnutls28-dev  # ngtcp2 comes below, from bookworm-backports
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

# ngtcp2 1.1 or later: Debian 12's own 0.12 never lets go of a stream the peer opened towards us (fixed
# upstream in 0.13), so a QUIC alert stream, one such stream per message, would keep a few hundred bytes
# per alert for the life of the connection. Debian 12 has a later one in its backports.
NGTCP2_PACKAGES=(libngtcp2-dev libngtcp2-crypto-gnutls-dev)
ngtcp2_ok() {
  local v
  for p in "${NGTCP2_PACKAGES[@]}"; do
    v="$(dpkg-query -W -f='${Version}' "$p" 2>/dev/null || true)"
    if [ -z "$v" ] || ! dpkg --compare-versions "$v" ge 1.1; then return 1; fi
  done
}
if ! ngtcp2_ok; then
  export DEBIAN_FRONTEND=noninteractive
  release=()
  if grep -q '^VERSION_CODENAME=bookworm' /etc/os-release 2>/dev/null; then
    if ! grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
      echo "install-deps: adding Debian's bookworm-backports to the package sources (for ngtcp2)"
      printf '%s\n' "Types: deb" "URIs: http://deb.debian.org/debian" "Suites: bookworm-backports" \
        "Components: main" "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" |
        $SUDO tee /etc/apt/sources.list.d/bookworm-backports.sources >/dev/null
    fi
    release=(-t bookworm-backports)
  fi
  echo "install-deps: installing ${NGTCP2_PACKAGES[*]} ${release[*]}"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${release[@]}" "${NGTCP2_PACKAGES[@]}"
  ngtcp2_ok || { echo "install-deps: ngtcp2 1.1 or later is needed" >&2; exit 1; }
fi

# Page libraries and test tools from npm, pinned by the committed lock file.
if [ -f package.json ]; then
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    echo "install-deps: npm ci"
    npm ci --no-audit --no-fund --loglevel=error
  fi
fi
echo "install-deps: all dependencies present"
