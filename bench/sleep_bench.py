#!/usr/bin/env python3
# How soon the console lock is in place before a sleep, on the Debian
# machine under qemu (tests/system/machine.py) with the package and its
# service: for each suspend, the time from logind's word (its "The system
# will suspend now!", said as it sends PrepareForSleep) to the lock's own
# line ("(sleep)") and to the lock's console in front with its prompt drawn,
# beside a bare console switch (`chvt`) in the same machine; median and
# worst of each. After each wake the first screen must be the lock's
# prompt. Not a test of the lock's other ways in (console_lock_test.py).
#
#     sleep_bench.py [CYCLES]     # 10 unless given; as root, like the system tests
#
# A run whose measure failed ends with a line "sleep_bench: measured
# nothing: WHY" and status 1; where qemu cannot run, status 77 (skipped).
import os
import re
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))

import locking  # noqa: E402
import machine as machine_module  # noqa: E402
import scenario  # noqa: E402
from locking import LOCK_TIMEOUT  # noqa: E402

LOGIND_WORD = "The system will suspend now!"
# The monotonic clock's reading, in seconds (clock_gettime: system call 228
# on x86-64, CLOCK_MONOTONIC 1: the journal's monotonic stamps).
CLOCK = ('sub mono { my $t = pack("q2", 0, 0); syscall(228, 1, $t) == 0 or die "clock_gettime";'
         ' my ($s, $ns) = unpack("q2", $t); return $s + $ns / 1e9 }')
# In the machine, from before the sleep: the first moment a console other
# than tty1 is in front with the name prompt as its last line, written to
# /run/kv-drawn.log as "SECONDS ttyN". While tty1 is in front it sleeps
# until the kernel says the console changed (20 ms at most), so as not to
# slow the lock.
WATCH_DRAWN = CLOCK + r'''
open(my $active, "<", "/sys/class/tty/tty0/active") or die;
for (;;) {
    sysseek($active, 0, 0);
    sysread($active, my $tty, 32);
    chomp $tty;
    if ($tty ne "tty1" && open(my $screen, "<", "/dev/vcs" . substr($tty, 3))) {
        local $/;
        my $text = <$screen>;
        if ($text =~ /login:\s*$/) {
            open(my $log, ">", "/run/kv-drawn.log");
            printf $log "%.6f %s\n", mono(), $tty;
            exit 0;
        }
        select(undef, undef, undef, 0.003);
    } else {
        my $changed = "";
        vec($changed, fileno($active), 1) = 1;
        select(undef, undef, $changed, 0.02);
    }
}'''
# A bare console switch from a shell: `chvt N`, timed on the same clock.
TIME_CHVT = CLOCK + r'''
my $to = shift;
my $start = mono();
system("chvt", $to) == 0 or die "chvt $to";
printf "%.6f\n", mono() - $start;'''


