#!/usr/bin/env bash
# The main job: builds zeltoken, starts a local zelserver on a free loopback port (SQLite, and
# an outbox that also prints each SMS here), and opens the desktop app against it. The code the
# bind screen asks for is the "SMS to ..." line printed below.
# On a machine without a display it says so, binds the token through the command line, and runs
# `zeltoken watch` (Ctrl-C ends it).
#
#   ZELTOKEN_DEMO_DIR   folder of the demo's service and token home (default build/demo)
#   ZELTOKEN_DEMO_PHONE the phone number bound without a display (default 13800138000)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
scripts/install-deps.sh
# shellcheck source=scripts/lib/local-service.sh
. scripts/lib/local-service.sh

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target zeltoken zeltoken-clip zeltoken-gui zelserver zel_qt_web
bin=build/release
demo=${ZELTOKEN_DEMO_DIR:-$repo/build/demo}
mkdir -p "$demo"

tail_pid=
cleanup() {
  [ -z "$tail_pid" ] || kill "$tail_pid" 2>/dev/null || true
  stop_local_service
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_local_service "$bin/server/zelserver" "$demo/service"
point_token_home "$demo/token" "$service_port"
echo "zelserver on 127.0.0.1:$service_port; token home $demo/token"

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "SMS messages from the service appear here:"
  tail -n +2 -f "$demo/service/out" &
  tail_pid=$!
  runtime=$demo/runtime
  mkdir -p "$runtime" && chmod 700 "$runtime"
  XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$runtime} ZELTOKEN_HOME=$demo/token "$bin/qt/zeltoken-gui"
  exit $?
fi

echo "No display (DISPLAY and WAYLAND_DISPLAY are unset): using the command line instead."
phone=${ZELTOKEN_DEMO_PHONE:-13800138000}
if ! ZELTOKEN_HOME=$demo/token "$bin/cli/zeltoken" code >/dev/null 2>&1; then
  echo "Binding the token to $phone (the verification code comes from the service's outbox)."
  bind_token "$bin/cli/zeltoken" "$demo/token" "$demo/service" "$phone"
fi
ZELTOKEN_HOME=$demo/token "$bin/cli/zeltoken" info
echo "The code, live (Ctrl-C ends):"
# watch ends on Ctrl-C by itself; the script then stops the service and exits 0.
trap '' INT
ZELTOKEN_HOME=$demo/token "$bin/cli/zeltoken" watch
