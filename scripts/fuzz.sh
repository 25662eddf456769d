#!/usr/bin/env bash
# Builds the fuzzers with clang and runs each for a while.
# Usage: scripts/fuzz.sh [seconds per fuzzer, default 20]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/need.sh clang libclang-rt-14-dev   # the compiler and libFuzzer
seconds=${1:-20}
cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_FUZZ=ON -DKORVANE_TESTS=OFF -DKORVANE_BENCH=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target fuzz_user_list fuzz_keyboard fuzz_reader fuzz_dialogue
for fuzzer in fuzz_user_list fuzz_keyboard fuzz_reader fuzz_dialogue; do
    corpus=build-fuzz/corpus/$fuzzer
    mkdir -p "$corpus"
    echo "== $fuzzer, ${seconds}s"
    # The fuzzer's own status decides: a crash fails the run.
    status=0
    build-fuzz/bin/$fuzzer -max_total_time="$seconds" -print_final_stats=1 "$corpus" 2>&1 |
        grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)|ERROR|SUMMARY' ||
        status=${PIPESTATUS[0]}
    test "$status" -eq 0
done
