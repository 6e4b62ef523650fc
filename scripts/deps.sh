#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmark need
# (dpkg-dev, lintian, mandoc: building and checking the .deb).
# Quick when everything is already there: only missing packages go to apt-get.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libgl-dev
  libftdi1-dev libusb-1.0-0-dev
  umockdev libumockdev-dev desktop-file-utils
  clang libclang-rt-14-dev
  libgtest-dev
  iproute2 util-linux
  xvfb xauth valgrind
  fonts-wine fonts-dejavu-core
  dpkg-dev lintian mandoc
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi
