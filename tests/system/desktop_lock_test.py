#!/usr/bin/env python3
# The console lock over an X desktop in the Debian machine: Xorg run by
# alice, without root, under systemd-logind, on a console of its own (tty7),
# locked through the service (logind's lock request) and by a plain
# korvane-consolelock run by root. The desktop is hidden, switching back to
# it is refused, no key typed at the lock reaches it (a program in the
# session records the keys it gets), and after the right password the
# desktop's console is back with the desktop drawn. Not the lock's text
# consoles, sleep and removal: console_lock_test.py.
import re
import shlex
import time

import locking
import scenario
from locking import LOCK_TIMEOUT, SERVICE

DESKTOP = 7
# The desktop's colour (the root window's, set by xsetroot): none of the
# console's colours, none of the saver's.
COLOUR = (0x30, 0x70, 0xb0)
KEYS = "/home/alice/keys.txt"
# alice's desktop: her root window in COLOUR, then the key recorder (xev on
# the root window: with no window manager and no other window every key
# goes there), line-buffered into KEYS.
SESSION_SCRIPT = f"""xsetroot -solid '#{COLOUR[0]:02x}{COLOUR[1]:02x}{COLOUR[2]:02x}'
exec stdbuf -oL xev -root -event keyboard >{KEYS}
"""
# Logged in on tty7, alice starts X there: the server as herself (no
# Xorg.wrap), on her own console, its devices handed over by logind.
PROFILE = f"""if [ "$(tty)" = /dev/tty{DESKTOP} ]; then
    exec xinit /bin/sh /home/alice/desktop.sh -- /usr/bin/Xorg :0 vt{DESKTOP} -keeptty -nolisten tcp -s 0 -dpms \\
        >/home/alice/xinit.log 2>&1
fi
"""
# The emulated display has no acceleration: none tried.
XORG_CONF = """Section "Device"
    Identifier "display"
    Driver "modesetting"
    Option "AccelMethod" "none"
EndSection
"""


def share_of(shown, colour):
    """The share of the photograph's pixels in colour."""
    wanted, pixels = bytes(colour), shown.pixels
    return sum(pixels[i:i + 3] == wanted for i in range(0, len(pixels), 3)) / (shown.width * shown.height)


