#!/usr/bin/env bash
# Installs every Debian package the project needs. Non-interactive and idempotent;
# run as root (or through sudo) on Debian 12.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libssl-dev nlohmann-json3-dev libsodium-dev libqrcodegencpp-dev
  libbrotli-dev brotli libfmt-dev libglib2.0-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libdbusmenu-glib-dev libavahi-client-dev
  avahi-daemon avahi-utils
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-bad gstreamer1.0-nice libnice-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-19 libclang-rt-19-dev
  iproute2 util-linux zbar-tools librsvg2-bin desktop-file-utils appstream dpkg-dev
  xvfb xdotool x11-utils x11-apps netpbm dbus dbus-x11 haskell-status-notifier-item-utils fonts-noto-color-emoji
  chromium
)
# The web interface builds with Node and npm; Debian's are used only where no node exists.
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  # Packages must not start their services here (avahi-daemon would announce this machine on
  # the real network): the tests start what they need inside a private network namespace.
  guard=""
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    guard=/usr/sbin/policy-rc.d
    trap '"${sudo_cmd[@]}" rm -f "$guard"' EXIT
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$guard" >/dev/null
    "${sudo_cmd[@]}" chmod 755 "$guard"
  fi
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
  [[ -z $guard ]] || "${sudo_cmd[@]}" rm -f "$guard"
fi

# The web interface's npm packages (needs the npm registry; the build itself runs offline).
"$(dirname "$0")/ui-packages.sh"
