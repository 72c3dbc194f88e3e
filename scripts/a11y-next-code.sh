#!/bin/sh
# The next code through the accessibility bus: the built zeltoken-gui on a private Xvfb with a
# bound token home (no service needed), read by tests/tools/next_code_probe.py. Waits for the
# countdown to pass 11" and 10" of a step (up to a minute of real time).
#
#   scripts/a11y-next-code.sh   (BUILD_DIR=build/dev by default; needs xvfb, at-spi2-core,
#                                python3-pyatspi)
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build/dev}
work=$(mktemp -d)
trap 'kill "$xvfb" 2>/dev/null || true; rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
printf 'credential_store = file\nservice_host = 127.0.0.1:9\nstore_host = 127.0.0.1:9\n' \
  >"$work/home/settings.ini"
printf '{"sn":"13800138000","secr":"482913"}' >"$work/home/preferences.json"
display=:$((90 + $$ % 100))
Xvfb "$display" -screen 0 800x700x24 >/dev/null 2>&1 &
xvfb=$!
sleep 1
DISPLAY=$display XDG_RUNTIME_DIR=$work/runtime ZELTOKEN_HOME=$work/home GUI=$build/qt/zeltoken-gui \
  PROBE=$repo/tests/tools/next_code_probe.py dbus-run-session -- sh -c '
    /usr/libexec/at-spi-bus-launcher --launch-immediately & sleep 1
    QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$GUI" --size=360x640 >/dev/null 2>&1 &
    gui=$!
    status=0
    /usr/bin/python3 "$PROBE" || status=$?
    kill "$gui"
    exit "$status"'
