#!/usr/bin/env python3
# One user list shared over NFS by two Debian 12 machines under qemu on a
# private network: one exports a folder (nfs-kernel-server, `sync`), both
# mount it, both have the package; a list made on one admits its right
# password, typed on the other's keyboard, and refuses a wrong one. Then
# writers on both machines at once (password changes and logins), some of
# them killed while they hold the lock, and the server restarted meanwhile:
# nothing reported saved is lost, no right password is refused, no wait
# passes its bound, no lock is left and the list is never emptied. Last,
# locks started on both while the file server is stopped and started again
# hold until it answers, then refuse a wrong password and admit the right
# one, and no password change meanwhile calls the list missing.
import shlex
import time

import scenario
import machine as machine_module

NAME, PASSWORD = "admin", "S3cret"
SHARE = "/mnt/shared"
DRIVE_C = f"{SHARE}/alice"  # alice's list, on the share
SERVER_ADDRESS = "10.0.2.1"
EDIT_WAIT_S = 6  # a whole write's documented bound, the lock's wait in it (LIST_EDIT_WAIT_MS, store/config.h)
WAIT_MARGIN_S = 9  # what a slow emulated machine may add to it
WRITING_S = 150  # how long the writers write; the killers stop 30 s earlier
RESTART_AFTER_S = 60  # when the file server restarts, from the writers' start
LOCKS_BEFORE_STOP_S = 4  # the restart's locks start this long before the file server stops ...
SERVER_AWAY_S = 10       # ... which stays stopped this long ...
LOCKS_AFTER_START_S = 4  # ... and go on starting this long after it takes connections again
WINDOW_PASSWD_S = 90     # the password writers' time during the restart, from the locks' start
# Accounts: the password writers' (one a machine) and the login writers'.
LOGINS = {"server": ("lgs", "Lgs0pw"), "client": ("lgc", "Lgc0pw")}
PASSWORDS = {"server": ("pws", "s"), "client": ("pwc", "c")}

