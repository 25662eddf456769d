#!/usr/bin/env bash
# Installs what building Korvane's programs needs, when it is missing. The
# tests' own needs come with scripts/test.sh, the fuzzers' with scripts/fuzz.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/need.sh g++ cmake make pkg-config libncurses-dev libsystemd-dev libseccomp-dev
