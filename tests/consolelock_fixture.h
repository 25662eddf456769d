// The console lock's end-to-end fixtures, shared by consolelock_*_e2e_test.cpp:
// the real consoles as the test sees them, a lock always undone, logind's stand-in.
#pragma once

#include <fcntl.h>
#include <linux/kd.h>
#include <linux/vt.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <syslog.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "consolelock/keymap.h"
#include "log_socket.h"
#include "pty_session.h"
#include "test_drive.h"

namespace consolelock_e2e {

const char* const SYSRQ = "/proc/sys/kernel/sysrq";
const char* const PRINTK = "/proc/sys/kernel/printk";  // console log level, default, minimum, boot default
const char* const RECORD = "/run/korvane/consolelock.state";  // the lock's record, for a takeover after it died

// The kernel's console log level and its minimum (which keeps its messages
// off the consoles).
int console_loglevel();
int minimum_console_loglevel();

// How long a wait for something the lock does may last at most. Each such
// wait ends the moment it happens (or the lock ends): the event decides, not
// a clock a loaded machine can outrun. The limit only keeps a broken lock
// from holding a test for ever.
constexpr int EVENT_LIMIT_MS = 60000;

// ---- The kernel's consoles, as the test sees them ------------------------------------------

// The console on the screen; the consoles the kernel holds, a bit each; and
// whether console `number` is one of them.
int active_console(int control);
unsigned short consoles_in_use(int control);
bool allocated(int control, int number);

// Asks for console `number` and says whether it came to the screen within
// `ms`; with switching locked it never does.
bool switch_to(int control, int number, int ms);

// The text of console `number`'s cursor line, up to the cursor.
std::string before_cursor(int number);

// The whole text of console `number`, a line break after each row.
std::string screen_text(int number);

// Waits until console `number`'s cursor stands right after `prompt` at the
// start of a line, as after login's "login: " or "Password: ".
bool wait_for_prompt(int number, const std::string& prompt, int ms = EVENT_LIMIT_MS);

// Types on console `number` as its keyboard would.
void type_on(int number, const std::string& keys);

// The processes whose controlling terminal is console `number`; with
// `logins_only`, only each login (its session's leader), not its dialogue.
std::vector<pid_t> processes_on(int number, bool logins_only = true);

// Waits until a login runs on console `number` and shows its prompt. The
// lock shows its console before it resets it and starts login there, so a
// prompt alone may still be an earlier login's, and keys typed at it would
// be flushed with the reset.
bool wait_for_login_prompt(int number, int ms = EVENT_LIMIT_MS);

// Waits until a login runs on console `number` that is none of `earlier`
// (one look at the processes each time: a killed login may still be seen
// by one look and be gone by the next).
bool wait_for_another_login(int number, const std::vector<pid_t>& earlier, int ms = EVENT_LIMIT_MS);

// The environment that preloads the login stand-in (consolelock_login_stand_in.cpp)
// into the lock and its logins, with `variables` for it; from `folder` when
// given (a copy another user can reach), else from the build's.
inline std::vector<std::string> with_login_stand_in(std::vector<std::string> variables, const std::string& folder = "")
{
    const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
    const char* const name = "consolelock_test_login_stand_in.so";
    variables.push_back("LD_PRELOAD=" + (folder.empty() ? program_path(name) : folder + "/" + name));
    variables.push_back(std::string("ASAN_OPTIONS=") + (sanitizer_options != nullptr ? sanitizer_options : "") +
                        ":verify_asan_link_order=0");  // the stand-in comes before the sanitizer's library
    return variables;
}

// ---- The keymap, as the kernel gives it -----------------------------------------------------

// The whole keymap as the kernel gives it through `control`.
inline std::vector<unsigned short> kernel_entries(int control)
{
    std::vector<unsigned short> entries;
    for (int table = 0; table < KEYMAP_TABLES; ++table)
        for (int key = 0; key < KEYMAP_KEYS; ++key) {
            struct kbentry entry {static_cast<unsigned char>(table), static_cast<unsigned char>(key), 0};
            entries.push_back(ioctl(control, KDGKBENT, &entry) == 0 ? entry.kb_value : 0xffff);
        }
    return entries;
}

// Keys no keyboard of this machine has, bound for the test as a keymap
// loaded with loadkeys could bind any key (the kernel's K(type, action):
// Console_2, SAK, Boot, Spawn_Console, Decr_Console, Last_Console, a
// letter); given back after.
struct planted_keys {
    int control;
    struct planted {
        unsigned char table, key;
        unsigned short value, before;
    };
    std::vector<planted> keys{{0, 248, 0x0501, 0}, {0, 249, 0x020f, 0}, {0, 250, 0x020c, 0}, {0, 251, 0x0212, 0},
                              {0, 252, 0x0210, 0}, {0, 253, 0x0206, 0}, {0, 254, 'q', 0}};
    bool planted_all = true;
    explicit planted_keys(int fd) : control(fd)
    {
        for (planted& p : keys) {
            struct kbentry entry {p.table, p.key, 0};
            planted_all = planted_all && ioctl(control, KDGKBENT, &entry) == 0;
            p.before = entry.kb_value;
            entry.kb_value = p.value;
            planted_all = planted_all && ioctl(control, KDSKBENT, &entry) == 0;
        }
    }
    ~planted_keys()
    {
        for (const planted& p : keys) {
            struct kbentry entry {p.table, p.key, p.before};
            ioctl(control, KDSKBENT, &entry);
        }
    }
};

// The consolelock processes `parent` started (its watcher), from /proc.
inline std::vector<pid_t> watchers_of(pid_t parent)
{
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = read_file(entry.path().string() + "/stat");
        std::size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(consolelock") == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        fields >> state >> ppid;
        if (ppid == parent && state != 'Z')
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

inline bool alive(pid_t pid)
{
    return ::kill(pid, 0) == 0 && read_file("/proc/" + std::to_string(pid) + "/stat").find(") Z") == std::string::npos;
}

// Sends SIGTERM to each of `pids` as it goes out of scope: a test's lock
// processes ended, however the test ends.
struct terminated_at_end {
    std::vector<pid_t>& pids;
    ~terminated_at_end()
    {
        for (pid_t pid : pids)
            ::kill(pid, SIGTERM);
    }
};

// Waits until none of `pids` is alive: a lock's processes after its end.
inline bool all_ended(const std::vector<pid_t>& pids, int ms = EVENT_LIMIT_MS)
{
    return wait_until([&] { return std::none_of(pids.begin(), pids.end(), alive); }, ms);
}

// ---- The fixture: a lock on the real consoles, always undone -------------------------------

class console_lock : public testing::Test {
protected:
    int control = -1;
    int original = -1;         // the console on the screen when the test began
    unsigned short in_use = 0; // the consoles the kernel held then
    int lock = -1;             // the lock's console, once it showed
    test_drive drive;
    std::unique_ptr<pty_session> program;
    std::string programs_folder;  // where start() runs the programs from; the build's when empty

    void SetUp() override
    {
        control = ::open("/dev/tty0", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (control < 0 || (original = active_console(control)) < 0)
            GTEST_SKIP() << "skipped: no usable kernel virtual consoles here (/dev/tty0: " << std::strerror(errno)
                         << "); these tests need them, and root";
        in_use = consoles_in_use(control);
        ::unlink(RECORD);  // no lock of an earlier run to take over
        drive.write_list(list_line(make_record("demo", "korvane", "Mon Jan 05 10:00:00 2026\n")));
    }

    void TearDown() override
    {
        if (control < 0)
            return;
        if (program && program->running()) {
            program->send_signal(SIGTERM);
            if (!program->wait_exit(5000))
                program->send_signal(SIGKILL);
        }
        program.reset();
        // Whatever a failed test left behind: a login on the lock's console,
        // switching locked, another console shown, the lock's console held.
        if (lock > 0)
            for (pid_t left : processes_on(lock))
                ::kill(left, SIGKILL);
        ioctl(control, VT_UNLOCKSWITCH, 0);
        ::klogctl(7, nullptr, 0);  // SYSLOG_ACTION_CONSOLE_ON: the kernel's messages back, if a lock kept them
        switch_to(control, original, 3000);
        if (lock > 0 && (in_use & (1u << lock)) == 0)
            wait_until([&] { return ioctl(control, VT_DISALLOCATE, lock) == 0 || errno != EBUSY; }, 3000);
        ::unlink(RECORD);
        ::close(control);
    }

    // Starts `name` from the build (the console lock unless told) and waits
    // for its console to come to the screen with login's prompt on it.
    // `through`: a program and its arguments that start it (with its path
    // as their last argument), instead of the test itself.
    void start(const char* name = "consolelock", std::vector<std::string> environment = {},
               std::vector<std::string> through = {})
    {
        environment.push_back("KORVANE_DRIVE_C=" + drive.folder);
        std::string path = programs_folder.empty() ? program_path(name) : programs_folder + "/" + name;
        if (through.empty()) {
            program = std::make_unique<pty_session>(path, std::vector<std::string>{}, environment);
        } else {
            std::string starter = through.front();
            through.erase(through.begin());
            through.push_back(path);
            program = std::make_unique<pty_session>(starter, through, environment);
        }
        ASSERT_TRUE(wait_until([&] { return active_console(control) != original || !program->running(); },
                               EVENT_LIMIT_MS) && program->running())
            << "the active console never changed; the lock said: " << program->screen;
        lock = active_console(control);
        ASSERT_TRUE(wait_for_login_prompt(lock)) << "no login prompt on console " << lock << ": \""
                                                  << before_cursor(lock) << "\"";
    }

    // One attempt at login's prompts.
    void attempt(const std::string& name, const std::string& password)
    {
        ASSERT_TRUE(wait_for_prompt(lock, "login: ")) << before_cursor(lock);
        ASSERT_NO_FATAL_FAILURE(type_on(lock, name + "\r"));
        ASSERT_TRUE(wait_for_prompt(lock, "Password: ")) << before_cursor(lock);
        ASSERT_NO_FATAL_FAILURE(type_on(lock, password + "\r"));
    }

    // Kills the lock and its watcher with SIGKILL (as the out-of-memory
    // killer might both): the lock stopped first, so that it starts no new
    // watcher in the moment between. A dead lock, left for a takeover or
    // --unlock.
    void kill_lock_and_watcher()
    {
        program->send_signal(SIGSTOP);
        for (pid_t watcher : watchers_of(program->pid))
            ::kill(watcher, SIGKILL);
        program->send_signal(SIGKILL);
    }

    // Still locked: the lock's console on the screen, and a switch asked of
    // the kernel does not happen.
    void expect_locked()
    {
        EXPECT_TRUE(program->running()) << program->screen;
        EXPECT_EQ(active_console(control), lock);
        EXPECT_FALSE(switch_to(control, original, 300)) << "switched away from a locked console";
        EXPECT_EQ(active_console(control), lock);
    }

    // Ended with status 0 (or by `signal_number`) and put back everything
    // as the test found it.
    void expect_restored(int signal_number = 0)
    {
        ASSERT_TRUE(program->wait_exit(EVENT_LIMIT_MS)) << "the lock did not end";
        if (signal_number == 0) {
            EXPECT_EQ(program->exit_code(), 0) << program->exit_status << ": " << program->screen;
        } else {
            EXPECT_TRUE(WIFSIGNALED(program->exit_status) && WTERMSIG(program->exit_status) == signal_number)
                << program->exit_status << ": " << program->screen;
        }
        EXPECT_EQ(active_console(control), original);
        EXPECT_EQ(consoles_in_use(control), in_use) << "console " << lock << " was not freed";
        EXPECT_TRUE(processes_on(lock, false).empty()) << "a login outlived the lock";
        EXPECT_TRUE(switch_to(control, lock, EVENT_LIMIT_MS)) << "console switching stayed locked";
        EXPECT_TRUE(switch_to(control, original, EVENT_LIMIT_MS));
    }
};

// ---- The auth log of the lock, and logind's stand-in on a bus of the test's own ---------------

const char* const LOGIND = "org.freedesktop.login1";
const char* const LOGIND_PATH = "/org/freedesktop/login1";
const char* const MANAGER = "org.freedesktop.login1.Manager";
const char* const SESSION = "org.freedesktop.login1.Session";
const char* const MOCK = "org.freedesktop.DBus.Mock";

// A system bus of the test's own (dbus-daemon) with python3-dbusmock's
// logind template on it, and the test's connection to it.
struct mock_logind {
    std::string address;
    std::unique_ptr<pty_session> daemon, logind;
    sd_bus* bus = nullptr;

    ~mock_logind()
    {
        sd_bus_flush_close_unref(bus);
        for (auto* running : {logind.get(), daemon.get()})
            if (running != nullptr && running->running()) {
                running->send_signal(SIGTERM);
                running->wait_exit(3000);
            }
    }

    // Starts the bus, and logind on it unless told not to.
    void start(const std::string& folder, bool with_logind = true)
    {
        std::string socket = folder + "/system_bus";
        write_file(folder + "/bus.conf",
                   "<busconfig><type>system</type><listen>unix:path=" + socket +
                       "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                       "<allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                       "</policy></busconfig>");
        address = "unix:path=" + socket;
        daemon = std::make_unique<pty_session>("/usr/bin/dbus-daemon",
                                               std::vector<std::string>{"--config-file=" + folder + "/bus.conf",
                                                                        "--nofork"},
                                               std::vector<std::string>{});
        // Ready when a connection is made: the socket's file comes before
        // the daemon listens on it.
        ASSERT_TRUE(wait_until([&] { return connect(); }, EVENT_LIMIT_MS)) << "no dbus-daemon: " << daemon->screen;
        if (!with_logind)
            return;
        logind = std::make_unique<pty_session>(
            "/usr/bin/python3", std::vector<std::string>{"-m", "dbusmock", "--system", "--template", "logind"},
            std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + address});
        ASSERT_TRUE(wait_until([&] { return call(LOGIND_PATH, MANAGER, "ListSessions", ""); }, 10000))
            << "python3-dbusmock's logind did not come: " << logind->screen;
    }

    // Connects the test to the bus; false while the daemon does not answer.
    bool connect()
    {
        sd_bus* attempt = nullptr;
        if (sd_bus_new(&attempt) < 0)
            return false;
        sd_bus_set_address(attempt, address.c_str());
        sd_bus_set_bus_client(attempt, 1);
        if (sd_bus_start(attempt) < 0) {
            sd_bus_unref(attempt);
            return false;
        }
        bus = attempt;
        return true;
    }

    template <typename... Arguments>
    bool call(const char* path, const char* interface, const char* method, const char* types, Arguments... arguments)
    {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int r = sd_bus_call_method(bus, LOGIND, path, interface, method, &error, nullptr, types, arguments...);
        sd_bus_error_free(&error);
        return r >= 0;
    }

    void add_session(const char* id, const char* seat)
    {
        ASSERT_TRUE(call(LOGIND_PATH, MOCK, "AddSession", "ssusb", id, seat, 1000u, "demo", 1));
    }

    static std::string session_path(const char* id) { return std::string(LOGIND_PATH) + "/session/" + id; }

    // What loginctl lock-session does: the session emits Lock.
    void lock_session(const char* id) { ASSERT_TRUE(call(session_path(id).c_str(), SESSION, "Lock", "")); }
    void unlock_session(const char* id) { ASSERT_TRUE(call(session_path(id).c_str(), SESSION, "Unlock", "")); }

    void prepare_for_sleep(bool going)
    {
        ASSERT_TRUE(call(LOGIND_PATH, MOCK, "EmitSignal", "sssav", MANAGER, "PrepareForSleep", "b", 1, "b",
                         static_cast<int>(going)));
    }

    bool locked_hint(const char* id)
    {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int hint = 0;
        sd_bus_get_property_trivial(bus, LOGIND, session_path(id).c_str(), SESSION, "LockedHint", &error, 'b', &hint);
        sd_bus_error_free(&error);
        return hint != 0;
    }

    // The inhibitors held, as "what who why mode" each.
    std::vector<std::string> inhibitors()
    {
        std::vector<std::string> held;
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        if (sd_bus_call_method(bus, LOGIND, LOGIND_PATH, MANAGER, "ListInhibitors", &error, &reply, "") >= 0 &&
            sd_bus_message_enter_container(reply, 'a', "(ssssuu)") >= 0) {
            const char *what, *who, *why, *mode;
            std::uint32_t uid, pid;
            while (sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0)
                held.push_back(std::string(what) + " " + who + " " + why + " " + mode);
        }
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        return held;
    }
};

inline const std::vector<std::string> KORVANE_INHIBITOR = {"sleep Korvane lock the consoles before sleep delay"};

// The lock run through private_log, so that its auth log comes to the test;
// `--logind` on a bus of the test's own with logind's stand-in.
class logged_lock : public console_lock {
protected:
    std::unique_ptr<log_socket> log;
    mock_logind logind;

    void SetUp() override
    {
        console_lock::SetUp();
        if (IsSkipped())
            return;
        log = std::make_unique<log_socket>(drive.folder);
    }

    // Runs `name` from the build (the console lock unless told), `environment` added.
    void run(const std::vector<std::string>& arguments, const char* name = "consolelock",
             std::vector<std::string> environment = {})
    {
        environment.push_back("KORVANE_DRIVE_C=" + drive.folder);
        if (!logind.address.empty())
            environment.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + logind.address);
        program = std::make_unique<pty_session>(private_log_path(),
                                                in_private_log(log->path, program_path(name), arguments), environment);
    }

    // Starts logind's stand-in with sessions c1 on seat0 and c2 on seat1.
    void start_logind()
    {
        ASSERT_NO_FATAL_FAILURE(logind.start(drive.folder));
        ASSERT_NO_FATAL_FAILURE(logind.add_session("c1", "seat0"));
        ASSERT_NO_FATAL_FAILURE(logind.add_session("c2", "seat1"));
    }

    // Starts the service (`name`, `environment` added) with logind's
    // stand-in, and waits for its inhibitor.
    void start_service(const char* name = "consolelock", const std::vector<std::string>& environment = {})
    {
        ASSERT_NO_FATAL_FAILURE(start_logind());
        run({"--logind"}, name, environment);
        ASSERT_TRUE(wait_until([&] { return logind.inhibitors() == KORVANE_INHIBITOR; }, 5000))
            << "no inhibitor; the lock said: " << program->screen;
        EXPECT_EQ(active_console(control), original);
    }

    // Waits for the lock's console to come to the screen with login's prompt.
    void wait_locked()
    {
        ASSERT_TRUE(wait_until([&] { return active_console(control) != original; }, 5000))
            << "the active console never changed; the lock said: " << program->screen;
        lock = active_console(control);
        ASSERT_TRUE(wait_for_login_prompt(lock)) << "no login prompt on console " << lock;
    }

    // Unlocked, everything as the test found it, and the service still
    // there with a new inhibitor. The inhibitor comes before anything is put
    // back, the locked hint goes once everything is: only then may the test
    // switch to the lock's console (a switch asked while the kernel frees it
    // is dropped).
    void expect_waiting_again()
    {
        ASSERT_TRUE(wait_until([&] { return active_console(control) == original; }, EVENT_LIMIT_MS))
            << "never unlocked: " << program->screen;
        EXPECT_EQ(logind.inhibitors(), KORVANE_INHIBITOR) << "the consoles were given back before the inhibitor";
        ASSERT_TRUE(wait_until([&] { return !logind.locked_hint("c1"); }, EVENT_LIMIT_MS))
            << "still hinted locked: " << program->screen;
        EXPECT_EQ(active_console(control), original);
        EXPECT_EQ(consoles_in_use(control), in_use) << "console " << lock << " was not freed: " << program->screen;
        EXPECT_TRUE(processes_on(lock, false).empty()) << "a login outlived the lock";
        EXPECT_FALSE(logind.locked_hint("c1"));
        EXPECT_TRUE(switch_to(control, lock, 3000)) << "console switching stayed locked";
        EXPECT_TRUE(switch_to(control, original, 3000));
        EXPECT_TRUE(program->running()) << program->screen;
    }

    void expect_logged(const std::vector<std::string>& messages)
    {
        log->wait_for_entries(messages.size());
        log->wait_for_entries(messages.size() + 1, 200);
        std::vector<std::string> got;
        for (const log_entry& entry : log->entries) {
            got.push_back(entry.message);
            bool lock_entry =
                entry.message.rfind("CONSOLES ", 0) == 0 || entry.message.rfind("LOCK TAKEN OVER ", 0) == 0;
            bool admission = entry.message.rfind("LOGIN ON ", 0) == 0;
            EXPECT_EQ(entry.facility, LOG_AUTHPRIV) << entry.raw;
            EXPECT_EQ(entry.priority, admission ? LOG_INFO : LOG_NOTICE) << entry.raw;
            EXPECT_EQ(entry.ident, lock_entry ? "korvane-consolelock" : "korvane-login") << entry.raw;
            EXPECT_EQ(entry.raw.find("korvane\n"), std::string::npos) << "a password logged: " << entry.raw;
            EXPECT_EQ(entry.raw.find("wrong"), std::string::npos) << "a password logged: " << entry.raw;
        }
        EXPECT_EQ(got, messages) << log->all();
    }

    // The entries of login on the lock's console.
    std::string on_lock(const std::string& what) { return what + " ON /dev/tty" + std::to_string(lock); }
};

}  // namespace consolelock_e2e
