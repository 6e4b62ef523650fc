#!/usr/bin/env bash
# Builds the libFuzzer target for the universe text conversion (clang, with
# AddressSanitizer + UBSan) into build-fuzz/ and runs it briefly, starting
# from the seed corpus in tests/fuzz/universe_corpus.
#   scripts/fuzz.sh [seconds]    (default 30)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
out=build-fuzz
mkdir -p "$out/corpus"

clang++ -std=c++20 -O1 -g -Wall -Wextra -Werror \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Iruntime runtime/str_to_int.cpp tests/fuzz/universe_fuzz.cpp \
  -o "$out/universe_fuzz"

# New inputs go to build-fuzz/corpus; the seeds in the tree stay as they are.
# Universe texts are short; 64 bytes leave room for long runs of zeros.
"$out/universe_fuzz" -max_total_time="$seconds" -max_len=64 -use_value_profile=1 \
  -dict=tests/fuzz/universe.dict -print_final_stats=1 \
  -artifact_prefix="$out/" "$out/corpus" tests/fuzz/universe_corpus
