# Shell functions run inside the Debian machine by console_lock_test.py's
# scenario of deaths (sourced, not run): a process of the console lock
# made to die in one of three ways, the console in front followed at every
# switch, and the wait for the prompt after a death. Not the choice of what
# dies when (the test's, seeded).

# alive PID: PID runs (a zombie does not).
alive() {
    local state
    state=$(ps -o stat= -p "$1" 2>/dev/null)
    [ -n "$state" ] && [ "${state#Z}" = "$state" ]
}

# now_ns: the machine's clock, in nanoseconds.
now_ns() {
    date +%s%N
}

# die KIND PID: PID dies by
#   kill   SIGKILL;
#   crash  SIGSEGV as a fault of its own: an instruction that reads address
#          0 written where it resumes after the system call it is in
#          (/proc/PID/syscall, /proc/PID/mem), so that a handler cannot
#          turn it into an orderly end, as it would a SIGSEGV sent;
#   segv   SIGSEGV sent (for a process that waits in a call that does not
#          return, where a crash would never come: the plain lock's
#          watcher, login's monitor);
#   oom    the out-of-memory killer's SIGKILL: PID made its first choice
#          (choom 1000) and the killer run (SysRq f), which kills it as it
#          would when memory runs out, seen as such by systemd. SysRq's own
#          line ("Manual OOM execution"), which the kernel prints whatever
#          the console's level, is sent to tty12 meanwhile, not onto the
#          lock's screen.
die() {
    case $1 in
    kill) kill -KILL "$2" ;;
    segv) kill -SEGV "$2" ;;
    oom)
        choom -n 1000 -p "$2" >/dev/null && perl -e '
            open(my $away, "<", "/dev/tty12") or exit 2;  # made, so that messages can go there
            open(my $console, "<", "/dev/tty0") or exit 3;
            my ($was, $away_now) = (pack("C2", 17, 0), pack("C2", 11, 12));  # TIOCLINUX: TIOCL_GETKMSGREDIRECT,
            ioctl($console, 0x541C, $was) or exit 4;                            # TIOCL_SETKMSGREDIRECT
            ioctl($console, 0x541C, $away_now) or exit 4;
            open(my $sysrq, ">", "/proc/sysrq-trigger") or exit 5;
            syswrite($sysrq, "f");
            my $back = pack("C2", 11, unpack("C", $was));
            ioctl($console, 0x541C, $back);' ;;
    crash)
        perl -e '
            my $pid = shift;
            for (1 .. 300) {
                open(my $call, "<", "/proc/$pid/syscall") or exit 2;
                my @fields = split " ", scalar <$call>;
                close $call;
                if (@fields == 9 && $fields[0] =~ /^\d+$/) {  # number, six arguments, sp, pc
                    open(my $mem, "+<:raw", "/proc/$pid/mem") or exit 3;
                    sysseek($mem, hex $fields[8], 0) or exit 4;
                    exit(syswrite($mem, "\x48\x8b\x04\x25\x00\x00\x00\x00") == 8 ? 0 : 5);  # mov rax, [0]
                }
                select(undef, undef, undef, 0.01);
            }
            exit 6;' "$2" ;;
    *) return 2 ;;
    esac
}

# death_time KIND PID: makes PID die by KIND (die) and prints "T0=" and the
# moment it died (a crash comes when the process resumes, up to a second
# after: waited for; the others at once).
death_time() {
    local t0
    t0=$(now_ns)
    die "$1" "$2" || return
    if [ "$1" = crash ]; then
        perl -e 'my $pid = shift;
            for (1 .. 5000) {
                open(my $stat, "<", "/proc/$pid/stat") or last;
                last if <$stat> =~ /\) Z /;  # a zombie
                select(undef, undef, undef, 0.001);
            }' "$2"
        t0=$(now_ns)
    fi
    echo "T0=$t0"
}

# follow_front: from now on, every console brought to the front is added to
# /run/kv-front.log at once (the kernel wakes a poll of tty0's "active" at
# each switch; 10 ms apart at most besides). Ends the one before.
follow_front() {
    [ -s /run/kv-front.pid ] && kill "$(cat /run/kv-front.pid)" 2>/dev/null
    : >/run/kv-front.log
    setsid perl -e '
        open(my $active, "<", "/sys/class/tty/tty0/active") or die;
        my $last = "";
        for (;;) {
            sysseek($active, 0, 0);
            sysread($active, my $now, 32);
            chomp $now;
            if ($now ne $last) {
                open(my $log, ">>", "/run/kv-front.log");
                print $log "$now\n";
                close $log;
                $last = $now;
            }
            my $changed = "";
            vec($changed, fileno($active), 1) = 1;
            select(undef, undef, $changed, 0.01);
        }' </dev/null >/dev/null 2>&1 &
    echo $! >/run/kv-front.pid
}

# new_login CONSOLE PID...: a login runs on the console that is none of PID...
new_login() {
    local console=$1 pid
    shift
    for pid in $(pgrep -t "tty$console" -x korvane-login); do
        case " $* " in
        *" $pid "*) ;;
        *) return 0 ;;
        esac
    done
    return 1
}

# prompt_shown CONSOLE: the console in text mode, its last line written the
# name prompt.
prompt_shown() {
    local console=$1 columns
    [ "$(kbdinfo -C "/dev/tty$console" getmode)" = text ] || return 1
    columns=$(od -An -tu1 -N2 "/dev/vcsa$console" | awk '{print $2}')
    [ "$(fold -w "$columns" "/dev/vcs$console" | sed 's/ *$//' | grep -v '^$' | tail -n 1)" = "login:" ]
}

# back CONSOLE T0 VICTIM [LOGIN...]: waits, 20 s at most, until VICTIM is
# gone, a login that is none of LOGIN... runs on the console (when some are
# given) and the console shows the prompt; prints the milliseconds since T0,
# or "late" and fails.
back() {
    local console=$1 t0=$2 victim=$3
    shift 3
    while :; do
        if ! alive "$victim" && { [ $# = 0 ] || new_login "$console" "$@"; } && prompt_shown "$console"; then
            echo $((($(now_ns) - t0) / 1000000))
            return 0
        fi
        if [ $(($(now_ns) - t0)) -gt 20000000000 ]; then
            echo late
            return 1
        fi
        sleep 0.05
    done
}

# armed MONITOR DELAY_MS KIND PID: once login's monitor MONITOR has ended
# (an admission: the lock puts everything back next), waits DELAY_MS and
# makes PID die by KIND; then writes /run/kv-armed.log.
armed() {
    perl -e 'my $pid = shift; select(undef, undef, undef, 0.001) while -e "/proc/$pid";
             select(undef, undef, undef, shift() / 1000)' "$1" "$2"
    die "$3" "$4"
    echo "fired $?" >/run/kv-armed.log
}
