# A Debian machine under qemu for the system tests: boots a fresh copy of the
# cached image, drives root's shell on its serial line, types on its keyboard
# and photographs its screen through the QEMU monitor.
import base64
import ctypes
import itertools
import os
import re
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time
import zlib


class machine_error(Exception):
    """The machine did not do what the test waited for."""


class cannot_start(Exception):
    """qemu cannot run here: the system tests are skipped, with this reason."""


# What `sendkey` calls the keys of a US keyboard, for typing text.
_key_names = {" ": "spc", "\n": "ret", "-": "minus", "=": "equal", ".": "dot", ",": "comma",
              "/": "slash", ";": "semicolon", "'": "apostrophe", "[": "bracket_left",
              "]": "bracket_right", "\\": "backslash", "`": "grave_accent"}
_shifted = {"!": "1", "@": "2", "#": "3", "$": "4", "%": "5", "^": "6", "&": "7", "*": "8",
            "(": "9", ")": "0", "_": "minus", "+": "equal", ":": "semicolon", '"': "apostrophe",
            "<": "comma", ">": "dot", "?": "slash", "{": "bracket_left", "}": "bracket_right",
            "|": "backslash", "~": "grave_accent"}


def key_for(character):
    """The `sendkey` name of one character typed on a US keyboard."""
    if character.isascii() and (character.islower() or character.isdigit()):
        return character
    if character.isascii() and character.isupper():
        return "shift-" + character.lower()
    if character in _key_names:
        return _key_names[character]
    if character in _shifted:
        return "shift-" + _key_names.get(_shifted[character], _shifted[character])
    raise ValueError(f"no key types {character!r}")


class photo:
    """A photograph of the display: its size and its RGB pixels."""

    def __init__(self, width, height, pixels):
        self.width, self.height, self.pixels = width, height, pixels

    def differing_share(self, other):
        """The share of pixels that differ from other's (1.0 for another size)."""
        if (self.width, self.height) != (other.width, other.height):
            return 1.0
        a, b = self.pixels, other.pixels
        differ = sum(a[i:i + 3] != b[i:i + 3] for i in range(0, len(a), 3))
        return differ / (self.width * self.height)


def ppm_to_png(ppm, png_path):
    """Writes a binary PPM (what `screendump` makes) as a PNG; returns the photo."""
    fields = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", ppm)
    if fields is None:
        raise machine_error("screendump made no PPM")
    width, height = int(fields.group(1)), int(fields.group(2))
    pixels = ppm[fields.end():fields.end() + width * height * 3]
    rows = b"".join(b"\0" + pixels[y * width * 3:(y + 1) * width * 3] for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    with open(png_path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                  chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))
    return photo(width, height, pixels)


def data_drive(folder, path):
    """An ext4 image holding the files of folder, to give the machine as a drive."""
    size_mb = 16 + sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder)) // 2 ** 20 * 2
    subprocess.run(["mkfs.ext4", "-q", "-d", folder, path, f"{size_mb}M"], check=True)
    return path


def private_network(port, listen, number):
    """qemu's options for a machine on a private network of two: one listens
    on a local port, the other connects to it; number makes the MAC address."""
    end = f"listen=127.0.0.1:{port}" if listen else f"connect=127.0.0.1:{port}"
    return ["-netdev", f"socket,id=lan,{end}", "-device", f"virtio-net-pci,netdev=lan,mac=52:54:00:4b:00:{number:02x}"]


