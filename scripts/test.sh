#!/usr/bin/env bash
# Builds Korvane with its tests and benchmarks and runs every test.
# Usage: scripts/test.sh [build-dir] [extra cmake options]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# What the tests need besides the build: GoogleTest, Google Benchmark,
# libfaketime, a tmux and a GNU screen of their own, and strace (to see what
# login does first), useradd (passwd) for the users tests make.
scripts/need.sh libgtest-dev libgmock-dev libbenchmark-dev faketime tmux screen strace passwd
# A file server that stops answering: hold_fs, the tests' own FUSE file system.
scripts/need.sh libfuse3-dev fuse3
# And for Korvane in the system: a system bus of their own with logind's
# stand-in (consolelock --logind), systemd-analyze and man (the service
# unit), the Debian package's tools (file for cpack) and lintian, and unshare.
scripts/need.sh dbus-daemon python3-dbusmock systemd man-db dpkg-dev file lintian util-linux
# The saver's pixels in real terminals (xterm, kitty) under an X server of their own, with keys and
# photographs; cmatrix, which saver_bench measures the saver against.
scripts/need.sh xterm kitty xvfb xdotool imagemagick cmatrix
# Korvane on a real Debian machine under qemu and a bare Debian in a chroot
# (tests/system/): the machine's image made with mmdebstrap and mkfs.ext4.
scripts/need.sh qemu-system-x86 qemu-utils mmdebstrap e2fsprogs python3
build=${1:-build}
shift || true
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_TESTS=ON -DKORVANE_BENCH=ON "$@"
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
