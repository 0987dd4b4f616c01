#!/usr/bin/env bash
# Installs what the build and the tests need, only what is missing: Debian
# packages with apt-get, npm packages from the lockfile. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

debian_packages=(
  build-essential cmake ninja-build ccache pkg-config clang
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libqt6opengl6-dev
  libbrotli-dev libsodium-dev nlohmann-json3-dev libgtest-dev
  libboost-dev libsqlitecpp-dev libsqlite3-dev libssl-dev
  chromium xvfb xauth x11-utils dbus dbus-x11 procps openbox xdotool
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  libnice-dev libprotobuf-dev protobuf-compiler
  minisign lintian desktop-file-utils dpkg-dev fakeroot
)

missing=()
for pkg in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "bootstrap: installing Debian packages: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if ! command -v node >/dev/null; then
  echo "bootstrap: Node.js 20 or newer is needed (node not found)" >&2
  exit 1
fi

# npm ci only when the lockfile changed since the last install.
stamp=node_modules/.ostrel-lock-stamp
if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
  echo "bootstrap: installing npm packages from the lockfile"
  npm ci --no-audit --no-fund
  cp package-lock.json "$stamp"
fi
