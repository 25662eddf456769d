#!/usr/bin/env bash
# From nothing: a bare Debian 12 (minbase and git, nothing else), a clone of
# the tree under test in it, then the README's first steps in a chroot:
# scripts/setup.sh installs what the build needs and scripts/demo.sh builds.
# The tree is kept in the cache like the machine's image (a hash of its
# recipe in its name), so are the packages setup.sh downloads.
# Usage: tests/system/bare_debian_test.sh   (as root; status 77: skipped)
set -euo pipefail
source_tree=$(cd "$(dirname "$0")/../.." && pwd)
skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "a chroot needs root"
command -v mmdebstrap >/dev/null || skip "no mmdebstrap (package mmdebstrap)"
command -v unshare >/dev/null || skip "no unshare (package util-linux)"

# 1. The bare tree, built once per recipe.
cache=${KORVANE_SYSTEM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvane/system}
mirror=${KORVANE_DEBIAN_MIRROR:-http://deb.debian.org/debian}
recipe="bookworm minbase git ca-certificates"
tree=$cache/bare-$(echo "$recipe" | sha256sum | cut -c1-16).tar
mkdir -p "$cache/bare-apt-archives"
exec 9>"$cache/bare.lock"
flock 9
if [ ! -f "$tree" ]; then
    echo "Building the bare Debian tree (minutes, once) ..."
    "$(dirname "$0")/without_inherited_fds.sh" mmdebstrap --variant=minbase --mode=unshare --include=git,ca-certificates \
        bookworm "${tree%.tar}.part.tar" "deb $mirror bookworm main"
    mv "${tree%.tar}.part.tar" "$tree"
fi
flock -u 9

# 2. A fresh root from it, with the committed tree under test cloned in.
work=$(mktemp -d /tmp/korvane-bare-XXXXXX)
trap 'rm -rf --one-file-system "$work"' EXIT
root=$work/root
mkdir "$root"
tar -C "$root" -xpf "$tree"
cp /etc/resolv.conf "$root/etc/resolv.conf"
git -C "$source_tree" bundle create "$root/tmp/korvane.bundle" HEAD 2>/dev/null

# 3. In the chroot, as a newcomer would: clone, set up, build the demo. Its
#    own mounts only; apt's downloads kept between runs. The demo's login
#    reads no terminal here (standard input is /dev/null) and ends: the
#    build is what counts.
log=$work/chroot.log
status=0
unshare --mount --propagation private --fork sh -c '
    root=$1
    mount --rbind /dev "$root/dev"
    mount -t proc proc "$root/proc"
    mount --bind "$2" "$root/var/cache/apt/archives"
    exec chroot "$root" /bin/bash -c "
        set -e
        cd /root && git -c advice.detachedHead=false clone -q /tmp/korvane.bundle korvane && cd korvane
        scripts/setup.sh
        scripts/demo.sh </dev/null"' sh "$root" "$cache/bare-apt-archives" >"$log" 2>&1 || status=$?
cat "$log"
if ! grep -q '^Built\.$' "$log"; then
    echo "FAILED: the demo's build in a bare Debian did not succeed (status $status)"
    exit 1
fi
if ! grep -q '^Demo user list: ' "$log"; then
    echo "FAILED: the demo made no user list"
    exit 1
fi
echo "PASSED: setup.sh and the demo's build on a bare Debian 12"
