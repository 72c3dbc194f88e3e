#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing zeltoken need, when any is missing.
# As root it runs apt-get; otherwise it prints the apt-get line to run and stops.
set -euo pipefail

packages=(
  # build
  cmake g++ make pkg-config git
  lld  # the linker (cmake/ZelBuildSpeed.cmake falls back to gold, then the default)
  # libraries
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libsecret-1-dev libsqlite3-dev
  libpq-dev libpqxx-dev libcpp-httplib-dev libicu-dev libboost-dev
  libpam0g-dev  # pam_zeltoken.so
  qt6-base-dev qt6-webengine-dev fonts-noto-cjk
  qt6-l10n-tools  # lrelease, for the English translation
  python3-fonttools  # the desktop app's built-in interface font (scripts/subset-ui-font.py)
  libxcb1-dev  # the desktop app's check that the X display answers
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3 openssl curl
  libglib2.0-dev  # GLib reads the autostart entry back as a session does (GuiAutostartTest)
  gnome-keyring dbus iproute2 postgresql haproxy xvfb xauth xclip tmux wrk
  xdotool imagemagick  # typing into the desktop app under Xvfb, its screenshots
  openbox qt6ct  # a window manager for the GUI e2e test; a dark palette for it and the screenshots
  trayer x11-utils  # a system tray (XEmbed) for the GUI e2e test of --hidden; xwininfo
  weston wl-clipboard  # a private Wayland compositor and its clipboard for zeltoken code --copy
  oathtool hyperfine time  # bench/start-bench.sh: the peer, the timer, the peak memory
  python3-cryptography  # bench/server-bench.sh: the seeded bindings sealed as the service seals them
  faketime  # libfaketime: the service's clock stepped under it (tests/e2e/clock_e2e.py)
  systemd man-db  # the zelserver package: systemd-sysusers, systemd-analyze; man -w (OperatorE2E)
  at-spi2-core python3-pyatspi
  freeradius freeradius-rest freeradius-utils  # contrib/freeradius against the service
  clang-14 libclang-rt-14-dev
  clang-format-14  # the format check (scripts/check-format.sh)
  # the PAM module's tests: PAM stacks from a private folder, users and groups from files, sshd
  libpam-wrapper libnss-wrapper pamtester openssh-server openssh-client python3-pexpect
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

line="apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "zeltoken needs these Debian packages. Run as root:" >&2
  echo "  apt-get update && $line" >&2
  exit 1
fi

echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
