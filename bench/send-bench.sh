#!/usr/bin/env bash
# Pacing benchmark of the broadcast sender, inside the private network
# namespace: datagrams per second, inter-arrival median/p99/max and drift,
# for KVNSendThread and a naive sleep-after-send sender, first idle, then
# with every core kept busy by spinning processes this script starts and
# ends. About a minute with the default of 10 s per sender and case.
#   bench/send-bench.sh [seconds per run]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
build=build-bench

if [ "${DMX2KVN_NETNS:-}" != 1 ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$build" --target send_bench >/dev/null
  exec scripts/netns-run bench/send-bench.sh "$seconds"
fi

bin=$build/send_bench
echo "targets: at least 49.9 datagrams/s in both cases; p99 inter-arrival at most 21 ms idle"
"$bin" idle "$seconds"

busy=()
stop_busy() { for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap stop_busy EXIT
for _ in $(seq "$(nproc)"); do
  ( while :; do :; done ) &
  busy+=("$!")
done
"$bin" loaded "$seconds"
