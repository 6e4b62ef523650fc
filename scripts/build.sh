#!/usr/bin/env bash
# Configures and builds one build tree: build.sh <dir> [sanitizer [target]]
# (every target unless one is named).
set -euo pipefail
dir=$1
sanitize=${2:-}
target=${3:-}
cd "$(dirname "$0")/.."
# Warnings are errors here (DMX2KVN_WERROR). A tree configured before that
# option existed is configured again, so it does not silently lose it.
if [ ! -f "$dir/build.ninja" ] || ! grep -q '^DMX2KVN_WERROR:BOOL=ON$' "$dir/CMakeCache.txt"; then
  # Sanitizer trees at -O1 with line tables only: the optimisation the
  # sanitizers are made for, their reports still name file and line, and
  # they compile in about two thirds of the time.
  optimise=()
  [ -n "$sanitize" ] && optimise=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDMX2KVN_SANITIZE="$sanitize" \
    "${optimise[@]}" -DDMX2KVN_WERROR=ON >/dev/null
fi
cmake --build "$dir" ${target:+--target "$target"} -- -j"$(nproc)"
