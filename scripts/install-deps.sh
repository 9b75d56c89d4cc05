#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: installs only what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libcurl4-openssl-dev libsqlite3-dev libsqlitecpp-dev zlib1g-dev libssl-dev openssl
  nlohmann-json3-dev libfmt-dev libcpp-httplib-dev libarchive-dev libpugixml-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libglib2.0-dev dbus-daemon
  libcairo2-dev libpango1.0-dev libfontconfig-dev libx11-dev fonts-wqy-microhei xvfb xauth xdotool
  curl ca-certificates clang-format
  libegl-dev libopengl-dev libegl-mesa0 libgl1-mesa-dri pci.ids
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
