#!/usr/bin/env bash
# Installs the Debian packages that are missing:
#
#   scripts/deps.sh             what the build and the tests need
#   scripts/deps.sh --program   only what building and running the program needs
#                               (./run: a few packages instead of a test toolchain)
#   scripts/deps.sh --bench     the tests' packages and what only ./benchmark
#                               uses: OLA, the peer it runs beside the program
#
# Quick when everything is already there: only missing packages go to
# apt-get, whose output goes to a log shown only when it fails. Some
# packages ship daemons (OLA's olad, systemd's): their scripts would start
# them, with every plugin, on the real network, so service starts are
# refused while anything installs (a /usr/sbin/policy-rc.d that exits 101,
# removed after; one that already refuses is left as it is, any other is set
# aside and put back).
set -euo pipefail

program_packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libgl-dev
  libftdi1-dev libusb-1.0-0-dev libpcap-dev
  libmicrohttpd-dev
  iproute2 util-linux
  fonts-wine
)
# The tests (umockdev's emulated chips, GoogleTest, the sanitizers' and
# fuzzers' clang, a virtual X server, valgrind), the package checks
# (dpkg-dev, lintian, mandoc) and the service unit's (systemd and strace:
# rating the unit and tracing what it runs), the real peers the network
# outputs are checked against (tshark's dissectors, OLA's daemon), the web
# view's readers (chromium headless for the page, promtool from prometheus
# for /metrics: only the tool, the daemon is never started), and ccache,
# which scripts/build.sh uses when it is there.
test_packages=(
  umockdev libumockdev-dev desktop-file-utils
  clang libclang-rt-14-dev
  libgtest-dev
  xvfb xauth valgrind
  fonts-dejavu-core
  dpkg-dev lintian mandoc
  systemd strace python3
  tshark ola
  chromium prometheus
  ccache
)
bench_packages=()

packages=("${program_packages[@]}")
case "${1:-}" in
  --program) ;;
  "") packages+=("${test_packages[@]}") ;;
  --bench) packages+=("${test_packages[@]}" "${bench_packages[@]}") ;;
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
export DEBIAN_FRONTEND=noninteractive

policy=/usr/sbin/policy-rc.d
refusing=no
if [ -e "$policy" ]; then
  rc=0
  "$policy" ola start >/dev/null 2>&1 || rc=$?
  [ "$rc" -eq 101 ] && refusing=yes
fi
if [ "$refusing" = no ]; then
  saved=""
  if [ -e "$policy" ]; then
    saved=$policy.dmx2kvn-saved
    "${sudo_cmd[@]}" mv "$policy" "$saved"
  fi
  "${sudo_cmd[@]}" sh -c "printf '#!/bin/sh\\nexit 101\\n' > $policy && chmod 755 $policy"
  restore=(sh -c "rm -f $policy${saved:+ && mv $saved $policy}")
  trap '"${sudo_cmd[@]}" "${restore[@]}"' EXIT
fi

log=$(mktemp "${TMPDIR:-/tmp}/dmx2kvn-apt.XXXXXX")
if ! { "${sudo_cmd[@]}" apt-get update -qq &&
       "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "deps.sh: installing failed (the whole log: $log)" >&2
  exit 1
fi
rm -f "$log"
