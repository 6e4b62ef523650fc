#!/usr/bin/env bash
# Configures and builds one build tree: build.sh <dir> [sanitizer]
set -euo pipefail
dir=$1
sanitize=${2:-}
cd "$(dirname "$0")/.."
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDMX2KVN_SANITIZE="$sanitize" >/dev/null
fi
cmake --build "$dir" -- -j"$(nproc)"
