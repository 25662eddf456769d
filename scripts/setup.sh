#!/usr/bin/env bash
# Installs what building Korvane's programs needs, when it is missing: the
# compiler and CMake, pkg-config, and the headers of ncursesw (terminfo),
# libsystemd (sd-bus), zlib (kitty's images) and libseccomp (confinement).
# The tests' own needs come with scripts/test.sh, the fuzzers' with
# scripts/fuzz.sh, the package's with scripts/package.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/need.sh g++ cmake make pkg-config libncurses-dev libsystemd-dev zlib1g-dev libseccomp-dev
