#!/usr/bin/env python3
# The console lock on a real Debian 12 machine under qemu, with the real
# systemd-logind: the package installed as the README says, the service
# locking at logind's request, before sleep and when idle, unlocked by keys
# typed on the machine's keyboard, its saver's pixels and their blank, a
# killed lock taken over, and removed and purged. One boot, the scenarios in
# the order a person would meet them; each is checked inside (journal,
# loginctl, fgconsole, /dev/vcsN) and outside (photographs, keys). Not a
# desktop on a console: desktop_lock_test.py.
import os
import random
import re
import struct
import time
import zlib

import locking
import scenario
from locking import LOCK_TIMEOUT, NAME, PASSWORD, SERVICE

# The saver's own pixels: on a console of its own (beyond the consoles
# logind starts gettys on), its snapshot in a folder root owns.
SAVER_CONSOLE = 8
SNAPSHOT = "/root/korvane-saver/snapshot.png"
# The deaths at random moments (test_5h): how many in all, half with the
# service and half with a plain lock; how soon the prompt is back after
# each: within 3 s is the goal, counted and said; the test fails past 10 s
# (an emulated machine on a busy host: a service's lock measured 1.9 to
# 2.7 s quiet, up to 4.7 s beside a full build).
DEATHS = 30
PROMPT_BACK_MS = 3000
PROMPT_BACK_BOUND_MS = 10000
# Who may die: the lock, its login (the monitor and its dialogue), and the
# plain lock's watcher; how (lock_deaths.sh, die).
ROLES = {"service": ("lock", "monitor", "dialogue"), "plain": ("lock", "watcher", "monitor", "dialogue")}
# A plain lock is not killed by the out-of-memory killer here: systemd
# answers such a kill by stopping the whole unit the plain lock was started
# in (OOMPolicy=stop, the default for a session's scope too), with a SIGTERM
# that ends the lock. A known fault, open: the plain lock needs a unit of
# its own that continues. The service's unit continues (OOMPolicy=continue).
KINDS = {"service": ("kill", "crash", "oom"), "plain": ("kill", "crash")}
# The adapter's sixteen colours (graphics/canvas.h), as the framebuffer shows them.
PALETTE = {(0x00, 0x00, 0x00), (0x00, 0x00, 0xaa), (0x00, 0xaa, 0x00), (0x00, 0xaa, 0xaa),
           (0xaa, 0x00, 0x00), (0xaa, 0x00, 0xaa), (0xaa, 0x55, 0x00), (0xaa, 0xaa, 0xaa),
           (0x55, 0x55, 0x55), (0x55, 0x55, 0xff), (0x55, 0xff, 0x55), (0x55, 0xff, 0xff),
           (0xff, 0x55, 0x55), (0xff, 0x55, 0xff), (0xff, 0xff, 0x55), (0xff, 0xff, 0xff)}


def read_snapshot(path):
    """The saver's snapshot (an 8-bit indexed PNG, rows unfiltered):
    (width, height, rows of RGB triples)."""
    with open(path, "rb") as png:
        data = png.read()
    at, width, height, palette, packed = 8, 0, 0, [], b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height = struct.unpack(">II", body[:8])
        elif kind == b"PLTE":
            palette = [tuple(body[i:i + 3]) for i in range(0, length, 3)]
        elif kind == b"IDAT":
            packed += body
        at += 12 + length
    raw = zlib.decompress(packed)
    rows = []
    for y in range(height):
        row = raw[y * (width + 1):(y + 1) * (width + 1)]
        assert row[0] == 0, "a filtered row in the snapshot"
        rows.append([palette[index] for index in row[1:]])
    return width, height, rows