# The writers, killer and watcher, in bash (the machines have no python):
# sourced from /run/kv-nfs.sh.
GUEST_SCRIPT = r'''
# The NFS scenario's writers, killer and watcher, run in the machines.
# drive LOG COMMAND EXPECT SEND ...: runs COMMAND on a pseudo-terminal
# (script), answers each EXPECT once it is shown with SEND and Enter, then
# waits for the end; status 90 when a prompt never came, 91 when it did not
# end within a minute.
drive() {
    local log=$1 command=$2 fifo off=0 pid pos deadline w
    shift 2
    fifo=$(mktemp -u /tmp/kv-fifo.XXXXXX)
    mkfifo "$fifo"
    : >"$log"
    TERM=linux script -qfec "$command" /dev/null <"$fifo" >"$log" 2>&1 &
    pid=$!
    exec {w}>"$fifo"
    rm -f "$fifo"
    while [ $# -ge 2 ]; do
        deadline=$((SECONDS + 60))
        while :; do
            pos=$(tail -c +$((off + 1)) "$log" | grep -a -b -o -F -- "$1" | head -n1 | cut -d: -f1)
            [ -n "$pos" ] && break
            if ! kill -0 "$pid" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
                exec {w}>&-; kill -9 "$pid" 2>/dev/null; wait "$pid"; return 90
            fi
            sleep 0.1
        done
        off=$((off + pos + ${#1}))
        printf '%s\r' "$2" >&"$w"
        sent_at=$(now)
        shift 2
    done
    deadline=$((SECONDS + 60))  # a refused one asks again: it is ended
    while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do
        sleep 0.1
    done
    local status=0
    kill -0 "$pid" 2>/dev/null && { kill -9 "$pid"; status=91; }
    wait "$pid" || [ "$status" != 0 ] || status=$?
    exec {w}>&-
    return $status
}
now() { date +%s.%N; }
# passwd_writer ACCOUNT TAG UNTIL: sets ACCOUNT's password again and again
# until the time UNTIL; one line per try: password, status, start, end.
passwd_writer() {
    local account=$1 tag=$2 until=$3 n=0 start status
    while [ "$(date +%s)" -lt "$until" ]; do
        n=$((n + 1))
        start=$(now)
        printf '%s\n%s\n' "$tag$n" "$tag$n" | korvane-userlist passwd "$account" >"/tmp/kv-$tag.out" 2>&1
        status=$?
        echo "$tag$n $status $start $(now) $(tr '\n' ' ' <"/tmp/kv-$tag.out" | tail -c 200)" >>"/tmp/kv-$tag.log"
    done
}
# login_writer ACCOUNT PASSWORD TAG UNTIL: logs in again and again; each
# admission rewrites the last login. One line per try: status, whether it
# was admitted and recorded, when the password was sent, the end, the text.
login_writer() {
    local account=$1 password=$2 tag=$3 until=$4 status
    while [ "$(date +%s)" -lt "$until" ]; do
        status=0
        drive "/tmp/kv-$tag.out" korvane-login "login:" "$account" "Password:" "$password" || status=$?
        local said=other
        grep -a -q "Welcome to Korvane" "/tmp/kv-$tag.out" && said=admitted
        grep -a -q "Login incorrect" "/tmp/kv-$tag.out" && said=refused
        grep -a -q -i "not recorded\|busy\|cannot\|not answering" "/tmp/kv-$tag.out" && said="$said-unsaved"
        echo "$status $said $sent_at $(now) $(tr -c '[:print:]' ' ' <"/tmp/kv-$tag.out" | tail -c 240)" >>"/tmp/kv-$tag.log"
    done
}
# killer UNTIL: every 1 to 4 s kills with SIGKILL a Korvane program that
# holds a lock (seen in /proc/locks within 3 s), else a password writer
# at whatever moment it is.
killer() {
    local until=$1 pid comm victim held deadline
    while [ "$(date +%s)" -lt "$until" ]; do
        sleep "$((1 + RANDOM % 3)).$((RANDOM % 10))"
        victim= held=free deadline=$((SECONDS + 3))
        while [ -z "$victim" ] && [ "$SECONDS" -lt "$deadline" ]; do
            for pid in $(awk '$2 != "->" { print $5 }' /proc/locks); do
                comm=$(cat "/proc/$pid/comm" 2>/dev/null) || continue
                case $comm in korvane-*) victim=$pid held=holding; break;; esac
            done
            [ -n "$victim" ] || sleep 0.02
        done
        [ -n "$victim" ] || victim=$(pgrep -x korvane-userlis | head -n1)
        [ -n "$victim" ] || continue
        comm=$(cat "/proc/$victim/comm" 2>/dev/null)
        kill -9 "$victim" 2>/dev/null && echo "$(now) $victim $comm $held" >>/tmp/kv-kills.log
    done
}
# shown TEXT...: waits for the first of TEXTs that OUT (a lock_through's
# output, read up to off) shows, for as long as the process pid lives and
# the deadline is ahead; the text in seen, off past it. Looks with bash's
# own read and matching, as dozens of these wait at once on one emulated
# processor.
shown() {
    local LC_ALL=C text first at rest text_seen
    while :; do
        IFS= read -r -d '' text <"$out"
        text=${text:off}
        first=
        for text_seen in "$@"; do
            [[ $text == *"$text_seen"* ]] || continue
            rest=${text%%"$text_seen"*}
            if [ -z "$first" ] || [ "${#rest}" -lt "$at" ]; then
                first=$text_seen at=${#rest}
            fi
        done
        if [ -n "$first" ]; then
            seen=$first
            off=$((off + at + ${#first}))
            return 0
        fi
        kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.5
    done
}
# lock_through LOG OUT ACCOUNT PASSWORD...: a lock as a person meets it
# when the file server is away: korvane-login on a pseudo-terminal (its
# screen in OUT), ACCOUNT and each PASSWORD in turn typed once the prompt
# shows; an attempt it could not judge (its list unreadable) is typed again
# at the prompt that comes back, for up to five minutes. One line in LOG:
# OUT's number, the start, the first prompt, the admission (0: none), the
# end, the status, the attempts not judged, the verdicts, the last words.
lock_through() {
    local log=$1 out=$2 account=$3 fifo off=0 pid w seen start prompt_at=0 admitted_at=0 waits=0 said= status=0 deadline
    shift 3
    start=$(now)
    fifo=$(mktemp -u /tmp/kv-fifo.XXXXXX)
    mkfifo "$fifo"
    TERM=linux script -qfec korvane-login /dev/null <"$fifo" >"$out" 2>&1 &
    pid=$!
    exec {w}>"$fifo"
    rm -f "$fifo"
    deadline=$((SECONDS + 300))
    while [ $# -gt 0 ]; do
        shown "login:" || break
        [ "$prompt_at" != 0 ] || prompt_at=$(now)
        printf '%s\r' "$account" >&"$w"
        shown "Password:" || break
        printf '%s\r' "$1" >&"$w"
        shown "Welcome to Korvane" "Login incorrect" "User list unreadable" "nobody could log in" || break
        case $seen in
            "User list unreadable") waits=$((waits + 1));;
            "Login incorrect") said="$said,refused"; shift;;
            "Welcome to Korvane") said="$said,admitted"; admitted_at=$(now); shift;;
            *) break;;
        esac
    done
    [ $# = 0 ] || said="$said,ended"
    while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do
        sleep 0.5
    done
    kill -0 "$pid" 2>/dev/null && { kill -9 "$pid"; status=91; }
    wait "$pid" || [ "$status" != 0 ] || status=$?
    exec {w}>&-
    echo "${out##*-} $start $prompt_at $admitted_at $(now) $status $waits ${said#,} $(tr -c '[:print:]' ' ' <"$out" | tail -c 160)" >>"$log"
}
# port_watcher ADDRESS AFTER STOP: whether the file server at ADDRESS
# takes a connection on its port (2049), looked at every half second by
# bash's own connect (a stopped server's port refuses at once; a look with
# a timeout of its own would time out on a busy machine); each change a
# line in /tmp/kv-port.log (the time, down or up). AFTER seconds after it
# is up again from down, makes the file STOP and ends (so it does after
# five minutes without that).
port_watcher() {
    local address=$1 after=$2 stop=$3 state=up seen was_down= deadline=$((SECONDS + 300)) fd
    while [ "$SECONDS" -lt "$deadline" ]; do
        seen=down
        if { exec {fd}<>"/dev/tcp/$address/2049"; } 2>/dev/null; then
            exec {fd}>&-
            seen=up
        fi
        [ "$seen" = "$state" ] || echo "$(now) $seen" >>/tmp/kv-port.log
        state=$seen
        [ "$state" = down ] && was_down=1
        [ "$state" = up ] && [ -n "$was_down" ] && break
        sleep 0.5
    done
    sleep "$after"
    touch "$stop"
}
# lock_starter ACCOUNT PASSWORD TAG STOP: starts a lock_through every 1.5 s
# until the file STOP is there (at most 40), the odd ones with a wrong
# password first; the number started in /tmp/kv-TAG.started, a line each
# in /tmp/kv-TAG.log.
lock_starter() {
    local account=$1 password=$2 tag=$3 stop=$4 n=0
    while [ ! -e "$stop" ] && [ "$n" -lt 40 ]; do
        n=$((n + 1))
        if [ $((n % 2)) = 1 ]; then
            lock_through "/tmp/kv-$tag.log" "/tmp/kv-$tag-$n.out" "$account" "wrong$n" "$password" &
        else
            lock_through "/tmp/kv-$tag.log" "/tmp/kv-$tag-$n.out" "$account" "$password" &
        fi
        echo "$n" >"/tmp/kv-$tag.started"
        sleep 1.5
    done
    wait
}
# watcher FILE UNTIL: the list's size every tenth of a second; says when it
# was empty or gone.
watcher() {
    local file=$1 until=$2 size
    while [ "$(date +%s)" -lt "$until" ]; do
        size=$(stat -c %s "$file" 2>/dev/null) || size=gone
        [ "$size" = 0 ] || [ "$size" = gone ] && echo "$(now) $size" >>/tmp/kv-empty.log
        sleep 0.1
    done
    echo "$(now) watched" >>/tmp/kv-watched.log
}
'''


