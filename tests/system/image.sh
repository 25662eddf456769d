#!/usr/bin/env bash
# Builds the Debian 12 machine the system tests boot, or finds it built,
# and prints the folder that holds root.ext4, vmlinuz and initrd.img.
# Both stages are kept in the cache, each named by a hash of its recipe: the
# packages (a tarball by mmdebstrap, the slow part) and this whole script
# (the machine made from it). A changed recipe makes a new one; an unchanged
# one is built once.
# Usage: tests/system/image.sh   (as root: the tree keeps its owners)
set -euo pipefail
packages=(
    systemd-sysv dbus udev kbd libpam-systemd linux-image-amd64
    procps iproute2 kmod
    nfs-kernel-server nfs-common
    xserver-xorg-core xserver-xorg-input-libinput xinit x11-utils x11-xserver-utils
    libstdc++6 libncursesw6 libtinfo6 libsystemd0 zlib1g libseccomp2
)
mirror=${KORVANE_DEBIAN_MIRROR:-http://deb.debian.org/debian}
cache=${KORVANE_SYSTEM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvane/system}
base=$cache/base-$(echo "bookworm minbase ${packages[*]}" | sha256sum | cut -c1-16).tar
image=$cache/image-$(sha256sum "$0" | cut -c1-16)
mkdir -p "$cache"
# One build at a time; a second caller waits for the first one's machine.
exec 9>"$cache/image.lock"
flock 9
if [ -f "$image/done" ]; then
    echo "$image"
    exit 0
fi
work=$(mktemp -d "$cache/build-XXXXXX")
trap 'rm -rf --one-file-system "$work"' EXIT

# 1. The packages: minbase, systemd with logind, the kernel, what the
#    scenarios use, and every library the package needs (it is installed
#    offline).
if [ ! -f "$base" ]; then
    "$(dirname "$0")/without_inherited_fds.sh" mmdebstrap --variant=minbase --mode=unshare --include="$(IFS=,; echo "${packages[*]}")" \
        bookworm "$work/base.tar" "deb $mirror bookworm main" >&2
    mv "$work/base.tar" "$base"
fi
root=$work/root
mkdir "$root"
tar -C "$root" -xpf "$base"

# 2. The machine's people and terminals: "alice" logged in on tty1 (logind
#    then has a session on seat0), and a root shell on the serial line
#    without a login, so that logind sees no session there and the machine
#    can fall idle while the test types.
echo korvane-vm >"$root/etc/hostname"
printf '127.0.0.1 localhost\n127.0.1.1 korvane-vm\n' >"$root/etc/hosts"
chroot "$root" useradd --create-home --shell /bin/bash alice
mkdir -p "$root/etc/systemd/system/getty@tty1.service.d" "$root/etc/systemd/system/serial-getty@ttyS0.service.d"
cat >"$root/etc/systemd/system/getty@tty1.service.d/autologin.conf" <<'UNIT'
[Service]
ExecStart=
ExecStart=-/sbin/agetty --autologin alice --noclear %I $TERM
UNIT
cat >"$root/etc/systemd/system/serial-getty@ttyS0.service.d/shell.conf" <<'UNIT'
[Service]
ExecStart=
ExecStart=-/sbin/agetty --skip-login --login-program /bin/bash --login-options -l --noclear --keep-baud 115200 %I dumb
UNIT
ln -sf /lib/systemd/system/serial-getty@.service \
    "$root/etc/systemd/system/getty.target.wants/serial-getty@ttyS0.service"
# Nothing that starts by itself and slows the boot: timers, the NFS server
# (the NFS scenario starts it).
chroot "$root" systemctl mask apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer \
    e2scrub_reap.service fstrim.timer >&2
chroot "$root" systemctl disable nfs-server.service rpcbind.service rpcbind.socket >&2
# The journal in memory, every line of it.
mkdir -p "$root/etc/systemd/journald.conf.d"
printf '[Journal]\nStorage=volatile\nRateLimitBurst=0\n' >"$root/etc/systemd/journald.conf.d/korvane.conf"

# 3. The kernel and its initrd beside the disk, the disk an ext4 image of
#    the tree with room to install into.
mkdir "$work/image"
cp "$(ls "$root"/boot/vmlinuz-* | tail -n1)" "$work/image/vmlinuz"
cp "$(ls "$root"/boot/initrd.img-* | tail -n1)" "$work/image/initrd.img"
size_mb=$(( $(du -sm "$root" | cut -f1) + 800 ))
mkfs.ext4 -q -L korvane-root -d "$root" "$work/image/root.ext4" "${size_mb}M" >&2
touch "$work/image/done"
rm -rf "$image"
mv "$work/image" "$image"
# Older recipes' machines and packages go, but for the last few (other
# branches may still use them).
ls -dt "$cache"/image-*/ | tail -n +4 | xargs -r rm -rf --one-file-system
ls -t "$cache"/base-*.tar | tail -n +3 | xargs -r rm -f
echo "$image"
