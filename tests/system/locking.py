# The console lock's steps in the Debian machine, shared by the scenarios
# that lock it (console_lock_test.py, desktop_lock_test.py): installing the
# package, waiting for a lock, typing the passwords at its prompt on the
# machine's keyboard. Checks nothing by itself but what each step waits for.
import time

import scenario

NAME, PASSWORD = "admin", "S3cret"
SERVICE = "korvane-consolelock"
# Long enough for software emulation on a busy 2-core machine.
LOCK_TIMEOUT = 180


def boot_with_package(case):
    """Boots case's one machine with the package's drive mounted at
    /mnt/package (case.deb its file name)."""
    drive, case.deb = scenario.package_drive(case.workspace())
    case.start_machine(drives=[drive])
    case.machine.wait_for_shell()
    case.machine.must("mkdir -p /mnt/package && mount -o ro /dev/vdb /mnt/package")


class lock_steps:
    """A mixin for a scenario.booted case: self.machine, self.out."""

    def install(self, deb):
        """The package installed as the README says, the list made, the
        service enabled and holding its inhibitor."""
        m = self.machine
        m.must(f"cd /mnt/package && apt-get install -y ./{deb}", timeout=600)
        made = m.must(f"printf '%s\\n%s\\n%s\\n' {NAME} {PASSWORD} {PASSWORD} | korvane-userlist init")
        self.assertIn("/var/lib/korvane/user.lis", made)
        m.must(f"systemctl enable --now {SERVICE}")
        self.wait_for_inhibitor("the service's delay inhibitor")

    def session(self, tty="tty1"):
        """alice's session on the console tty (on tty1 from the boot on)."""
        for line in self.machine.must("loginctl list-sessions --no-legend").splitlines():
            number = line.split()[0]
            if self.machine.run(f"loginctl show-session {number} -p TTY --value")[1].strip() == tty:
                return number
        self.fail(f"no session on {tty}:\n" + self.machine.must("loginctl list-sessions"))

    def locked_hint(self, tty="tty1"):
        return self.machine.must(f"loginctl show-session {self.session(tty)} -p LockedHint --value").strip()

    def wait_for_inhibitor(self, what):
        self.machine.wait_until(
            "systemd-inhibit --list --no-pager | grep Korvane | grep -w sleep | grep -w delay",
            LOCK_TIMEOUT, what)

    def photograph(self, name):
        return self.machine.screendump(f"{self.out}/{name}.png")

    def wait_for_lock(self, why, count, shown=1):
        """Waits for the count-th lock for why (the journal's "(session
        lock)", "(sleep)", "(started)" for a plain lock) and its prompt,
        away from console shown; returns the lock's console."""
        self.machine.wait_for_journal(f"({why})", count, f"lock for {why}")
        console = int(self.machine.wait_until(f"n=$(fgconsole); [ \"$n\" != {shown} ] && echo $n",
                                              LOCK_TIMEOUT, "the lock's console on the screen"))
        self.machine.wait_for_prompt(console, "login:")
        return console

    def unlock(self, console, wrong_first=False, shown=1):
        """Types at the lock's prompt on the machine's keyboard: a wrong
        password first when asked, then the right one; waits until console
        shown is back on the screen."""
        m = self.machine
        failures = len(m.journal(f"FAILED LOGIN 1 ON /dev/tty{console} FOR {NAME}"))
        unlocks = len(m.journal(f"CONSOLES UNLOCKED BY {NAME}"))
        if wrong_first:
            m.type(NAME + "\n")
            m.wait_for_prompt(console, "Password:")
            m.type("wrong\n")
            m.wait_for_journal(f"FAILED LOGIN 1 ON /dev/tty{console} FOR {NAME}", failures + 1,
                               "the wrong password refused")
            m.wait_for_prompt(console, "login:")
            self.assertIn("Login incorrect", m.screen(console))
            self.assertNotEqual(m.foreground(), shown, "a wrong password unlocked")
        m.type(NAME + "\n")
        m.wait_for_prompt(console, "Password:")
        m.type(PASSWORD + "\n")
        m.wait_for_journal(f"CONSOLES UNLOCKED BY {NAME}", unlocks + 1, "the right password admitted")
        m.wait_until(f"[ $(fgconsole) = {shown} ]", LOCK_TIMEOUT, f"tty{shown} back on the screen")

    def refuses_switching(self, console, keys):
        """Each key (Alt+F1, Ctrl+Alt+F7 ...) typed on the machine's
        keyboard leaves the lock's console on the screen."""
        for key in keys:
            self.machine.sendkey(key)
            time.sleep(2)
            self.assertEqual(self.machine.foreground(), console, f"{key} switched away from the lock")
