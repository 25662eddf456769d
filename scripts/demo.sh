#!/usr/bin/env bash
# Builds Korvane and runs login on a demo user list of its own (never the
# real drive C). Pass any argument to see the screen saver first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# Only the two programs the demo runs; a new build folder is made without
# the tests and benchmarks (scripts/test.sh turns them on in it).
echo "Building login and userlist in build/ ..."
options=()
[ -f build/CMakeCache.txt ] || options=(-DKORVANE_TESTS=OFF -DKORVANE_BENCH=OFF)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
cmake --build build -j"$(nproc)" --target login userlist
echo "Built."

# A fresh demo list with one administrator, made by `userlist init` fed its
# answers through a pipe: name, password, password again.
name=demo
password=korvane
export KORVANE_DRIVE_C="$PWD/build/demo"
rm -f "$KORVANE_DRIVE_C/user.lis"
if ! made=$(printf '%s\n%s\n%s\n' "$name" "$password" "$password" | build/bin/userlist init 2>&1); then
    printf '%s\n' "$made" >&2
    exit 1
fi
echo "Demo user list: $KORVANE_DRIVE_C/user.lis"
echo "Log in as \"$name\" with the password \"$password\"."
exec build/bin/login "$@"
