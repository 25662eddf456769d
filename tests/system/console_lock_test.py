#!/usr/bin/env python3
# The console lock on a real Debian 12 machine under qemu, with the real
# systemd-logind: the package installed as the README says, the service
# locking at logind's request, before sleep and when idle, unlocked by keys
# typed on the machine's keyboard, and removed and purged. One boot, the
# scenarios in the order a person would meet them; each is checked inside
# (journal, loginctl, fgconsole, /dev/vcsN) and outside (photographs, keys).
import re
import time

import scenario

NAME, PASSWORD = "admin", "S3cret"
SERVICE = "korvane-consolelock"
# Long enough for software emulation on a busy 2-core machine.
LOCK_TIMEOUT = 180


class console_lock(scenario.booted):

    @classmethod
    def boot(cls):
        drive, cls.deb = scenario.package_drive(cls.workspace())
        cls.start_machine(drives=[drive])
        cls.machine.wait_for_shell()
        cls.machine.must("mkdir -p /mnt/package && mount -o ro /dev/vdb /mnt/package")

    # -- what the machine shows ---------------------------------------------------

    def session(self):
        """alice's session on seat0 (logged in on tty1)."""
        for line in self.machine.must("loginctl list-sessions --no-legend").splitlines():
            fields = line.split()
            if len(fields) >= 3 and fields[2] == "alice":
                return fields[0]
        self.fail("alice has no session:\n" + self.machine.must("loginctl list-sessions"))

    def locked_hint(self):
        return self.machine.must(f"loginctl show-session {self.session()} -p LockedHint --value").strip()

    def wait_for_inhibitor(self, what):
        self.machine.wait_until(
            "systemd-inhibit --list --no-pager | grep Korvane | grep -w sleep | grep -w delay",
            LOCK_TIMEOUT, what)

    def photograph(self, name):
        return self.machine.screendump(f"{self.out}/{name}.png")

    def service_processes(self):
        return self.machine.run("pgrep -a -f 'korvane-(consolelock|login)'")[1].strip()

    # -- what a person does ---------------------------------------------------------

    def wait_for_lock(self, why, count):
        """Waits for the count-th lock for why; returns the lock's console."""
        self.machine.wait_for_journal(f"({why})", count, f"lock for {why}")
        console = int(self.machine.wait_until("n=$(fgconsole); [ \"$n\" != 1 ] && echo $n",
                                              LOCK_TIMEOUT, "the lock's console on the screen"))
        self.machine.wait_for_prompt(console, "login:")
        return console

    def unlock(self, console, wrong_first):
        """Types at the lock's prompt on the machine's keyboard: a wrong
        password first when asked, then the right one."""
        failures = len(self.machine.journal(f"FAILED LOGIN 1 ON /dev/tty{console} FOR {NAME}"))
        unlocks = len(self.machine.journal(f"CONSOLES UNLOCKED BY {NAME}"))
        if wrong_first:
            self.machine.type(NAME + "\n")
            self.machine.wait_for_prompt(console, "Password:")
            self.machine.type("wrong\n")
            self.machine.wait_for_journal(f"FAILED LOGIN 1 ON /dev/tty{console} FOR {NAME}", failures + 1,
                                  "the wrong password refused")
            self.machine.wait_for_prompt(console, "login:")
            self.assertIn("Login incorrect", self.machine.screen(console))
            self.assertNotEqual(self.machine.foreground(), 1, "a wrong password unlocked")
        self.machine.type(NAME + "\n")
        self.machine.wait_for_prompt(console, "Password:")
        self.machine.type(PASSWORD + "\n")
        self.machine.wait_for_journal(f"CONSOLES UNLOCKED BY {NAME}", unlocks + 1, "the right password admitted")
        self.machine.wait_until("[ $(fgconsole) = 1 ]", LOCK_TIMEOUT, "tty1 back on the screen")

    # -- the scenarios ----------------------------------------------------------------

    def test_1_the_package_installs_and_the_service_holds_its_inhibitor(self):
        m = self.machine
        m.must(f"cd /mnt/package && apt-get install -y ./{self.deb}", timeout=600)
        made = m.must(f"printf '%s\\n%s\\n%s\\n' {NAME} {PASSWORD} {PASSWORD} | korvane-userlist init")
        self.assertIn("/var/lib/korvane/user.lis", made)
        m.must(f"systemctl enable --now {SERVICE}")
        self.wait_for_inhibitor("the service's delay inhibitor")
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
        self.machine.sendkey("alt-f1")
        time.sleep(2)
        self.assertEqual(self.machine.foreground(), console, "Alt+F1 switched away from the lock")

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
        m.must("apt-get purge -y korvane", timeout=600)
        self.assert_purged()
        # Installed and running again, then purged at once.
        m.must(f"cd /mnt/package && apt-get install -y ./{self.deb} && systemctl enable --now {SERVICE}", timeout=600)
        self.wait_for_inhibitor("the service running again")
        m.must("apt-get purge -y korvane", timeout=600)
        self.assert_service_gone("apt-get purge")
        self.assert_purged()


if __name__ == "__main__":
    scenario.main(console_lock)
