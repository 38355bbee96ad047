#!/usr/bin/env bash
# Builds the Debian package of the monitor from a release configuration (no web view automation, no tests),
# installs it with apt-get, checks the installed program (tests/install/check_installed.sh on /) and what
# dpkg lists, then removes the package again. Needs root or sudo. Run by CI after the tests.
#
# Usage: scripts/check-deb.sh [BUILD_DIR]   (default: build-deb)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
started=$(date +%s)
build=${1:-build-deb}
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

cmake -S . -B "$build" -G Ninja -DQUORVANE_TEST_BUILD=OFF -DQUORVANE_BUILD_TESTS=OFF -DQUORVANE_BUILD_BENCH=OFF \
  >/dev/null
cmake --build "$build" --target quorvane-monitor -j"$(nproc)"
rm -f "$build"/quorvane-monitor_*.deb
(cd "$build" && cpack -G DEB)
debs=("$build"/quorvane-monitor_*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || { echo "check-deb: FAIL: no single package in $build" >&2; exit 1; }
deb=$(cd "$(dirname "${debs[0]}")" && pwd)/$(basename "${debs[0]}")
built=$(date +%s)
dpkg-deb --field "$deb" Package Version Architecture Depends

# shellcheck source=/dev/null
source "$build/install-check.env"
removed=0
remove() {
  [ "$removed" -eq 1 ] && return
  removed=1
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get purge -y -qq quorvane-monitor >/dev/null || true
}
trap remove EXIT

DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "$deb" >/dev/null
listed=$(dpkg -L quorvane-monitor)
for f in /usr/bin/quorvane-monitor "/usr/share/applications/$APP_ID.desktop" \
         "/usr/share/icons/hicolor/scalable/apps/$APP_ID.svg" "/usr/share/metainfo/$APP_ID.metainfo.xml"; do
  grep -qx "$f" <<<"$listed" || { echo "check-deb: FAIL: dpkg -L does not list $f" >&2; exit 1; }
done
echo "check-deb: ok: dpkg -L lists the program, desktop entry, icon and metainfo"
bash "$root/tests/install/check_installed.sh" / "$build/install-check.env"

remove
if dpkg-query -W -f='${Status}' quorvane-monitor 2>/dev/null | grep -q "install ok installed"; then
  echo "check-deb: FAIL: the package is still installed after apt-get purge" >&2
  exit 1
fi
[ ! -e /usr/bin/quorvane-monitor ] || { echo "check-deb: FAIL: /usr/bin/quorvane-monitor left behind" >&2; exit 1; }
finished=$(date +%s)
echo "check-deb: the package builds, installs, starts and is removed again" \
  "(build and pack $((built - started)) s, install/check/remove $((finished - built)) s)"