class desktop_lock(scenario.booted, locking.lock_steps):

    @classmethod
    def boot(cls):
        locking.boot_with_package(cls)

    # -- the desktop -----------------------------------------------------------------

    def wait_for_desktop(self, name, timeout=LOCK_TIMEOUT):
        """Waits until the desktop fills the display; returns its photograph."""
        deadline = time.monotonic() + timeout
        while True:
            shown = self.photograph(name)
            if share_of(shown, COLOUR) > 0.95:
                return shown
            if time.monotonic() > deadline:
                self.fail(f"no desktop on the display after {timeout} s ({share_of(shown, COLOUR):.3f} of it "
                          f"in its colour; console {self.machine.foreground()} shown):\n" +
                          self.machine.run("tail -n 30 /home/alice/xinit.log /home/alice/.local/share/xorg/Xorg.0.log")[1])
            time.sleep(2)

    def keys_got(self):
        """The keys the desktop's recorder got, in order (their keysyms' names)."""
        return re.findall(r"^KeyPress event.*\n.*\n.*keysym 0x[0-9a-f]+, (\w+)\)",
                          self.machine.run(f"cat {KEYS}")[1], re.MULTILINE)

    def key_reaches_desktop(self, key, timeout=LOCK_TIMEOUT):
        """Types key until the recorder has it (the first may come before the
        recorder listens); returns the keys it got before."""
        before = self.keys_got()
        deadline = time.monotonic() + timeout
        while True:
            self.machine.sendkey(key)
            time.sleep(1)
            got = self.keys_got()
            if got[len(before):] and got[-1] == key:
                return before
            if time.monotonic() > deadline:
                self.fail(f"the key {key!r} did not reach the desktop in {timeout} s; it got {got}")

    def lock_over_desktop(self, start_lock, why, count, name, hint=False):
        """Locks with the desktop in front, tries what a person would to get
        at it, unlocks and looks at it again."""
        m = self.machine
        keys_before = self.keys_got()
        start_lock()
        console = self.wait_for_lock(why, count, shown=DESKTOP)
        # Hidden: the lock's prompt on the display, nothing of the desktop.
        shown = self.photograph(f"{name}_locked")
        self.assertLess(share_of(shown, COLOUR), 0.01, "the desktop shows through the lock")
        self.assertIn("Korvane Login V1.0", m.screen(console))
        if hint:
            m.wait_until(f"[ $(loginctl show-session {self.session(f'tty{DESKTOP}')} -p LockedHint --value) = yes ]",
                         LOCK_TIMEOUT, "LockedHint on the desktop's session")
        # Its console refused, by the keys a person would try.
        self.refuses_switching(console, ["ctrl-alt-f7", "alt-f7", "alt-left", "alt-right"])
        self.assertLess(share_of(self.photograph(f"{name}_still_locked"), COLOUR), 0.01,
                        "the desktop came back without a password")
        # The name and the passwords typed at the lock are keys too.
        self.unlock(console, wrong_first=True, shown=DESKTOP)
        # The desktop's console and the desktop drawn again, its keys its own
        # again: the first key typed now is the first it got since the lock.
        self.wait_for_desktop(f"{name}_unlocked")
        got_meanwhile = self.key_reaches_desktop("z")[len(keys_before):]
        self.assertEqual(got_meanwhile, [], "keys typed at the lock reached the desktop")
        if hint:
            self.assertEqual(self.locked_hint(f"tty{DESKTOP}"), "no")

    # -- the scenarios ----------------------------------------------------------------

    def test_1_the_package_installs(self):
        self.install(self.deb)

    def test_2_alice_starts_her_desktop_on_its_own_console(self):
        m = self.machine
        m.must(f"mkdir -p /etc/systemd/system/getty@tty{DESKTOP}.service.d /etc/X11/xorg.conf.d && "
               f"cp /etc/systemd/system/getty@tty1.service.d/autologin.conf /etc/systemd/system/getty@tty{DESKTOP}.service.d/ && "
               f"printf %s {shlex.quote(XORG_CONF)} >/etc/X11/xorg.conf.d/10-display.conf && "
               f"printf %s {shlex.quote(PROFILE)} >/home/alice/.bash_profile && "
               f"printf %s {shlex.quote(SESSION_SCRIPT)} >/home/alice/desktop.sh && "
               f"chown alice: /home/alice/.bash_profile /home/alice/desktop.sh && "
               f"systemctl daemon-reload && chvt {DESKTOP} && systemctl start getty@tty{DESKTOP}")
        self.wait_for_desktop("desktop")
        self.assertEqual(m.foreground(), DESKTOP)
        # Xorg runs as alice, in her session on tty7, which logind made active.
        self.assertEqual(m.must("ps -o user= -C Xorg").split(), ["alice"])
        session = self.session(f"tty{DESKTOP}")
        self.assertEqual(m.must(f"loginctl show-session {session} -p Active --value").strip(), "yes")
        self.key_reaches_desktop("a")

    def test_3_the_service_locks_the_desktop(self):
        locks = len(self.machine.journal("(session lock)"))
        self.lock_over_desktop(lambda: self.machine.must("loginctl lock-sessions"),
                               "session lock", locks + 1, "desktop_service")

    def test_4_a_plain_consolelock_locks_the_desktop(self):
        m = self.machine
        # One consolelock at a time: the service steps aside meanwhile.
        m.must(f"systemctl stop {SERVICE}")
        self.assertEqual(self.locked_hint(f"tty{DESKTOP}"), "no")
        locks = len(m.journal("(started)"))
        self.lock_over_desktop(
            lambda: m.must("setsid -f korvane-consolelock </dev/null >/run/plain-lock.log 2>&1"),
            "started", locks + 1, "desktop_plain", hint=True)
        m.wait_until("! pgrep -x korvane-console", LOCK_TIMEOUT, "the plain lock ended")
        m.must(f"systemctl start {SERVICE}")
        self.wait_for_inhibitor("the service back")


if __name__ == "__main__":
    scenario.main(desktop_lock)
