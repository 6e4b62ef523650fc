#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmark need
# (dpkg-dev, lintian, mandoc: building and checking the .deb; systemd and
# strace: rating the service unit and tracing what it runs).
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
  systemd strace python3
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
  # Some of these ship daemons (systemd's): a policy-rc.d that refuses
  # keeps their scripts from starting any while they are installed. One
  # that is already there is left as it is.
  policy=/usr/sbin/policy-rc.d
  made_policy=no
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
    "${sudo_cmd[@]}" chmod 755 "$policy"
    made_policy=yes
  fi
  status=0
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2 || status=$?
  [ "$made_policy" = no ] || "${sudo_cmd[@]}" rm -f "$policy"
  exit "$status"
fi
