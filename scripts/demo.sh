#!/usr/bin/env bash
# Builds Korvane and runs login on a demo user list of its own (never the
# real drive C). Pass any argument to see the screen saver first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target login master demo_list >/dev/null
export KORVANE_DRIVE_C="$PWD/build/demo"
mkdir -p "$KORVANE_DRIVE_C"
build/bin/demo_list
exec build/bin/login "$@"
