#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR (prefix /usr) and checks the installed tree: exactly the
# program, its desktop entry, icon and metainfo, each valid and working (check_installed.sh). A test build
# must refuse to be packed.
#
# Usage: test_install.sh BUILD_DIR
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
env_file=$build/install-check.env
# shellcheck source=/dev/null
source "$env_file"

fail() {
  echo "test-install: FAIL: $*" >&2
  exit 1
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
DESTDIR=$tmp/root cmake --install "$build" --prefix /usr >"$tmp/install.log" ||
  fail "cmake --install failed: $(cat "$tmp/install.log")"

expected=$(printf '%s\n' \
  "usr/bin/quorvane-monitor" \
  "usr/share/applications/$APP_ID.desktop" \
  "usr/share/icons/hicolor/scalable/apps/$APP_ID.svg" \
  "usr/share/metainfo/$APP_ID.metainfo.xml" | sort)
installed=$(cd "$tmp/root" && find . ! -type d | sed 's:^\./::' | sort)
[ "$installed" = "$expected" ] || fail "installed files differ from the expected ones:
$(diff <(echo "$expected") <(echo "$installed") || true)"
echo "test-install: ok: cmake --install puts exactly the expected files"

bash "$here/check_installed.sh" "$tmp/root" "$env_file"

if grep -q '^TEST_BUILD=ON$' "$env_file"; then
  if (cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" >"$tmp/cpack.log" 2>&1); then
    fail "cpack packed a test build"
  fi
  grep -q "this is a test build" "$tmp/cpack.log" || fail "cpack failed otherwise: $(cat "$tmp/cpack.log")"
  ls "$tmp"/*.deb >/dev/null 2>&1 && fail "cpack left a package of a test build"
  echo "test-install: ok: cpack refuses a test build"
fi
echo "test-install: all checks passed"
