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

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# The service: SQLite and the outbox in its own folder, any free loopback port.
mkdir -p "$work/server" "$work/fresh" "$work/bound" "$work/runtime"
chmod 700 "$work/runtime"
cat >"$work/server/settings.ini" <<INI
listen = 127.0.0.1:0
data_dir = $work/server
INI
ZELTOKEN_HOME=$work/server "$zelserver" serve >"$work/server/out" 2>"$work/server/log" &
server_pid=$!
port=
for _ in $(seq 1 100); do
  port=$(sed -n 's/^zelserver listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/server/out")
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server/log" >&2; exit 1; }
  sleep 0.1
done
[ -n "$port" ] || { echo "screenshots: zelserver did not start" >&2; exit 1; }

for home in fresh bound; do
  cat >"$work/$home/settings.ini" <<INI
service_host = 127.0.0.1:$port
store_host = 127.0.0.1:$port
credential_store = file
INI
done

# Bind the second home as a user would: a code to the phone (the outbox stands for the SMS).
ZELTOKEN_HOME=$work/bound "$zeltoken" send-code "$phone" >/dev/null
code=$(tail -n 1 "$work/server/outbox.jsonl" | sed -n 's/.*"code" *: *"\([0-9]*\)".*/\1/p')
[ -n "$code" ] || { echo "screenshots: no code in the outbox" >&2; exit 1; }
ZELTOKEN_HOME=$work/bound "$zeltoken" bind "$phone" "$code" >/dev/null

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