class sleep_bench(scenario.booted, locking.lock_steps):

    @classmethod
    def boot(cls):
        locking.boot_with_package(cls)

    def perl(self, name, program):
        """Writes a perl program into the machine as /run/NAME.pl."""
        self.machine.must(f"cat >/run/{name}.pl <<'KVEOF'\n{program}\nKVEOF")

    def stamp(self, text, count):
        """The monotonic stamp (seconds) of the count-th line of this boot's
        journal holding text."""
        lines = self.machine.wait_for_journal(text, count, f"the line {text!r}", timeout=LOCK_TIMEOUT)
        return float(re.search(r"\[\s*([\d.]+)\]", lines[count - 1]).group(1))

    def bare_switch(self):
        """Two bare console switches, to tty2 and back: their seconds."""
        return [float(self.machine.must(f"perl /run/kv-chvt.pl {to}")) for to in (2, 1)]

    def one_sleep(self, cycle):
        """Suspends and wakes the machine once (the cycle-th sleep of this
        boot); checks that the first screen after waking is the lock's
        prompt, unlocks; returns the seconds from logind's word to the
        lock's line and to the prompt drawn."""
        m = self.machine
        # Consoles no longer used let go, so that no earlier prompt is
        # seen on a console taken again.
        m.must("deallocvt; rm -f /run/kv-drawn.log; . /run/kv-deaths.sh; follow_front; "
               "setsid perl /run/kv-drawn.pl </dev/null >/dev/null 2>&1 &")
        m.must("systemctl suspend")
        deadline = time.monotonic() + LOCK_TIMEOUT
        while "suspended" not in m.status():
            self.assertLess(time.monotonic(), deadline, "the machine did not sleep")
            time.sleep(0.5)
        m.wakeup()
        said, locked, slept = (self.stamp(LOGIND_WORD, cycle), self.stamp("(sleep)", cycle),
                               self.stamp("PM: suspend entry", cycle))
        # The first screen: the lock's console, the only one to the front
        # since tty1, its prompt shown, no key typed.
        fronts = m.must("cat /run/kv-front.log").split()
        self.assertEqual(len(fronts), 2, f"the consoles in front since the sleep began: {fronts}")
        self.assertEqual(fronts[0], "tty1")
        console = int(fronts[1][3:])
        self.assertEqual(m.foreground(), console, "the lock's console not in front after waking")
        self.assertEqual(m.run(f". /run/kv-deaths.sh; prompt_shown {console}")[0], 0,
                         "the first screen after waking is not the lock's prompt:\n" + m.screen(console))
        drawn_line = m.must("cat /run/kv-drawn.log").split()
        self.assertEqual(drawn_line[1], f"tty{console}")
        drawn = float(drawn_line[0])
        self.assertLess(drawn, slept, "the prompt drawn only after the machine slept")
        self.assertLess(said, locked, "the lock's line before logind's word")
        m.must("kill $(cat /run/kv-front.pid)")
        self.unlock(console)
        self.wait_for_inhibitor("the inhibitor held again after the unlock")
        return locked - said, drawn - said


def milliseconds(seconds):
    return f"{statistics.median(seconds) * 1000:7.1f} {max(seconds) * 1000:7.1f}"


def main():
    cycles = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    try:
        scenario.image()
        sleep_bench.boot()
    except machine_module.cannot_start as reason:
        scenario.skip(str(reason))
    bench = sleep_bench()
    try:
        bench.install(bench.deb)
        with open(os.path.join(HERE, "..", "tests", "system", "lock_deaths.sh")) as helpers:
            bench.machine.must("cat >/run/kv-deaths.sh <<'KVEOF'\n" + helpers.read() + "KVEOF")
        bench.perl("kv-drawn", WATCH_DRAWN)
        bench.perl("kv-chvt", TIME_CHVT)
        to_line, to_prompt, switches = [], [], []
        for cycle in range(1, cycles + 1):
            switches += bench.bare_switch()
            line, prompt = bench.one_sleep(cycle)
            to_line.append(line)
            to_prompt.append(prompt)
            print(f"sleep {cycle:2}: logind's word to the lock's line {line * 1000:6.1f} ms, "
                  f"to its prompt drawn {prompt * 1000:6.1f} ms; chvt {switches[-2] * 1000:5.1f} "
                  f"and {switches[-1] * 1000:5.1f} ms", flush=True)
    except (AssertionError, machine_module.machine_error, ValueError, IndexError) as reason:
        print(f"sleep_bench: measured nothing: {reason}", flush=True)
        sys.exit(1)
    finally:
        bench.finish()
    print(f"\n{cycles} sleeps with the service, {len(switches)} bare switches; milliseconds:\n"
          f"                                              median   worst\n"
          f"logind's word to the lock's line ((sleep))   {milliseconds(to_line)}\n"
          f"logind's word to the lock's prompt drawn     {milliseconds(to_prompt)}\n"
          f"a bare console switch (chvt)                 {milliseconds(switches)}\n"
          f"the worst to the prompt drawn: {max(to_prompt) / statistics.median(switches):.1f} bare switches "
          f"(median), {max(to_prompt) / max(switches):.1f} worst ones", flush=True)


if __name__ == "__main__":
    main()
