#!/bin/sh
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring (the Secret
# Service), in fresh home, data and runtime folders, with no display (so no prompt can appear).
# Usage: with-keyring.sh COMMAND [ARGS...]
set -eu

base=$(mktemp -d "${TMPDIR:-/tmp}/zelkeyring-XXXXXX")
trap 'rm -rf "$base"' EXIT INT TERM
mkdir -m 700 "$base/home" "$base/data" "$base/runtime" "$base/config"

export HOME="$base/home"
export XDG_DATA_HOME="$base/data"
export XDG_RUNTIME_DIR="$base/runtime"
export XDG_CONFIG_HOME="$base/config"
# The keyring's unlock password; tests that lock the keyring use it to open it again.
export ZEL_KEYRING_PASSWORD=pw
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL

status=0
dbus-run-session -- sh -c '
  printf %s "$ZEL_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 125
  exec "$@"' sh "$@" || status=$?
exit "$status"
