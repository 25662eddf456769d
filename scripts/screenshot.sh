#!/usr/bin/env bash
# Photographs the screen saver in a real xterm (80x24) under Xvfb, on a demo
# list of its own, for the README. Usage: scripts/screenshot.sh [seconds of
# saver before the picture, default 20] [picture, default docs/saver-xterm.png]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/need.sh xvfb xterm imagemagick fonts-dejavu-core
options=()
[ -f build/CMakeCache.txt ] || options=(-DKORVANE_TESTS=OFF -DKORVANE_BENCH=OFF)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
cmake --build build -j"$(nproc)" --target login userlist >/dev/null
seconds=${1:-20}
picture=${2:-docs/saver-xterm.png}
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
# A free display: Xvfb names the one it took.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 800x480x24 -nolisten tcp >/dev/null 2>&1 &
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$work/display")"
export KORVANE_DRIVE_C="$work"
printf 'demo\nkorvane\nkorvane\n' | build/bin/userlist init >/dev/null 2>&1
LANG=C.UTF-8 xterm -geometry 80x24+0+0 -fa 'DejaVu Sans Mono' -fs 12 -b 0 -bw 0 -bg black \
    -e env TERM=xterm-256color KORVANE_ADAPTER=vga "$PWD/build/bin/login" x 2>/dev/null &
sleep "$seconds"
import -window root "$picture"
echo "Wrote $picture"