def free_port():
    """A local TCP port nobody listens on at the moment."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _die_with_parent():
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class machine:
    """One booted machine. Every wait is a wait for the thing itself, with a
    deadline generous enough for software emulation on a busy machine."""

    def __init__(self, image, work, name="vm", drives=(), network=(), memory_mb=1024):
        self.image, self.work, self.name = image, work, name
        self.drives, self.network, self.memory_mb = list(drives), list(network), memory_mb
        self.process = None
        self._serial = self._monitor = None
        self._received = bytearray()
        self._lock = threading.Condition()
        self._numbers = itertools.count(1)
        self.log_path = os.path.join(work, name + "-serial.log")

    # -- starting and stopping -------------------------------------------------

    def start(self):
        qemu = shutil.which("qemu-system-x86_64")
        if qemu is None:
            raise cannot_start("no qemu-system-x86_64 (package qemu-system-x86)")
        if shutil.which("qemu-img") is None:
            raise cannot_start("no qemu-img (package qemu-utils)")
        disk = os.path.join(self.work, self.name + "-root.qcow2")
        subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-F", "raw", "-b",
                        os.path.join(self.image, "root.ext4"), disk], check=True)
        serial_path = os.path.join(self.work, self.name + "-serial.sock")
        monitor_path = os.path.join(self.work, self.name + "-monitor.sock")
        command = [qemu, "-accel", "tcg", "-m", str(self.memory_mb), "-smp", "1",
                   "-name", self.name, "-display", "none", "-vga", "std",
                   "-kernel", os.path.join(self.image, "vmlinuz"),
                   "-initrd", os.path.join(self.image, "initrd.img"),
                   "-append", "root=/dev/vda rw console=ttyS0,115200 console=tty0 quiet loglevel=3 "
                              "video=1280x800 mem_sleep_default=deep",
                   "-drive", f"file={disk},format=qcow2,if=virtio",
                   "-chardev", f"socket,id=serial0,path={serial_path},server=on,wait=off",
                   "-serial", "chardev:serial0",
                   "-monitor", f"unix:{monitor_path},server=on,wait=off",
                   "-global", "PIIX4_PM.disable_s3=0", "-no-reboot"]
        for drive in self.drives:  # data for the machine, read-only: several may share one
            command += ["-drive", f"file={drive},format=raw,if=virtio,readonly=on"]
        command += self.network or ["-nic", "none"]
        self._qemu_log = open(os.path.join(self.work, self.name + "-qemu.log"), "wb")
        # qemu ends with the test, however the test ends.
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self._qemu_log,
                                        stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
        self._monitor = self._connect(monitor_path)
        self._read_monitor_prompt()
        self._serial = self._connect(serial_path)
        threading.Thread(target=self._read_serial, daemon=True).start()

    def _connect(self, path):
        deadline = time.monotonic() + 60
        while True:
            if self.process.poll() is not None:
                self._qemu_log.flush()
                with open(self._qemu_log.name, errors="replace") as log:
                    raise cannot_start("qemu ended at start: " + log.read().strip())
            try:
                s = socket.socket(socket.AF_UNIX)
                s.connect(path)
                return s
            except OSError:
                s.close()
                if time.monotonic() > deadline:
                    raise cannot_start(f"qemu never opened {path}")
                time.sleep(0.1)

    def stop(self):
        """Ends qemu (the machine's disk is a throw-away copy)."""
        if self.process is None:
            return
        if self.process.poll() is None:
            try:
                self._monitor.sendall(b"quit\n")
                self.process.wait(30)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
        for s in (self._serial, self._monitor):
            if s is not None:
                s.close()
        self._qemu_log.close()
        self.process = None

    # -- the serial line: root's shell -----------------------------------------

    def _read_serial(self):
        with open(self.log_path, "ab") as log:
            while True:
                try:
                    data = self._serial.recv(65536)
                except OSError:
                    data = b""
                log.write(data)
                log.flush()
                with self._lock:
                    if not data:
                        self._received += b"\0EOF"
                        self._lock.notify_all()
                        return
                    self._received += data.replace(b"\r", b"")
                    self._lock.notify_all()

    def _wait_for(self, pattern, timeout, what):
        """Waits for pattern (bytes regex) in what the serial line sent since
        the last wait; drops what came before the match and returns the
        match's groups and what came before it."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                found = re.search(pattern, self._received)
                if found:
                    groups, before = found.groups(), bytes(self._received[:found.start()])
                    del self._received[:found.end()]
                    return groups, before
                if self._received.endswith(b"\0EOF"):
                    raise machine_error(f"the serial line closed while waiting for {what}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise machine_error(f"no {what} after {timeout} s (see {os.path.basename(self.log_path)})")
                self._lock.wait(min(left, 1.0))

    def _send(self, text):
        self._serial.sendall(text.encode())

    def wait_for_shell(self, timeout=600):
        """Waits for root's shell on the serial line (boot)."""
        self.sync(timeout, "boot")
        # Quiet from now on: no echo, no prompt, no kernel messages.
        self._send("stty -echo; PS1=; PS2=\n")
        self.run("dmesg -n 1")

    def sync(self, timeout, what):
        """Waits for root's shell by talking to it: commands whose answers
        cannot be their own echo, each one new, until one is answered.
        Also after waking, when the serial line may have lost what was typed."""
        deadline = time.monotonic() + timeout
        while True:
            n = next(self._numbers)
            self._send(f"\necho KVSYNC$(({n}+1))_\n")
            try:
                self._wait_for(rb"KVSYNC%d_\n" % (n + 1), 5, "shell")
                return
            except machine_error:
                if time.monotonic() > deadline:
                    raise machine_error(f"no shell on the serial line {timeout} s after {what} "
                                        f"(see {os.path.basename(self.log_path)})")
                if self.process.poll() is not None:
                    raise machine_error(f"qemu ended after {what}")

    def run(self, script, timeout=120):
        """Runs a shell script as root and returns (status, output: stdout and
        stderr together)."""
        n = next(self._numbers)
        encoded = base64.b64encode(script.encode()).decode()
        self._send(f"printf '\\036B{n}\\n'; echo {encoded} | base64 -d >/run/kv{n}.sh; "
                   f"bash /run/kv{n}.sh </dev/null 2>&1; printf '\\036E{n}:%d\\n' $?\n")
        self._wait_for(rb"\x1eB%d\n" % n, timeout, "start of a command")
        (status,), output = self._wait_for(rb"\x1eE%d:(\d+)\n" % n, timeout, f"end of `{script}`")
        return int(status), output.decode(errors="replace")

    def must(self, script, timeout=120):
        """Runs a script that must succeed; returns its output."""
        status, output = self.run(script, timeout)
        if status != 0:
            raise machine_error(f"`{script}` ended with status {status}:\n{output}")
        return output

    def wait_until(self, script, timeout, what, pause=1.0):
        """Runs script until it succeeds; returns its output."""
        deadline = time.monotonic() + timeout
        while True:
            status, output = self.run(script)
            if status == 0:
                return output
            if time.monotonic() > deadline:
                raise machine_error(f"{what}: not so after {timeout} s; last answer of `{script}`:\n{output}")
            time.sleep(pause)

    def hold_file(self, guest_path, host_path):
        """Copies a file out of the machine into host_path."""
        output = self.must(f"base64 -w0 {guest_path}")
        with open(host_path, "wb") as out:
            out.write(base64.b64decode(output.strip()))
        return host_path

    # -- the monitor: keyboard, screen, sleep --------------------------------------

    def _read_monitor_prompt(self):
        answer = b""
        self._monitor.settimeout(60)
        while not answer.endswith(b"(qemu) "):
            data = self._monitor.recv(4096)
            if not data:
                raise machine_error("the QEMU monitor closed")
            answer += data
        return answer

    def monitor(self, command):
        """Runs a QEMU monitor command and returns its answer."""
        self._monitor.sendall(command.encode() + b"\n")
        answer = self._read_monitor_prompt().decode(errors="replace")
        # The monitor echoes the command (with line editing); its answer follows.
        return answer.split("\n", 1)[1].rsplit("(qemu) ", 1)[0] if "\n" in answer else ""

    def sendkey(self, key):
        self.monitor("sendkey " + key)
        time.sleep(0.05)

    def type(self, text):
        """Types text on the machine's keyboard; "\\n" is Enter."""
        for character in text:
            self.sendkey(key_for(character))

    def screendump(self, png_path):
        """Photographs the machine's display into a PNG; returns the photo."""
        ppm_path = png_path + ".ppm"
        self.monitor("screendump " + ppm_path)
        with open(ppm_path, "rb") as ppm:
            data = ppm.read()
        os.unlink(ppm_path)
        return ppm_to_png(data, png_path)

    def status(self):
        """What `info status` says: running, or paused (suspended)."""
        return self.monitor("info status").strip()

    def wakeup(self, timeout=600):
        """Wakes the machine from sleep and waits for its shell."""
        self.monitor("system_wakeup")
        self.sync(timeout, "waking")

    # -- what the machine shows --------------------------------------------------------

    def journal(self, text):
        """The lines of this boot's journal that hold text, with their
        monotonic times ("[  123.456789] host program[pid]: message")."""
        return self.run(f"journalctl -b --no-pager -o short-monotonic | grep -F -- {shlex.quote(text)}")[1].splitlines()

    def wait_for_journal(self, text, count, what, timeout=180):
        """Waits until the journal holds text count times; returns those lines."""
        deadline = time.monotonic() + timeout
        while True:
            lines = self.journal(text)
            if len(lines) >= count:
                return lines
            if time.monotonic() > deadline:
                raise machine_error(f"{what}: the journal has {len(lines)} of {count} lines with {text!r} "
                                    f"after {timeout} s:\n" + self.run("journalctl -b --no-pager | tail -n 40")[1])
            time.sleep(2)

    def foreground(self):
        """The number of the virtual console on the screen."""
        return int(self.must("fgconsole").strip())

    def screen(self, console):
        """The text of virtual console N, one line a row (from /dev/vcsN)."""
        return self.must(f"cols=$(od -An -tu1 -N2 /dev/vcsa{console} | awk '{{print $2}}'); "
                         f"fold -w \"$cols\" /dev/vcs{console} | sed 's/ *$//'")

    def wait_for_prompt(self, console, prompt, timeout=180):
        """Waits until the last line written on the console is prompt. At a
        login: prompt a cursor key (ignored there) first ends a screen saver."""
        deadline = time.monotonic() + timeout
        while True:
            lines = [line for line in self.screen(console).splitlines() if line.strip()]
            last = lines[-1] if lines else ""
            if last.rstrip() == prompt:
                time.sleep(0.5)  # keys typed before the prompt reads are dropped
                return
            if time.monotonic() > deadline:
                raise machine_error(f"no {prompt!r} on tty{console} after {timeout} s:\n" + self.screen(console))
            if prompt == "login:" and last and "login" not in last.lower():
                self.sendkey("up")
            time.sleep(1)
