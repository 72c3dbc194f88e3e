#!/bin/sh
# Screenshots of the desktop app's screens, from the real app under Xvfb against a local
# zelserver: the bind phone screen on a fresh token home, then the password, replace phone and
# help tabs on a home bound through the command line. Writes docs/screenshots/*.png.
#
#   scripts/screenshots.sh            (BUILD_DIR=build/screenshots by default)
set -eu

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build/screenshots}
out=${OUT_DIR:-$repo/docs/screenshots}
phone=${PHONE:-13812345678}

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_GUI=ON \
  -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target zeltoken zeltoken-gui zelserver zel_qt_web -j"$(nproc)" >/dev/null
zeltoken=$build/cli/zeltoken
gui=$build/qt/zeltoken-gui
zelserver=$build/server/zelserver

. "$repo/scripts/lib/local-service.sh"

work=$(mktemp -d)
cleanup() {
  stop_local_service
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# The service: SQLite and the outbox in its own folder, any free loopback port.
mkdir -p "$work/runtime"
chmod 700 "$work/runtime"
start_local_service "$zelserver" "$work/server"
port=$service_port
point_token_home "$work/fresh" "$port"
point_token_home "$work/bound" "$port"

# Bind the second home as a user would: a code to the phone (the outbox stands for the SMS).
bind_token "$zeltoken" "$work/bound" "$work/server" "$phone"

mkdir -p "$out"
shot() { # home tab file [size]
  XDG_RUNTIME_DIR=$work/runtime ZELTOKEN_HOME=$work/$1 \
    xvfb-run -a -s '-screen 0 800x700x24' \
    "$gui" --size="${4:-360x640}" --tab="$2" --settle-ms=1500 --screenshot="$out/$3" \
    2>>"$work/gui.log"
  echo "wrote $out/$3"
}
shot fresh 0 bind-phone.png
shot bound 0 password.png
shot bound 1 replace-phone.png
shot bound 2 help.png
shot bound 0 password-desktop.png 760x520
