#!/usr/bin/env bash
# Checks an installed quorvane Monitor under ROOT (a DESTDIR, or / for the installed Debian package; the
# prefix is /usr): its files in their XDG places; the desktop entry and the metainfo, validated and agreeing
# with each other and with the program; and the installed program itself, started on a private X server
# against a closed local port until its page has loaded and its window carries the installed icon.
#
# Usage: check_installed.sh ROOT ENV_FILE
#   ENV_FILE: written by the configure step (install-check.env in the build folder): APP_ID, VERSION,
#   PRODUCT_NAME.
set -euo pipefail

root=${1%/}
# shellcheck source=/dev/null
source "$2"
prefix=$root/usr
share=$prefix/share
program=$prefix/bin/quorvane-monitor
desktop=$share/applications/$APP_ID.desktop
icon=$share/icons/hicolor/scalable/apps/$APP_ID.svg
metainfo=$share/metainfo/$APP_ID.metainfo.xml

# True while the process runs (a child that has ended but is not yet waited for does not count).
running() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ $state != Z* ]]
}

fail() {
  echo "check-installed: FAIL: $*" >&2
  exit 1
}
ok() { echo "check-installed: ok: $*"; }

for tool in desktop-file-validate appstreamcli Xvfb xwininfo xprop; do
  command -v "$tool" >/dev/null || fail "$tool is missing (run scripts/install-deps.sh)"
done

[ -x "$program" ] || fail "no program at $program"
for f in "$desktop" "$icon" "$metainfo"; do
  [ -s "$f" ] || fail "missing or empty: $f"
done
ok "program, desktop entry, icon and metainfo in place under $root"

# Validators: any remark of desktop-file-validate fails; appstreamcli fails on warnings and errors.
remarks=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $remarks"
[ -z "$remarks" ] || fail "desktop-file-validate: $remarks"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate rejected $metainfo"
ok "desktop-file-validate and appstreamcli validate pass"

# The entry, the metainfo and the program agree.
entry() { sed -n "s/^$1=//p" "$desktop" | head -n1; }
xml() { sed -n "s:.*<$1[^>]*>\\([^<]*\\)</$1>.*:\\1:p" "$metainfo" | head -n1; }
exec_name=$(entry Exec)
exec_name=${exec_name%% *}
[ "$exec_name" = quorvane-monitor ] || fail "Exec= names '$exec_name', not the installed quorvane-monitor"
[ "$(entry Icon)" = "$APP_ID" ] || fail "Icon= is '$(entry Icon)', not $APP_ID"
[ "$(entry Name)" = "$PRODUCT_NAME" ] || fail "Name= is '$(entry Name)', not $PRODUCT_NAME"
[ "$(xml id)" = "$APP_ID" ] || fail "metainfo id is '$(xml id)', not $APP_ID"
[ "$(xml launchable)" = "$APP_ID.desktop" ] || fail "metainfo launchable is '$(xml launchable)'"
# Software centres want these; appstreamcli only remarks on some of them.
for element in metadata_license project_license summary description content_rating releases; do
  grep -q "<$element[ >/]" "$metainfo" || fail "metainfo has no <$element>"
done
release=$(sed -n 's:.*<release version="\([^"]*\)".*:\1:p' "$metainfo" | head -n1)
[ "$release" = "$VERSION" ] || fail "metainfo release is '$release', the program is $VERSION"
ok "entry, metainfo and program agree (id $APP_ID, version $VERSION)"

# The installed program on a private display.
work=$(mktemp -d)
xvfb_pid=""
program_pid=""
cleanup() {
  if [ -n "$program_pid" ]; then
    kill -TERM "$program_pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
      running "$program_pid" || break
      sleep 0.1
    done
    kill -KILL "$program_pid" 2>/dev/null || true
  fi
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 300); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
display=":$(head -n1 "$work/display")"

# A private home; the server is a closed loopback port, so nothing leaves the machine. Without a session bus
# the program runs unregistered and without the secret store (it says so in its log).
mkdir -p "$work/home" "$work/config/alert-monitor-gui" "$work/cache" "$work/data" "$work/runtime"
chmod 700 "$work/runtime"
printf '{"min_tier":"C","max_alerts":1000,"audio_alerts":false,"api_url":"http://127.0.0.1:9"}' \
  >"$work/config/alert-monitor-gui/settings.json"
data_dirs=/usr/local/share:/usr/share
[ "$share" = /usr/share ] || data_dirs=$share:$data_dirs
env -i PATH="$PATH" HOME="$work/home" DISPLAY="$display" GDK_BACKEND=x11 NO_AT_BRIDGE=1 NO_COLOR=1 \
  XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data" \
  XDG_RUNTIME_DIR="$work/runtime" XDG_DATA_DIRS="$data_dirs" DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" \
  LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1 \
  "$program" >"$work/program.log" 2>&1 &
program_pid=$!

# Up: a top-level window of the program, and the page asking the back end for its settings.
window=""
for _ in $(seq 1 900); do
  running "$program_pid" || fail "the program ended early; its log: $(cat "$work/program.log")"
  if [ -z "$window" ]; then
    window=$(DISPLAY=$display xwininfo -root -children 2>/dev/null |
      sed -n "s/^ *\\(0x[0-9a-f]*\\) \"$PRODUCT_NAME[^\"]*\".*/\\1/p" | head -n1)
  fi
  [ -n "$window" ] && grep -q "get_settings called" "$work/program.log" && break
  sleep 0.1
done
[ -n "$window" ] || fail "no window of the program appeared; its log: $(cat "$work/program.log")"
grep -q "get_settings called" "$work/program.log" ||
  fail "the page did not load (no get_settings call); the program's log: $(cat "$work/program.log")"
ok "the installed program shows its window and its page loads"

props=$(DISPLAY=$display xprop -id "$window" WM_CLASS _NET_WM_ICON 2>&1) || fail "xprop: $props"
wm_class=$(printf '%s\n' "$props" | sed -n 's/^WM_CLASS(STRING) = //p')
case "$wm_class" in
  *"\"$(entry StartupWMClass)\""*) ;;
  *) fail "WM_CLASS is $wm_class; the entry's StartupWMClass is $(entry StartupWMClass)" ;;
esac
case "$props" in
  *"_NET_WM_ICON(CARDINAL) ="*"Icon ("*) ;;
  *) fail "the window has no icon (the icon named $APP_ID was not found or not drawn): ${props:0:400}" ;;
esac
ok "the window's WM_CLASS matches StartupWMClass and it carries the icon"

echo "check-installed: all checks passed"
