#!/bin/sh
# The desktop app against a local zelserver, on one machine: starts zelserver on a free loopback
# port (SQLite and the outbox in the demo folder, each SMS also printed here), then zeltoken-gui
# with a token home that points at it. The verification code the bind screen asks for is the
# "SMS to ..." line printed below. Closing the window stops the service.
#
#   scripts/desktop-demo.sh [DEMO_DIR]     (default: a fresh temporary folder)
#   BUILD_DIR=build/dev scripts/desktop-demo.sh
#
# It needs a display (DISPLAY or WAYLAND_DISPLAY); on a machine without one,
# scripts/screenshots.sh shows the screens instead.
set -eu

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "desktop-demo: no display (DISPLAY or WAYLAND_DISPLAY); scripts/screenshots.sh works without one" >&2
  exit 2
fi

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build/demo}
if [ ! -x "$build/qt/zeltoken-gui" ] || [ ! -x "$build/server/zelserver" ]; then
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_GUI=ON \
    -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" --target zeltoken zeltoken-gui zelserver zel_qt_web -j"$(nproc)" >/dev/null
fi

if [ $# -ge 1 ]; then
  demo=$1
  mkdir -p "$demo"
  keep=1
else
  demo=$(mktemp -d)
  keep=0
fi
mkdir -p "$demo/server" "$demo/token" "$demo/runtime"
chmod 700 "$demo/runtime" "$demo/token"

server_pid=
gui_pid=
tail_pid=
cleanup() {
  for pid in $gui_pid $tail_pid; do kill "$pid" 2>/dev/null || true; done
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  [ "$keep" = 1 ] || rm -rf "$demo"
}
trap cleanup EXIT INT TERM

cat >"$demo/server/settings.ini" <<INI
listen = 127.0.0.1:0
data_dir = $demo/server
outbox_echo = true
INI
ZELTOKEN_HOME=$demo/server "$build/server/zelserver" serve >"$demo/server/out" 2>"$demo/server/log" &
server_pid=$!
port=
for _ in $(seq 1 100); do
  port=$(sed -n 's/^zelserver listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$demo/server/out")
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$demo/server/log" >&2; exit 1; }
  sleep 0.1
done
[ -n "$port" ] || { echo "desktop-demo: zelserver did not start" >&2; exit 1; }
echo "zelserver on 127.0.0.1:$port (data in $demo/server); SMS codes appear here:"
tail -n +2 -f "$demo/server/out" &
tail_pid=$!

# Keep an existing token home's settings (a demo folder used again).
if [ ! -f "$demo/token/settings.ini" ] || ! grep -q "^service_host = 127.0.0.1:$port\$" "$demo/token/settings.ini"; then
  cat >"$demo/token/settings.ini" <<INI
service_host = 127.0.0.1:$port
store_host = 127.0.0.1:$port
credential_store = file
INI
fi

XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$demo/runtime} ZELTOKEN_HOME=$demo/token \
  "$build/qt/zeltoken-gui" &
gui_pid=$!
status=0
wait "$gui_pid" || status=$?
gui_pid=
exit "$status"