class console_lock(scenario.booted, locking.lock_steps):

    @classmethod
    def boot(cls):
        locking.boot_with_package(cls)

    def service_processes(self):
        return self.machine.run("pgrep -a -f 'korvane-(consolelock|login)'")[1].strip()

    # -- the scenarios ----------------------------------------------------------------

    def test_1_the_package_installs_and_the_service_holds_its_inhibitor(self):
        m = self.machine
        self.install(self.deb)
        self.assertEqual(m.must(f"systemctl is-active {SERVICE}").strip(), "active")
        self.assertEqual(self.machine.foreground(), 1)
        self.assertEqual(self.locked_hint(), "no")

    def test_2_lock_sessions_locks_and_typed_passwords_unlock(self):
        before = self.photograph("before_lock")
        self.assertEqual((before.width, before.height), (1280, 800), "no 1280x800 framebuffer console")
        self.machine.must("loginctl lock-sessions")
        console = self.wait_for_lock("session lock", 1)
        self.assertEqual(self.locked_hint(), "yes")
        self.assertIn("Korvane Login V1.0", self.machine.screen(console))
        self.assertIn(f"CONSOLES LOCKED ON ", self.machine.journal("(session lock)")[0])
        # Seen from outside: the prompt is on the display (kept in the build
        # folder for a person to look at).
        prompt = self.photograph("lock_prompt")
        self.assertGreater(prompt.differing_share(before), 0.001, "the display did not change")
        # Switching is locked: Alt+F1 on the keyboard leaves the lock shown.
        self.refuses_switching(console, ["alt-f1"])

        self.unlock(console, wrong_first=True)
        self.assertEqual(self.locked_hint(), "no")
        # The display is tty1's again, as it was (the cursor may blink).
        after = self.photograph("after_unlock")
        self.assertLess(after.differing_share(before), 0.001, "tty1 not shown as before the lock")
        self.wait_for_inhibitor("the inhibitor held again after the unlock")

    def test_3_suspend_locks_first_and_wakes_locked(self):
        m = self.machine
        m.must("systemctl suspend")
        deadline = time.monotonic() + LOCK_TIMEOUT
        while "suspended" not in m.status():
            if time.monotonic() > deadline:
                self.fail(f"the machine did not sleep: {m.status()}\n" +
                          m.run("journalctl -b --no-pager | tail -n 30")[1])
            time.sleep(1)
        m.wakeup()
        console = self.wait_for_lock("sleep", 1)
        self.photograph("after_wakeup")
        lock, entry = self.machine.journal("(sleep)"), self.machine.journal("PM: suspend entry")
        self.assertEqual(len(entry), 1, "the kernel did not say 'PM: suspend entry' once")
        times = [float(re.search(r"\[\s*([\d.]+)\]", line).group(1)) for line in (lock[0], entry[0])]
        self.assertLess(times[0], times[1], f"the machine slept before the lock:\n{lock[0]}\n{entry[0]}")
        self.assertEqual(self.locked_hint(), "yes")
        self.unlock(console, wrong_first=False)
        self.wait_for_inhibitor("the inhibitor held again after waking and the unlock")

    def test_4_a_restarted_logind_is_still_followed(self):
        m = self.machine
        locks = len(m.journal("(session lock)"))
        m.must("systemctl restart systemd-logind")
        m.wait_until(f"systemctl is-active {SERVICE}", LOCK_TIMEOUT, "the service running after logind's restart")
        self.wait_for_inhibitor("the inhibitor held after logind's restart")
        self.assertEqual(len(m.journal("(session lock)")), locks, "logind's restart alone locked")
        m.must("loginctl lock-sessions")
        console = self.wait_for_lock("session lock", locks + 1)
        self.assertEqual(self.locked_hint(), "yes")
        self.unlock(console, wrong_first=False)

    def test_5_idle_action_lock_locks_when_idle(self):
        # Nothing else asks for a lock here: a restart alone does not
        # (above), and nothing touches tty1, alice's session, meanwhile.
        m = self.machine
        locks = len(self.machine.journal("(session lock)"))
        m.must("mkdir -p /etc/systemd/logind.conf.d && "
               "printf '[Login]\\nIdleAction=lock\\nIdleActionSec=20s\\n' >/etc/systemd/logind.conf.d/idle.conf && "
               "systemctl restart systemd-logind")
        console = self.wait_for_lock("session lock", locks + 1)
        self.assertTrue(m.journal("System idle."), "the lock did not come from logind's idle action")
        self.unlock(console, wrong_first=False)
        m.must("rm /etc/systemd/logind.conf.d/idle.conf && systemctl restart systemd-logind")
        self.wait_for_inhibitor("the inhibitor held after logind's restart")

    def photograph_saver(self, console, pid, snapshot, name):
        """Photographs the saver of login pid on console, held still, then
        ends it with a key (docs/saver-pixels.md); returns the photograph,
        the snapshot copied out and the photograph after the key."""
        m = self.machine
        m.wait_until(f"[ \"$(kbdinfo -C /dev/tty{console} getmode)\" = graphics ]", LOCK_TIMEOUT,
                     "the saver's console in graphics mode")
        time.sleep(6)  # the trail fills in about 5 s
        # Held still while photographed, login and its dialogue (its child,
        # which draws); the key typed meanwhile ends the saver after the
        # frame under way (the snapshot's frame).
        dialogue = m.must(f"pgrep -o -P {pid} -x korvane-login").strip()
        m.must(f"kill -STOP {pid} {dialogue}")
        shown = self.photograph(name)
        m.sendkey("x")
        # The key in the console's input queue before login goes on
        # (FIONREAD), so that it ends the saver at the next frame: on a
        # slow machine the keyboard's interrupt can come much later.
        m.wait_until(f"perl -e 'open(my $t, \"<\", \"/dev/tty{console}\") or exit 1; my $n = pack(\"L\", 0); "
                     f"ioctl($t, 0x541B, $n) or exit 1; exit(unpack(\"L\", $n) > 0 ? 0 : 1)'",
                     LOCK_TIMEOUT, "the key waiting for the held login", pause=0.2)
        m.must(f"kill -CONT {pid} {dialogue}")
        m.wait_until(f"[ \"$(kbdinfo -C /dev/tty{console} getmode)\" = text ]", LOCK_TIMEOUT,
                     "text mode back after the key")
        m.wait_for_prompt(console, "login:")
        lines = [line for line in m.screen(console).splitlines() if line.strip()]
        self.assertEqual(lines, ["login:"], "not the prompt alone on a blank screen")
        self.assertEqual(m.foreground(), console)
        m.wait_until(f"[ -s {snapshot} ]", LOCK_TIMEOUT, "the saver's snapshot")
        snapshot_path = m.hold_file(snapshot, f"{self.out}/{name}_snapshot.png")
        return shown, snapshot_path, self.photograph(f"{name}_ended")

    def assert_saver_pixels(self, shown, snapshot_path, after):
        """The photograph is the snapshot scaled onto the screen, nearest
        pixel, in the palette's colours, but for the frames drawn since; the
        one after the key shows the console's text, not the picture."""
        width, height, drawn = read_snapshot(snapshot_path)
        self.assertEqual((width, height), (640, 480))
        self.assertEqual((shown.width, shown.height), (1280, 800))
        lit = same = off_palette = left_lit = 0
        for y in range(shown.height):
            row = drawn[y * height // shown.height]
            for x in range(shown.width):
                at = (y * shown.width + x) * 3
                seen = tuple(shown.pixels[at:at + 3])
                meant = row[x * width // shown.width]
                off_palette += seen not in PALETTE
                if meant != (0, 0, 0):
                    left_lit += after.pixels[at:at + 3] != b"\0\0\0"
                if seen == (0, 0, 0) and meant == (0, 0, 0):
                    continue
                lit += 1
                same += seen == meant
        print(f"\nsaver on the framebuffer: {same} of {lit} lit pixels agree ({100 * same / lit:.1f} %), "
              f"{off_palette} off the palette, {left_lit} left lit after the key", flush=True)
        self.assertEqual(off_palette, 0, "photographed pixels in no colour of the palette")
        self.assertGreater(lit, 10000, "hardly a picture")
        self.assertGreaterEqual(same / lit, 0.95, f"{same} of {lit} lit pixels agree")
        self.assertLess(left_lit, 0.05 * lit, "the picture stays on the screen after the key")

    def service_environment(self, settings):
        """Restarts the service with these environment settings for its
        logins (a drop-in; none for an empty text)."""
        m = self.machine
        folder = f"/etc/systemd/system/{SERVICE}.service.d"
        if settings:
            m.must(f"mkdir -p {folder} && printf '[Service]\\n%s\\n' 'Environment={settings}' >{folder}/test.conf")
        else:
            m.must(f"rm -f {folder}/test.conf")
        m.must(f"systemctl daemon-reload && systemctl restart {SERVICE}")
        self.wait_for_inhibitor("the service restarted")

    def lock_through_service(self):
        """Locks through logind's request; returns the lock's console."""
        locks = len(self.machine.journal("(session lock)"))
        self.machine.must("loginctl lock-sessions")
        return self.wait_for_lock("session lock", locks + 1)

    def test_5a_the_saver_shows_its_own_pixels_on_the_framebuffer_console(self):
        # The saver started at once by root (who may open /dev/fb0) on a free
        # console, shown; its snapshot written when it ends (docs/saver-pixels.md).
        m, n = self.machine, SAVER_CONSOLE
        m.must(f"rm -rf {SNAPSHOT.rsplit('/', 1)[0]} && mkdir -m 700 {SNAPSHOT.rsplit('/', 1)[0]}")
        m.must(f"openvt -c {n} -f -s -- sh -c 'echo $$ >/run/korvane-saver.pid; "
               f"exec env TERM=linux KORVANE_SNAPSHOT={SNAPSHOT} KORVANE_DRIVE_C=/var/lib/korvane korvane-login x'")
        pid = m.must("cat /run/korvane-saver.pid").strip()
        try:
            self.assertEqual(m.foreground(), n)
            photos = self.photograph_saver(n, pid, SNAPSHOT, "saver_framebuffer")
        finally:
            m.run(f"kill -CONT {pid} $(pgrep -P {pid}); kill {pid}; for i in $(seq 50); do kill -0 {pid} 2>/dev/null || break; sleep 0.2; done; "
                  f"kill -KILL {pid}; chvt 1; deallocvt {n}")
        self.assert_saver_pixels(*photos)

    def test_5b_the_service_s_lock_shows_the_saver_s_own_pixels(self):
        # The saver as a locked machine shows it: started by the login the
        # service runs, after a minute without a key; its snapshot where the
        # confined service may write, the list's folder.
        m, snapshot = self.machine, "/var/lib/korvane/saver-snapshot.png"
        self.service_environment(f"KORVANE_SNAPSHOT={snapshot}")
        try:
            console = self.lock_through_service()
            pid = m.must(f"pgrep -o -t tty{console} -x korvane-login").strip()  # the monitor
            photos = self.photograph_saver(console, pid, snapshot, "saver_service")
            self.unlock(console)
        finally:
            m.run(f"rm -f {snapshot}")
            self.service_environment("")
        self.assert_saver_pixels(*photos)

    def test_5c_a_short_blank_after_darkens_the_screen_until_a_key(self):
        m = self.machine
        self.service_environment("KORVANE_BLANK_AFTER=5")
        try:
            console = self.lock_through_service()
            m.wait_until(f"[ \"$(kbdinfo -C /dev/tty{console} getmode)\" = graphics ]", LOCK_TIMEOUT,
                         "the saver's console in graphics mode")
            deadline = time.monotonic() + LOCK_TIMEOUT
            while True:
                dark = self.photograph("blanked")
                lit = sum(any(dark.pixels[i:i + 3]) for i in range(0, len(dark.pixels), 3))
                if lit == 0:
                    break
                self.assertLess(time.monotonic(), deadline, f"the screen not dark: {lit} pixels lit")
                time.sleep(2)
            self.assertEqual(m.foreground(), console)
            # Any key: a cursor key, which the prompt ignores.
            m.sendkey("up")
            m.wait_until(f"[ \"$(kbdinfo -C /dev/tty{console} getmode)\" = text ]", LOCK_TIMEOUT,
                         "text mode back after the key")
            m.wait_for_prompt(console, "login:")
            prompt = self.photograph("blank_ended")
            self.assertGreater(sum(any(prompt.pixels[i:i + 3]) for i in range(0, len(prompt.pixels), 3)), 100,
                               "the screen still dark after the key")
            self.unlock(console)
        finally:
            self.service_environment("")

    def test_5d_a_killed_lock_is_taken_over(self):
        m = self.machine
        console = self.lock_through_service()
        takeovers = len(m.journal("LOCK TAKEN OVER"))
        m.must(f"kill -KILL $(systemctl show -p MainPID --value {SERVICE})")
        taken = m.wait_for_journal("LOCK TAKEN OVER", takeovers + 1, "the killed lock taken over", timeout=LOCK_TIMEOUT)
        killed = m.journal(f"{SERVICE}.service: Main process exited, code=killed")
        seconds = [float(re.search(r"\[\s*([\d.]+)\]", line).group(1)) for line in (killed[-1], taken[-1])]
        print(f"\nthe killed lock taken over {seconds[1] - seconds[0]:.1f} s after the kill", flush=True)
        self.assertLess(seconds[1] - seconds[0], 30, "the lock taken over late")
        console = int(m.wait_until("n=$(fgconsole); [ \"$n\" != 1 ] && echo $n", LOCK_TIMEOUT,
                                   "a lock's console on the screen"))
        m.wait_for_prompt(console, "login:")
        self.assertEqual(self.locked_hint(), "yes")
        self.refuses_switching(console, ["alt-f1"])
        self.unlock(console)
        self.assertEqual(self.locked_hint(), "no")
        self.wait_for_inhibitor("the inhibitor held again after the unlock")

    def test_5f_no_key_leaves_the_lock(self):
        # A keymap loaded before the lock (any console's owner may load one)
        # binds function keys to what locked switching does not hold: a
        # console switch, SAK, Boot, Spawn_Console, Decr_Console and
        # Last_Console. Pressed at the lock, with Alt+SysRq+K and
        # Ctrl+Alt+Del, none acts; after the unlock the keymap is the one
        # loaded, entry for entry.
        m = self.machine
        m.must("dumpkeys --full-table >/run/keymap.original && "
               "printf '%s\\n' 'keycode 60 = Console_5' 'keycode 61 = SAK' 'keycode 62 = Boot' "
               "'keycode 63 = Spawn_Console' 'keycode 64 = Decr_Console' 'keycode 65 = Last_Console' "
               ">/run/leaving.map && loadkeys /run/leaving.map && dumpkeys --full-table >/run/keymap.before")
        self.assertIn("SAK", m.must("dumpkeys --full-table | grep -w 'keycode  61'"))
        boot_id = m.must("cat /proc/sys/kernel/random/boot_id").strip()
        console = self.lock_through_service()
        processes = self.service_processes()
        for key in ["f2", "f3", "f4", "f5", "f6", "f7", "alt-sysrq-k", "ctrl-alt-delete"]:
            m.sendkey(key)
            time.sleep(2)
            self.assertEqual(m.foreground(), console, f"{key} switched away from the lock")
        self.assertEqual(self.service_processes(), processes, "a key changed the lock's processes")
        self.assertEqual(m.must("cat /proc/sys/kernel/random/boot_id").strip(), boot_id, "the machine rebooted")
        self.assertFalse(m.journal("ctrl-alt-del.target"), "Ctrl+Alt+Del reached systemd")
        # What those keys typed at the name prompt (Alt+K as Meta, Delete)
        # is a wrong name: refused, a fresh prompt.
        m.type("\n")
        time.sleep(2)
        if m.screen(console).rstrip().endswith("Password:"):
            m.type("\n")
        m.wait_for_prompt(console, "login:")
        self.unlock(console)
        m.must("dumpkeys --full-table >/run/keymap.after && cmp /run/keymap.before /run/keymap.after")
        m.must("loadkeys /run/keymap.original")  # for the scenarios after

    def test_5g_a_plain_lock_outlives_the_death_of_any_of_its_processes(self):
        # A plain lock (the service stopped meanwhile): its watcher killed,
        # then the lock, then a login crashed; each time the consoles stay
        # locked and a prompt is back within moments, and the right password
        # typed on the keyboard gives the machine back.
        m = self.machine
        m.must(f"systemctl stop {SERVICE}")
        takeovers, starts = len(m.journal("LOCK TAKEN OVER")), len(m.journal("(started)"))
        m.must("setsid korvane-consolelock </dev/null >/dev/null 2>&1 &")
        console = self.wait_for_lock("started", starts + 1)

        def lock_and_watcher():
            login = m.must(f"pgrep -t tty{console} -x korvane-login").split()[0]
            lock = m.must(f"ps -o ppid= -p {login}").strip()
            watcher = m.must(f"pgrep -P {lock} -x korvane-console").split()[0]
            return lock, watcher, login

        lock, watcher, login = lock_and_watcher()
        m.must(f"kill -KILL {watcher}")
        m.wait_until(f"pgrep -P {lock} -x korvane-console | grep -vx {watcher}", LOCK_TIMEOUT, "a new watcher")
        lock, watcher, login = lock_and_watcher()
        m.must(f"kill -KILL {lock}")
        m.wait_for_journal("LOCK TAKEN OVER", takeovers + 1, "the killed lock taken over by its watcher")
        self.assertEqual(m.foreground(), console, "a moment unlocked")
        m.wait_for_prompt(console, "login:")
        lock, watcher, login = lock_and_watcher()
        m.must(f"kill -SEGV {login}")
        m.wait_until(f"pgrep -t tty{console} -x korvane-login | grep -vx {login}", LOCK_TIMEOUT, "a new login")
        m.wait_for_prompt(console, "login:")
        self.refuses_switching(console, ["alt-f1"])
        self.unlock(console)
        m.wait_until("! pgrep -x korvane-console", LOCK_TIMEOUT, "no process of the lock left")
        m.must(f"systemctl start {SERVICE}")
        self.wait_for_inhibitor("the service back")

    # -- deaths at random moments ---------------------------------------------------------

    def lock_processes(self):
        """The lock's processes now, by role: "lock" (the consolelock not
        started by another), "watcher" (a consolelock the lock started),
        "monitor" (the lock's login), "dialogue" (the monitor's); "logins":
        every login on the lock's console."""
        rows = [line.split(None, 2) for line in self.machine.must("ps -e -o pid=,ppid=,comm=").splitlines()]
        comm = {pid: name.strip() for pid, _, name in rows}
        found = {}
        for pid, parent, name in rows:
            if name.strip() == "korvane-console":
                found["watcher" if comm.get(parent) == "korvane-console" else "lock"] = pid
        for pid, parent, name in rows:
            if name.strip() == "korvane-login" and parent == found.get("lock"):
                found["monitor"] = pid
        for pid, parent, name in rows:
            if name.strip() == "korvane-login" and parent == found.get("monitor"):
                found["dialogue"] = pid
        return found

    def death(self, console, role, kind, moment, key=False, old=None):
        """Makes the lock's process `role` die by `kind` (lock_deaths.sh);
        checks that the prompt is back soon after, no console but the lock's
        having come to the front meanwhile. `key`: a key typed after the
        death (it ends the saver, which a death of the watcher leaves)."""
        m = self.machine
        processes = old or self.lock_processes()
        victim = processes[role]
        if kind == "crash" and role in ("watcher", "monitor"):
            # Each waits for ever (the watcher for its lock, the monitor for
            # its dialogue), so a crash would not come: SIGSEGV sent.
            kind = "segv"
        logins = "" if role == "watcher" else m.must(f"pgrep -t tty{console} -x korvane-login | xargs").strip()
        # (SysRq's line may come between on the serial line.)
        killed = m.must(f". /run/kv-deaths.sh; death_time {kind} {victim}")
        t0 = re.search(r"T0=(\d+)", killed).group(1)
        if key:
            m.sendkey("up")
        status, took = m.run(f". /run/kv-deaths.sh; back {console} {t0} {victim} {logins}")
        took = (re.findall(r"^(\d+|late)$", took, re.M) or [took.strip()])[-1]
        self.deaths += 1
        print(f"death {self.deaths:2}/{DEATHS} ({self.mode}): at the {moment}, the {role} by {kind}: "
              f"prompt back in {took} ms", flush=True)
        self.assertEqual(status, 0, f"no prompt after the {role}'s death by {kind} at the {moment}:\n" +
                         m.screen(console) + m.run("ps -e -o pid,ppid,stat,comm | grep korvane")[1])
        if kind == "oom":
            self.assertTrue(m.run(f"dmesg | grep -q 'Killed process {victim} '")[0] == 0,
                            f"the out-of-memory killer did not kill the {role}")
        if int(took) > PROMPT_BACK_MS:  # said at the end, with every other
            self.late.append((int(took), f"{took} ms after the {role}'s death by {kind} at the {moment} "
                                         f"({self.mode})"))
        self.assert_never_unlocked(console)

    def assert_never_unlocked(self, console):
        fronts = self.machine.must("cat /run/kv-front.log").split()
        self.assertEqual(set(fronts), {f"tty{console}"}, f"another console came to the front: {fronts}")

    def lock_again(self):
        """The lock of this mode started (the service asked by logind);
        returns its console, followed from now on."""
        m = self.machine
        if self.mode == "service":
            self.wait_for_inhibitor("the service back")
            console = self.lock_through_service()
        else:
            starts = len(m.journal("(started)"))
            # In a scope of its own, as from a person's session: the serial
            # line's shell runs in its getty's service, which systemd stops
            # (SIGTERM: an unlock) when the out-of-memory killer kills in it.
            m.must("KORVANE_BLANK_AFTER=2 setsid systemd-run --scope --quiet korvane-consolelock "
                   "</dev/null >/dev/null 2>&1 &")
            console = self.wait_for_lock("started", starts + 1)
        m.must(". /run/kv-deaths.sh; follow_front")
        return console

    def given_back(self):
        """Console 1 in front, switching free (chvt waits for ever when it
        is not), the lock gone or waiting for logind again."""
        m = self.machine
        m.wait_until("[ $(fgconsole) = 1 ]", LOCK_TIMEOUT, "tty1 back on the screen")
        if self.mode == "service":
            self.wait_for_inhibitor("the service waiting again")
        else:
            m.wait_until("! pgrep -x korvane-console", LOCK_TIMEOUT, "no process of the lock left")
        m.must("timeout 20 chvt 2 && timeout 20 chvt 1")

    def death_at_put_back(self, console, role, kind):
        """The right password typed; the lock (or its watcher) dies a moment
        after login's admitted end, while it puts things back. Either the
        next start finishes that, or the lock had not begun and is taken
        over: the password typed again gives the machine back."""
        m = self.machine
        processes = self.lock_processes()
        victim = processes[role]
        if kind == "crash" and role == "watcher":
            kind = "segv"
        takeovers = len(m.journal("LOCK TAKEN OVER"))
        finished = len(m.journal("CONSOLES PUT BACK AFTER A LOCK THAT DIED UNLOCKING"))
        delay_ms = self.chance.randrange(40)
        m.must(f". /run/kv-deaths.sh; rm -f /run/kv-armed.log; "
               f"(armed {processes['monitor']} {delay_ms} {kind} {victim} </dev/null >/dev/null 2>&1 &)")
        m.type(NAME + "\n")
        m.wait_for_prompt(console, "Password:")
        m.type(PASSWORD + "\n")
        m.wait_until("[ -s /run/kv-armed.log ]", LOCK_TIMEOUT, "the death after the admission")
        m.wait_until(f"[ $(fgconsole) = 1 ] || [ $(journalctl -b -o cat | grep -c 'LOCK TAKEN OVER') -gt {takeovers} ]",
                     LOCK_TIMEOUT, "the machine given back, or the lock taken over")
        if len(m.journal("LOCK TAKEN OVER")) > takeovers:
            outcome = "taken over before it put back; the password typed again"
            m.wait_for_prompt(console, "login:")
            self.unlock(console)
        elif len(m.journal("CONSOLES PUT BACK AFTER A LOCK THAT DIED UNLOCKING")) > finished:
            outcome = "finished by the next start"
        else:
            outcome = "after everything was back"
        self.given_back()
        self.deaths += 1
        print(f"death {self.deaths:2}/{DEATHS} ({self.mode}): at the put-back, the {role} by {kind}: {outcome}",
              flush=True)

    def death_at_takeover(self, console):
        """The lock dies; a moment after another has begun to take it
        over, a process of that one dies too."""
        m = self.machine
        first, kind = self.lock_processes(), self.chance.choice(KINDS[self.mode])
        m.must(f". /run/kv-deaths.sh; die {kind} {first['lock']}")
        self.deaths += 1
        print(f"death {self.deaths:2}/{DEATHS} ({self.mode}): at the prompt, the lock by {kind}", flush=True)
        deadline = time.monotonic() + LOCK_TIMEOUT
        while self.lock_processes().get("lock") in (None, first["lock"]):
            self.assertLess(time.monotonic(), deadline, "nothing took the killed lock over")
            time.sleep(0.1)
        time.sleep(self.chance.uniform(0, 0.7))
        now = self.lock_processes()
        role = self.chance.choice([role for role in ROLES[self.mode] if role in now])
        self.death(console, role, self.chance.choice(KINDS[self.mode]), "takeover", old=now)

    def death_when_idle(self, console, moment, role, kind):
        """Waits for the saver (a minute without a key), or until it has
        darkened the screen; a death at a moment in it."""
        m = self.machine
        m.wait_until(f"[ \"$(kbdinfo -C /dev/tty{console} getmode)\" = graphics ]", LOCK_TIMEOUT,
                     "the saver's console in graphics mode")
        if moment == "dark screen":
            deadline = time.monotonic() + LOCK_TIMEOUT
            while self.photograph("deaths_dark").pixels.count(0) != 1280 * 800 * 3:
                self.assertLess(time.monotonic(), deadline, "the screen not dark")
                time.sleep(1)
        else:
            time.sleep(self.chance.uniform(0, 1))
        self.death(console, role, kind, moment, key=True)

    def test_5h_no_death_at_any_moment_unlocks(self):
        # SIGKILL, a crash (SIGSEGV) and the out-of-memory killer's SIGKILL
        # of the lock, its watcher and its login (the monitor and its
        # dialogue), at the prompt, in the saver, on the dark screen, during
        # a takeover and during the put-back after an admission: half with
        # the service, half with a plain lock. The choices are seeded
        # (KORVANE_DEATHS_SEED replays a run).
        m = self.machine
        seed = int(os.environ.get("KORVANE_DEATHS_SEED") or random.randrange(1 << 32))
        print(f"\ndeaths: seed {seed} (KORVANE_DEATHS_SEED={seed} replays it)", flush=True)
        self.chance, self.deaths, self.late = random.Random(seed), 0, []
        with open(os.path.join(scenario.HERE, "lock_deaths.sh")) as helpers:
            m.must("cat >/run/kv-deaths.sh <<'KVEOF'\n" + helpers.read() + "KVEOF")
        idle = self.chance.sample(["saver", "dark screen"], 2)
        for self.mode, idle_moment in zip(("service", "plain"), idle):
            # Each mode: 2 deaths at the put-back, 2 in a takeover, 1 idle,
            # the rest at the prompt; whom and how by turns of a shuffled
            # list of every pair.
            moments = ["put-back"] * 2 + ["takeover", idle_moment] + ["prompt"] * (DEATHS // 2 - 5)
            self.chance.shuffle(moments)
            pairs = [(role, kind) for role in ROLES[self.mode] for kind in KINDS[self.mode]]
            self.chance.shuffle(pairs)
            pairs *= 3
            if self.mode == "service":
                self.service_environment("KORVANE_BLANK_AFTER=2")
            else:
                m.must(f"systemctl stop {SERVICE}")
            console = self.lock_again()
            for moment in moments:
                if moment == "put-back":
                    # A crash comes when the process resumes: the service,
                    # idle after the put-back, would resume only at logind's
                    # next request (the crash lost with it).
                    kinds = KINDS[self.mode] if self.mode == "plain" else ("kill", "oom")
                    self.death_at_put_back(console, self.chance.choice(ROLES[self.mode][:-2]),
                                           self.chance.choice(kinds))
                    console = self.lock_again()
                elif moment == "takeover":
                    self.death_at_takeover(console)
                elif moment == "prompt":
                    m.wait_for_prompt(console, "login:")
                    time.sleep(self.chance.uniform(0, 1.5))
                    self.death(console, *pairs.pop(), moment)
                else:
                    self.death_when_idle(console, moment, *pairs.pop())
            self.refuses_switching(console, ["alt-f1"])
            self.unlock(console)
            self.given_back()
            m.must("kill $(cat /run/kv-front.pid)")
            if self.mode == "service":
                self.service_environment("")
            else:
                m.must(f"systemctl start {SERVICE}")
                self.wait_for_inhibitor("the service back")
        self.assertEqual(self.deaths, DEATHS)
        print(f"the prompt back within {PROMPT_BACK_MS} ms after every death but {len(self.late)}: "
              f"{[said for _, said in self.late]}", flush=True)
        self.assertEqual([said for took, said in self.late if took > PROMPT_BACK_BOUND_MS], [],
                         f"the prompt back later than {PROMPT_BACK_BOUND_MS} ms")

    def test_5e_the_hardened_service_locked_confined(self):
        # The scenarios above locked through the service as installed; here
        # its exposure and the confinement in force in this machine's kernel.
        m = self.machine
        security = m.must(f"systemd-analyze security --no-pager {SERVICE}.service")
        exposure = re.search(r"Overall exposure level for \S+: ([\d.]+)", security)
        self.assertIsNotNone(exposure, security)
        self.assertLessEqual(float(exposure.group(1)), 2.0, security)
        version = m.must("korvane-login --version")
        print("\n" + exposure.group(0) + "; " + version.strip().splitlines()[-1], flush=True)
        self.assertIn("Landlock ABI", version,
                      "no Landlock; the kernel's security modules: " + m.run("cat /sys/kernel/security/lsm")[1])
        self.assertEqual(m.journal("confinement incomplete"), [])
        self.assertEqual(m.journal("running without Landlock"), [])

    def assert_service_gone(self, after):
        """Stopped, not enabled, no process of it left."""
        m = self.machine
        state = m.run(f"systemctl show -p ActiveState --value {SERVICE}")[1].strip()
        self.assertIn(state, ("inactive", "failed", ""), f"the service is {state} after {after}")
        enabled = m.run(f"systemctl is-enabled {SERVICE}")[1].strip()
        self.assertNotIn(enabled, ("enabled", "enabled-runtime"), f"the service is {enabled} after {after}")
        self.assertEqual(self.service_processes(), "", f"processes left after {after}")

    def assert_purged(self):
        """dpkg no longer lists the package, and no link of the service is left."""
        status = self.machine.run("dpkg-query -W -f='${Status}' korvane")[1]
        self.assertNotIn("ok installed", status)
        self.assertNotIn("config-files", status)
        links = self.machine.run(f"find /etc/systemd -name '{SERVICE}.service'")[1].strip()
        self.assertEqual(links, "", "the service's links stay after the purge")

    def test_6_remove_stops_and_disables_the_service(self):
        self.machine.must("apt-get remove -y korvane", timeout=600)
        self.assert_service_gone("apt-get remove")

    def test_7_purge_stops_and_disables_the_service(self):
        m = self.machine
        # What a save cut short (killed) leaves beside the list.
        m.must("touch /var/lib/korvane/user.lis.new.0123456789abcdef")
        m.must("apt-get purge -y korvane", timeout=600)
        self.assert_purged()
        self.assertEqual(m.run("ls /var/lib/korvane/ | grep -F user.lis.new")[1].strip(), "",
                         "a save cut short left behind by the purge")
        # Installed and running again, then purged at once.
        m.must(f"cd /mnt/package && apt-get install -y ./{self.deb} && systemctl enable --now {SERVICE}", timeout=600)
        self.wait_for_inhibitor("the service running again")
        m.must("apt-get purge -y korvane", timeout=600)
        self.assert_service_gone("apt-get purge")
        self.assert_purged()


if __name__ == "__main__":
    scenario.main(console_lock)
