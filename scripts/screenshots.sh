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
cmake --build "$build" --target zeltoken zeltoken-gui zelserver zel_qt_web -j"${JOBS:-6}" >/dev/null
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
# The dark palette: qt6ct (Debian's qt6ct) with its "darker" scheme, from a config of our own.
mkdir -p "$work/dark/qt6ct" "$work/light"
printf '[Appearance]\ncolor_scheme_path=/usr/share/qt6ct/colors/darker.conf\ncustom_palette=true\nstyle=Fusion\n' \
  >"$work/dark/qt6ct/qt6ct.conf"
shot() { # home tab file [size] [dark|light] [zh|en]
  theme=
  config=$work/light
  if [ "${5:-light}" = dark ]; then
    theme=qt6ct
    config=$work/dark
  fi
  lang=C.UTF-8
  if [ "${6:-zh}" = en ]; then
    lang=en_US.UTF-8
  fi
  XDG_RUNTIME_DIR=$work/runtime ZELTOKEN_HOME=$work/$1 XDG_CONFIG_HOME=$config \
    QT_QPA_PLATFORMTHEME=$theme LANG=$lang LC_ALL='' \
    xvfb-run -a -s '-screen 0 1000x800x24' \
    "$gui" --size="${4:-420x320}" --tab="$2" --settle-ms=1500 --screenshot="$out/$3" \
    2>>"$work/gui.log"
  echo "wrote $out/$3"
}
shot fresh 0 bind-phone.png
shot bound 0 password.png
shot bound 1 replace-phone.png
shot bound 2 help.png
shot bound 0 password-desktop.png 760x520
shot bound 0 password-dark.png 420x320 dark
shot bound 0 password-english.png 420x320 light en
shot bound 0 password-dark-english.png 420x320 dark en
shot fresh 0 bind-phone-dark-english.png 420x320 dark en
shot bound 2 help-dark.png 420x320 dark
