#!/bin/sh
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring (the Secret
# Service), in fresh home, data and runtime folders, with no display (so no prompt can appear).
# The keyring daemon is stopped when the command ends.
# Usage: with-keyring.sh [--no-default-keyring] COMMAND [ARGS...]
# --no-default-keyring: the service runs but was never given a keyring (a fresh account whose
# keyring was never made): it has no default collection, so it can find but not store.
set -eu

unlock=--unlock
if [ "${1:-}" = --no-default-keyring ]; then
  shift
  unlock=
  export ZEL_KEYRING_NO_DEFAULT=1
fi
export ZEL_KEYRING_UNLOCK="$unlock"

base=$(mktemp -d "${TMPDIR:-/tmp}/zelkeyring-XXXXXX")
trap 'rm -rf "$base"' EXIT INT TERM
mkdir -m 700 "$base/home" "$base/data" "$base/runtime" "$base/config"

export HOME="$base/home"
export XDG_DATA_HOME="$base/data"
export XDG_RUNTIME_DIR="$base/runtime"
export XDG_CONFIG_HOME="$base/config"
# The keyring's unlock password (it must not be empty); tests that lock the keyring reopen it.
export ZEL_KEYRING_PASSWORD=pw
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL

status=0
dbus-run-session -- sh -c '
  if [ -n "$ZEL_KEYRING_UNLOCK" ]; then
    printf %s "$ZEL_KEYRING_PASSWORD" |
      gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  else
    gnome-keyring-daemon --foreground --components=secrets </dev/null >/dev/null 2>&1 &
  fi
  keyring=$!
  # Ready once the daemon owns the name; a call before that would start a second daemon.
  if ! gdbus wait --session --timeout 10 org.freedesktop.secrets; then
    kill "$keyring" 2>/dev/null
    echo "with-keyring.sh: gnome-keyring did not start" >&2
    exit 125
  fi
  status=0
  "$@" || status=$?
  kill "$keyring" 2>/dev/null || true
  wait "$keyring" 2>/dev/null || true
  exit "$status"' sh "$@" || status=$?
exit "$status"
