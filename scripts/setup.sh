#!/usr/bin/env bash
# Installs what building and testing Korvane needs, when it is missing.
set -euo pipefail

packages=(g++ clang libclang-rt-14-dev cmake make pkg-config libncurses-dev zlib1g-dev faketime libgtest-dev libgmock-dev libbenchmark-dev tmux strace)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