def as_alice(command):
    """A shell command run as alice (uid 1000 on both machines), with her list."""
    return (f"setpriv --reuid=alice --regid=alice --init-groups env HOME=/home/alice "
            f"KORVANE_DRIVE_C={DRIVE_C} sh -c '{command}'")


def as_alice_bash(command):
    """A bash command with the scenario's functions (/run/kv-nfs.sh), run as alice."""
    return (f"setpriv --reuid=alice --regid=alice --init-groups env HOME=/home/alice KORVANE_DRIVE_C={DRIVE_C} "
            f"bash -c {shlex.quote('source /run/kv-nfs.sh; ' + command)}")


def as_root_bash(command):
    return f"bash -c {shlex.quote('source /run/kv-nfs.sh; ' + command)}"


def in_background(command):
    """command started apart from the serial line's shell, left running."""
    return f"setsid -f {command} >/dev/null 2>&1 </dev/null"


class shared_list(scenario.booted):

    @classmethod
    def boot(cls):
        drive, cls.deb = scenario.package_drive(cls.workspace())
        port = machine_module.free_port()
        cls.server = cls.start_machine("server", drives=[drive],
                                       network=machine_module.private_network(port, True, 1))
        cls.client = cls.start_machine("client", drives=[drive],
                                       network=machine_module.private_network(port, False, 2))
        for number, m in enumerate((cls.server, cls.client), start=1):
            m.wait_for_shell()
            m.must(f"hostname korvane-{m.name}; dev=$(ls /sys/class/net | grep -vx lo | head -n1); "
                   f"ip addr add 10.0.2.{number}/24 dev $dev && ip link set $dev up && "
                   f"mkdir -p /mnt/package && mount -o ro,noload /dev/vdb /mnt/package")

    def test_1_the_share_is_exported_and_mounted_on_both(self):
        # Exported with root squashed: alice's folder is made on the server's
        # own disk, and everything on the share is done as alice.
        self.server.must("mkdir -p /srv/shared/alice && chown alice:alice /srv/shared/alice && "
                         "chmod 0700 /srv/shared/alice && "
                         "echo '/srv/shared 10.0.2.0/24(rw,sync,no_subtree_check)' >/etc/exports && "
                         "systemctl start nfs-server && exportfs -v | grep -q /srv/shared", timeout=300)
        for m in (self.server, self.client):
            m.wait_until(f"mkdir -p {SHARE} && mount -t nfs4 -o vers=4.2 {SERVER_ADDRESS}:/srv/shared {SHARE}",
                         300, f"the share mounted on the {m.name}", pause=3)
        self.client.must(as_alice(f"echo from-the-client >{DRIVE_C}/seen"))
        self.assertEqual(self.server.must(f"cat /srv/shared/alice/seen && rm /srv/shared/alice/seen"),
                         "from-the-client\n")

    def test_2_the_package_on_both_and_a_list_on_the_share(self):
        for m in (self.server, self.client):
            m.must(f"cd /mnt/package && apt-get install -y ./{self.deb}", timeout=600)
        # The server has just started: in its grace period (90 s) it takes
        # no new lock, and init says it is not answering until then.
        made = self.server.wait_until(as_alice(f"printf \"%s\\n%s\\n%s\\n\" {NAME} {PASSWORD} {PASSWORD} | "
                                               f"korvane-userlist init"), 300,
                                      "the list made once the server's grace period is over", pause=5)
        self.assertIn(f"{DRIVE_C}/user.lis", made)
        shown = self.client.must(as_alice("korvane-userlist show"))
        self.assertIn(NAME, shown)
        type(self).shown_before = shown

    def test_3_the_right_password_admits_on_the_other_machine(self):
        c = self.client
        c.must("openvt -c 5 -s -- " + as_alice("exec korvane-login"))
        c.wait_for_prompt(5, "login:")
        c.type(NAME + "\n")
        c.wait_for_prompt(5, "Password:")
        c.type("wrong\n")
        c.wait_for_journal(f"FAILED LOGIN 1 ON /dev/tty5 FOR {NAME}", 1, "the wrong password refused")
        c.wait_for_prompt(5, "login:")
        c.screendump(f"{self.out}/nfs_login_prompt.png")
        c.type(NAME + "\n")
        c.wait_for_prompt(5, "Password:")
        c.type(PASSWORD + "\n")
        c.wait_for_journal(f"LOGIN ON /dev/tty5 BY {NAME}", 1, "the right password admitted")
        # The admission's last login went back to the share: the server sees it.
        shown = self.server.must(as_alice("korvane-userlist show"))
        self.assertNotEqual(shown, self.shown_before, "the last login was not recorded")
        self.server.must(as_alice("korvane-userlist check"))

    def admits(self, m, account, password, log="/tmp/kv-check.out"):
        """Whether korvane-login on m admits account with password; its output."""
        status, output = m.run(as_alice_bash(f"drive {log} korvane-login login: {account} Password: {password}; "
                                             f"echo status $?; cat -v {log}"), timeout=180)
        return "Welcome to Korvane" in output, output

    def writers_ready(self):
        """The writers' functions on both machines, none of their files
        left, and their accounts in the list (added with korvane-master
        where missing)."""
        s = self.server
        for m in (s, self.client):
            m.must(f"cat >/run/kv-nfs.sh <<'KVEOF'\n{GUEST_SCRIPT}\nKVEOF\nchmod 0644 /run/kv-nfs.sh; "
                   f"rm -f /tmp/kv-*")
        listed = s.must(as_alice("korvane-userlist show")).split()
        for account, password in [*LOGINS.values()] + [(a, tag + "0pw") for a, tag in PASSWORDS.values()]:
            if account in listed:
                continue
            output = s.must(as_alice_bash(f"drive /tmp/kv-master.out korvane-master login: {NAME} Password: "
                                          f"{PASSWORD} Modify: {account} Password: {password} 'Verify  :' "
                                          f"{password}; cat -v /tmp/kv-master.out"), timeout=180)
            self.assertIn("Password Updated", output)
        s.must(as_alice("korvane-userlist check"))

    def test_4_writers_on_both_kills_and_a_server_restart_lose_nothing(self):
        s, c = self.server, self.client
        # 1. The writers' accounts, added with korvane-master.
        self.writers_ready()
        # 2. On both machines at once: a password writer, a login writer, a
        #    killer of lock holders (stopping 30 s before the writers), and on
        #    the server a watcher of the list's size.
        started = time.monotonic()
        for m in (s, c):
            account, tag = PASSWORDS[m.name]
            login, login_password = LOGINS[m.name]
            until = f"until=$(( $(date +%s) + {WRITING_S} )); "
            m.must(in_background(as_alice_bash(until + f"passwd_writer {account} {tag} $until; "
                                                        f"touch /tmp/kv-{tag}.done")) + "; " +
                   in_background(as_alice_bash(until + f"login_writer {login} {login_password} l{tag} $until; "
                                                        f"touch /tmp/kv-l{tag}.done")) + "; " +
                   in_background(as_root_bash(until + "killer $((until - 30)); touch /tmp/kv-killer.done")))
        s.must(in_background(as_root_bash(f"watcher /srv/shared/alice/user.lis $(( $(date +%s) + {WRITING_S + 60} ))")))
        # 3. The file server restarted while they write.
        time.sleep(max(0.0, RESTART_AFTER_S - (time.monotonic() - started)))
        restart_start = time.monotonic()
        s.must("systemctl restart nfs-server", timeout=300)
        print(f"nfs-server restarted at {restart_start - started:.0f} s, "
              f"in {time.monotonic() - restart_start:.1f} s", flush=True)
        for m in (s, c):
            m.wait_until("test $(ls /tmp/kv-*.done | wc -l) = 3", WRITING_S + 300, f"the writers' end on the {m.name}",
                         pause=5)
        # 4. No lock is left: a new writer takes it at once, on both.
        for m in (s, c):
            m.must(as_alice(f"flock -n -E 99 {DRIVE_C}/user.lis.lock true"))
        # 5. The list is valid, on both.
        for m in (s, c):
            m.must(as_alice("korvane-userlist check"))
        self.assertEqual(s.run("cat /tmp/kv-empty.log")[1].strip() if s.run("test -s /tmp/kv-empty.log")[0] == 0
                         else "", "", "the list was empty or gone at these moments (server's time, size)")
        # 6. What each writer reported, and how long each waited.
        bound = EDIT_WAIT_S + WAIT_MARGIN_S
        problems, last = [], {}
        for m in (s, c):
            account, tag = PASSWORDS[m.name]
            lines = m.must(f"cat /tmp/kv-{tag}.log").splitlines()
            kills = m.run("cat /tmp/kv-kills.log")[1].splitlines()
            logins = m.must(f"cat /tmp/kv-l{tag}.log").splitlines()
            statuses, longest = {}, 0.0
            for line in lines:
                password, status, start, end = line.split()[:4]
                statuses[status] = statuses.get(status, 0) + 1
                if status == "0":
                    last[account] = password
                if status not in ("0", "4", "137"):
                    problems.append(f"{m.name}: passwd {account}: {line}")
                if status != "137":
                    longest = max(longest, float(end) - float(start))
                    if float(end) - float(start) > bound:
                        problems.append(f"{m.name}: passwd {account} took {float(end) - float(start):.1f} s: {line}")
            said, login_longest = {}, 0.0
            for line in logins:
                status, outcome, sent, end = line.split()[:4]
                said[outcome] = said.get(outcome, 0) + 1
                if outcome.startswith("refused"):
                    problems.append(f"{m.name}: a right password refused: {line}")
                if outcome.startswith("admitted") and status == "0":
                    login_longest = max(login_longest, float(end) - float(sent))
                    if float(end) - float(sent) > bound:
                        problems.append(f"{m.name}: login took {float(end) - float(sent):.1f} s: {line}")
            # A login says only in the auth log that it did not record the last login.
            unrecorded = m.run("journalctl -b --no-pager -o short-monotonic -t korvane-login -t korvane-userlist "
                               "| grep -e 'not recorded' -e busy -e 'not answering' -e cannot")[1]
            print(f"{m.name}: passwd {account}: {len(lines)} tries, statuses {statuses}, longest {longest:.1f} s; "
                  f"logins {login_longest:.1f} s at most: {said}; {len(kills)} killed, "
                  f"{sum('holding' in k for k in kills)} holding a lock; the auth log's refusals:\n{unrecorded}",
                  flush=True)
        # 7. Every right password admits on the other machine: the last one
        #    each password writer reported set, the login writers' and admin's.
        other = {"server": c, "client": s}
        for m in (s, c):
            account, tag = PASSWORDS[m.name]
            if account not in last:
                problems.append(f"{m.name}: no password of {account} was reported set")
                continue
            admitted, output = self.admits(other[m.name], account, last[account])
            if not admitted:
                problems.append(f"{account}'s last password reported set ({last[account]}, on the {m.name}) "
                                f"refused on the {other[m.name].name}:\n{output}")
            login, login_password = LOGINS[m.name]
            admitted, output = self.admits(other[m.name], login, login_password)
            if not admitted:
                problems.append(f"{login}'s password refused on the {other[m.name].name}:\n{output}")
        admitted, output = self.admits(c, NAME, PASSWORD)
        if not admitted:
            problems.append(f"{NAME}'s password refused on the client:\n{output}")
        # 8. And a new password writer is done at once, on both.
        for m in (s, c):
            account, tag = PASSWORDS[m.name]
            output = m.must(as_alice_bash(f"start=$(now); printf '%s\\n%s\\n' {tag}end {tag}end | "
                                          f"korvane-userlist passwd {account} && "
                                          f"awk \"BEGIN {{ print \\\"took\\\", $(now) - $start }}\""))
            took = float(output.split("took")[-1])
            print(f"{m.name}: a last passwd {account} after the writers took {took:.1f} s", flush=True)
            if took > bound:
                problems.append(f"{m.name}: a last passwd, alone, took {took:.1f} s")
        self.assertEqual(problems, [], "\n".join(problems))

    def test_5_locks_started_during_a_server_restart_hold_and_admit(self):
        s, c = self.server, self.client
        self.writers_ready()  # the accounts are there after test_4
        # 1. On both machines, a lock started every 1.5 s (half of them typed
        #    a wrong password first, then the right one) until the file
        #    server is back, a password writer, and a watcher of the server's
        #    port that says when it was away and when it was back.
        for m in (s, c):
            account, tag = PASSWORDS[m.name]
            login, login_password = LOGINS[m.name]
            m.must(in_background(as_root_bash(f"port_watcher {SERVER_ADDRESS} {LOCKS_AFTER_START_S} "
                                              f"/tmp/kv-window.stop")) + "; " +
                   in_background(as_alice_bash(f"lock_starter {login} {login_password} w{tag} /tmp/kv-window.stop; "
                                               f"touch /tmp/kv-w{tag}.done")) + "; " +
                   in_background(as_alice_bash(f"until=$(( $(date +%s) + {WINDOW_PASSWD_S} )); "
                                               f"passwd_writer {account} r{tag} $until; touch /tmp/kv-r{tag}.done")))
        # 2. The file server stopped, held stopped a while, and started again
        #    while they start.
        time.sleep(LOCKS_BEFORE_STOP_S)
        s.must(as_root_bash(f"now >/tmp/kv-server.stopping && systemctl stop nfs-server && now >/tmp/kv-server.stopped && "
                            f"sleep {SERVER_AWAY_S} && now >/tmp/kv-server.starting && systemctl start nfs-server && "
                            f"now >/tmp/kv-server.started"), timeout=300)
        marks = {mark: float(s.must(f"cat /tmp/kv-server.{mark}")) for mark in ("stopping", "stopped", "starting", "started")}
        print(f"nfs-server stopped in {marks['stopped'] - marks['stopping']:.1f} s, held stopped "
              f"{marks['starting'] - marks['stopped']:.1f} s, started in {marks['started'] - marks['starting']:.1f} s",
              flush=True)
        # 3. Every lock ends by itself, admitted (each gives up after 5 min).
        for m in (s, c):
            tag = PASSWORDS[m.name][1]
            m.wait_until(f"test -e /tmp/kv-w{tag}.done -a -e /tmp/kv-r{tag}.done", 400,
                         f"the restart's locks' end on the {m.name}", pause=5)
        # 4. Each lock held until the file server answered, then admitted
        #    the right password, and refused the wrong one typed before it;
        #    no password writer said the list was missing.
        problems = []
        for m in (s, c):
            account, tag = PASSWORDS[m.name]
            port = [line.split() for line in m.must("cat /tmp/kv-port.log").splitlines()]
            downs = [float(when) for when, state in port if state == "down"]
            ups = [float(when) for when, state in port if state == "up" and downs and float(when) > downs[0]]
            if not downs or not ups:
                problems.append(f"{m.name}: the file server was never seen away and back: {port}")
                continue
            away, back = downs[0], ups[0]
            started, lines = int(m.must(f"cat /tmp/kv-w{tag}.started")), m.must(f"cat /tmp/kv-w{tag}.log").splitlines()
            if len(lines) != started:
                problems.append(f"{m.name}: {started} locks started, {len(lines)} reported")
            waits, held = [], 0
            for line in sorted(lines, key=lambda line: int(line.split()[0].split(".")[0])):
                out, start, prompt, admitted, end, status, not_judged, said = line.split()[:8]
                number, start = int(out.split(".")[0]), float(start)
                expected = "refused,admitted" if number % 2 else "admitted"
                if said != expected or status != "0":
                    problems.append(f"{m.name}: lock {number} said {said} (not {expected}), status {status}: {line}")
                if away <= start < back and int(not_judged) > 0:
                    held += 1
                when = "before" if start < away else "while away" if start < back else "after"
                waits.append(f"lock {number} started {when} ({start - away:+.1f} s): " +
                             (f"prompt in {float(prompt) - start:.1f} s, " if float(prompt) else "no prompt, ") +
                             f"{not_judged} not judged, " +
                             (f"admitted {float(admitted) - start:.1f} s after its start, "
                              f"{float(admitted) - back:+.1f} s from the server's return" if float(admitted) else
                              "never admitted"))
            if held == 0:
                problems.append(f"{m.name}: no lock started while the file server was away had to wait for it")
            tries = m.must(f"cat /tmp/kv-r{tag}.log").splitlines()
            statuses = {}
            for line in tries:
                statuses[line.split()[1]] = statuses.get(line.split()[1], 0) + 1
                if "there is no user list" in line or line.split()[1] not in ("0", "4"):
                    problems.append(f"{m.name}: passwd {account} during the restart: {line}")
            print(f"{m.name}: away {back - away:.1f} s; {started} locks started, "
                  f"{sum(away <= float(line.split()[1]) < back for line in lines)} of them while it was away:\n  " +
                  "\n  ".join(waits) + f"\n{m.name}: passwd {account} during the restart: {len(tries)} tries, "
                  f"statuses {statuses}", flush=True)
        self.assertEqual(problems, [], "\n".join(problems))


if __name__ == "__main__":
    scenario.main(shared_list)
