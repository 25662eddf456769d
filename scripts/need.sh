#!/usr/bin/env bash
# Installs the Debian packages named on the command line that are missing,
# with apt-get (through sudo when not root). Usage: scripts/need.sh PACKAGE...
set -euo pipefail
missing=()
for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
        echo "Missing: ${missing[*]}. Install them as root: apt-get install ${missing[*]}" >&2
        exit 1
    fi
    sudo="sudo"
fi
# One apt-get at a time on a machine where several builds may run.
lock=()
command -v flock >/dev/null && lock=(flock /tmp/korvane-apt.lock)
echo "Installing ${missing[*]} ..."
$sudo "${lock[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive $sudo "${lock[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
