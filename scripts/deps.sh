#!/usr/bin/env bash
# Installs the Debian packages that are missing:
#
#   scripts/deps.sh             what the build, the tests and the benchmark need
#   scripts/deps.sh --program   only what building and running the program needs
#                               (./run: a few packages instead of a test toolchain)
#
# Quick when everything is already there: only missing packages go to
# apt-get, whose output goes to a log shown only when it fails.
set -euo pipefail

program_packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libgl-dev
  libftdi1-dev libusb-1.0-0-dev
  iproute2 util-linux
  fonts-wine
)
# The tests (umockdev's emulated chips, GoogleTest, the sanitizers' and
# fuzzers' clang, a virtual X server, valgrind), the package checks
# (dpkg-dev, lintian, mandoc) and the service unit's (systemd and strace:
# rating the unit and tracing what it runs).
test_packages=(
  umockdev libumockdev-dev desktop-file-utils
  clang libclang-rt-14-dev
  libgtest-dev
  xvfb xauth valgrind
  fonts-dejavu-core
  dpkg-dev lintian mandoc
  systemd strace python3
)

packages=("${program_packages[@]}")
case "${1:-}" in
  --program) ;;
  "") packages+=("${test_packages[@]}") ;;
  *) echo "deps.sh: unknown option '$1'" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
((${#missing[@]})) || exit 0

echo "installing ${#missing[@]} Debian packages (${missing[*]})..." >&2
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
log=$(mktemp "${TMPDIR:-/tmp}/dmx2kvn-apt.XXXXXX")
export DEBIAN_FRONTEND=noninteractive
# Some packages ship daemons (systemd's): a policy-rc.d that refuses keeps
# their scripts from starting any while they are installed. One that is
# already there is left as it is.
policy=/usr/sbin/policy-rc.d
made_policy=no
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
  "${sudo_cmd[@]}" chmod 755 "$policy"
  made_policy=yes
fi
status=0
{ "${sudo_cmd[@]}" apt-get update -qq &&
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1 || status=$?
[ "$made_policy" = no ] || "${sudo_cmd[@]}" rm -f "$policy"
if [ "$status" -ne 0 ]; then
  tail -n 30 "$log" >&2
  echo "deps.sh: installing failed (the whole log: $log)" >&2
  exit "$status"
fi
rm -f "$log"
