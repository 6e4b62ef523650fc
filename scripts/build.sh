#!/usr/bin/env bash
# Configures and builds one build tree:
#
#   build.sh <dir> [sanitizer [target]]   every target (or the one named)
#   build.sh --programs <dir>             only dmx2kvn and dmx2kvn-headless
#
# --programs configures a new tree without the tests (so it needs none of
# their packages) and leaves a tree configured with them as it is; a tree
# configured without the tests is configured again with them when a whole
# build is asked for.
set -euo pipefail
programs=no
if [ "${1:-}" = "--programs" ]; then programs=yes; shift; fi
dir=$1
sanitize=${2:-}
target=${3:-}
cd "$(dirname "$0")/.."

configured() { [ -f "$dir/build.ninja" ] && grep -q "^$1\$" "$dir/CMakeCache.txt"; }

# Warnings are errors here (DMX2KVN_WERROR). A tree configured before that
# option existed is configured again, so it does not silently lose it.
testing=ON
[ "$programs" = yes ] && ! configured 'BUILD_TESTING:BOOL=ON' && testing=OFF
# Compiles go through ccache when it is installed. Paths are hashed relative
# to the checkout, so trees of other checkouts (git worktrees) share it.
launcher=()
if command -v ccache >/dev/null; then
  cache="env;CCACHE_BASEDIR=$PWD;CCACHE_NOHASHDIR=true;ccache"
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER="$cache" -DCMAKE_C_COMPILER_LAUNCHER="$cache")
fi
if ! configured 'DMX2KVN_WERROR:BOOL=ON' || ! configured "BUILD_TESTING:BOOL=$testing"; then
  # Sanitizer trees at -O1 with line tables only: the optimisation the
  # sanitizers are made for, their reports still name file and line, and
  # they compile in about two thirds of the time.
  optimise=()
  [ -n "$sanitize" ] && optimise=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDMX2KVN_SANITIZE="$sanitize" \
    "${optimise[@]}" "${launcher[@]}" -DDMX2KVN_WERROR=ON -DBUILD_TESTING="$testing" >/dev/null
fi
if [ "$programs" = yes ]; then
  cmake --build "$dir" --target dmx2kvn dmx2kvn-headless -- -j"$(nproc)"
else
  cmake --build "$dir" ${target:+--target "$target"} -- -j"$(nproc)"
fi
