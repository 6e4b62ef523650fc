#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmark need
# (dpkg-dev, lintian, mandoc: building and checking the .deb).
# Quick when everything is already there: only missing packages go to apt-get.
#
#   scripts/deps.sh [--bench]
#
# --bench also installs what only ./benchmark uses: OLA, the peer the
# benchmark runs beside the program. Its package ships a daemon whose init
# script would start it, with every plugin, on the real network: services
# are refused (a temporary /usr/sbin/policy-rc.d that exits 101) while it
# installs, and the file is removed again after.
set -euo pipefail

bench=no
[ "${1:-}" = "--bench" ] && bench=yes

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
# Packages that ship a daemon: installed with service starts refused.
daemon_packages=()
[ "$bench" = yes ] && daemon_packages+=(ola)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
missing_daemons=()
for p in "${daemon_packages[@]}"; do
  installed "$p" || missing_daemons+=("$p")
done

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
updated=no
update_once() {
  [ "$updated" = yes ] && return
  "${sudo_cmd[@]}" apt-get update -qq
  updated=yes
}

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}" >&2
  update_once
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

if ((${#missing_daemons[@]})); then
  echo "Installing, with service starts refused: ${missing_daemons[*]}" >&2
  policy=/usr/sbin/policy-rc.d
  # A policy that refuses every start already (as in a container image) is
  # left as it is; any other is set aside and put back after.
  rc=0
  [ -e "$policy" ] && { "$policy" ola start >/dev/null 2>&1 || rc=$?; }
  if [ -e "$policy" ] && [ "$rc" -eq 101 ]; then
    restore=()
  else
    saved=""
    if [ -e "$policy" ]; then
      saved=$policy.dmx2kvn-saved
      "${sudo_cmd[@]}" mv "$policy" "$saved"
    fi
    "${sudo_cmd[@]}" sh -c "printf '#!/bin/sh\\nexit 101\\n' > $policy && chmod 755 $policy"
    restore=(sh -c "rm -f $policy${saved:+ && mv $saved $policy}")
    trap '"${sudo_cmd[@]}" "${restore[@]}"' EXIT
  fi
  update_once
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing_daemons[@]}" >&2
  if ((${#restore[@]})); then
    "${sudo_cmd[@]}" "${restore[@]}"
    trap - EXIT
  fi
fi
