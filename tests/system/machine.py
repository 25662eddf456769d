# A Debian machine under qemu for the system tests: boots a fresh copy of the
# cached image, drives root's shell on its serial line, types on its keyboard
# and photographs its screen through the QEMU monitor.
import base64
import itertools
import os
import re
import shutil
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

    def colours(self):
        """How many distinct colours it holds."""
        return len({self.pixels[i:i + 3] for i in range(0, len(self.pixels), 3)})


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
        for drive in self.drives:
            command += ["-drive", f"file={drive},format=raw,if=virtio"]
        command += self.network or ["-nic", "none"]
        self._qemu_log = open(os.path.join(self.work, self.name + "-qemu.log"), "wb")
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self._qemu_log,
                                        stderr=subprocess.STDOUT)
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
        if self.process is None:
            return
        if self.process.poll() is None:
            try:
                self.monitor("quit")
            except OSError:
                pass
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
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
        the last wait; drops what came before the match and returns the match."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                found = re.search(pattern, self._received, re.S)
                if found:
                    del self._received[:found.end()]
                    return found
                if self._received.endswith(b"\0EOF"):
                    raise machine_error(f"the serial line closed while waiting for {what}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise machine_error(f"no {what} after {timeout} s (serial log: {self.log_path})")
                self._lock.wait(min(left, 1.0))

    def _send(self, text):
        self._serial.sendall(text.encode())

    def wait_for_shell(self, timeout=600):
        """Waits for root's shell on the serial line by talking to it: a
        command whose answer cannot be its own echo."""
        deadline = time.monotonic() + timeout
        while True:
            self._send("echo KVREADY$((40+2))\n")
            try:
                self._wait_for(rb"KVREADY42\n", 5, "shell")
                break
            except machine_error:
                if time.monotonic() > deadline:
                    raise machine_error(f"no shell on the serial line after {timeout} s "
                                        f"(serial log: {self.log_path})")
                if self.process.poll() is not None:
                    raise machine_error("qemu ended while booting")
        # Quiet from now on: no echo, no prompt, no kernel messages.
        self.run("stty -echo; PS1=; PS2=; dmesg -n 1")

    def run(self, script, timeout=120):
        """Runs a shell script as root and returns (status, output: stdout and
        stderr together)."""
        n = next(self._numbers)
        encoded = base64.b64encode(script.encode()).decode()
        self._send(f"printf '\\036B{n}\\n'; echo {encoded} | base64 -d >/run/kv{n}.sh; "
                   f"bash /run/kv{n}.sh </dev/null 2>&1; printf '\\036E{n}:%d\\n' $?\n")
        self._wait_for(rb"\x1eB%d\n" % n, timeout, "start of a command")
        found = self._wait_for(rb"(.*?)\x1eE%d:(\d+)\n" % n, timeout, f"end of `{script}`")
        return int(found.group(2)), found.group(1).decode(errors="replace")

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

    def wakeup(self):
        self.monitor("system_wakeup")
