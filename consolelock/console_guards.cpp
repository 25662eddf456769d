// The lock's changes to the consoles and the guards that put them back.
// Not the order they are made in (consolelock.cpp).
#include "consolelock/console_guards.h"

#include <fcntl.h>
#include <sys/klog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "consolelock/config.h"
#include "consolelock/kernel_files.h"
#include "consolelock/virtual_console.h"
#include "platform/messages.h"
#include "platform/program.h"

namespace {

// klogctl's actions (the kernel's SYSLOG_ACTION_*, which no user header names).
constexpr int SYSLOG_ACTION_CONSOLE_OFF = 6;  // console log level to its minimum, the old one kept
// kernel_messages_back sends this action unconditionally, so it is also used where no level was
// kept.
constexpr int SYSLOG_ACTION_CONSOLE_ON = 7;   // the kept level back (nothing when none is kept)

// Replaces a file's whole content (the SysRq switch takes a new value so).
bool write_text(const char* path, const char* text, std::size_t length)
{
    // There is no O_CREAT, so a path that does not exist fails here with open's errno and nothing
    // is created.
    int fd = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A short write counts as a failure. There is no retry.
    bool written = ::write(fd, text, length) == static_cast<ssize_t>(length);
    // errno is saved across close so that the caller's strerror reports the write's error, not
    // close's.
    int error = errno;
    ::close(fd);
    errno = error;
    return written;
}

// The consoles found free but taken by another program, held open until
// the lock has its own.
struct passed_consoles : guard {
    // There is one slot per try of take_console, filled at index tries - 1, so at most CLAIM_TRIES
    // consoles are held. All of them close when take_console returns, on success or refusal.
    int fds[CLAIM_TRIES];
    passed_consoles()
    {
        for (int& fd : fds)
            fd = -1;
    }
    ~passed_consoles()
    {
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
};

// Whether the kernel's messages are off the consoles already (dmesg -D):
// the console log level at its minimum. Unknown counts as on.
bool kernel_messages_off()
{
    char text[64];
    if (read_kernel_file(PRINTK_PATH, text, sizeof text) < 0)
        return false;
    int level = 0, default_level = 0, minimum = 0;
    // Fewer than three numbers parsed counts as on. Example: "4 4 1 7" gives level 4 above minimum
    // 1, so on; "1 4 1 7" gives 1 <= 1, so off.
    return std::sscanf(text, "%d %d %d", &level, &default_level, &minimum) == 3 && level <= minimum;
}

// inherit_sysrq copies sizeof sysrq_setting::saved bytes out of the record, so both buffers must
// be the same size.
static_assert(sizeof(lock_record::sysrq_saved) == sizeof(sysrq_setting::saved));

constexpr const char* NO_CONSOLE_TEXT = "not on a Linux virtual console, or no permission: run it as root";

}  // namespace

// ---- Putting back ------------------------------------------------------------------------

console_control::~console_control()
{
    if (fd >= 0)
        ::close(fd);
}

taken_console::~taken_console()
{
    if (fd >= 0)
        ::close(fd);
    // The fd is closed first. Only a console this lock allocated is released; one that was already
    // allocated is left as it was.
    if (allocated_by_us && !release_console(control, number))
        say_error("could not free console %d: %s", number, std::strerror(errno));
}

shown_console::~shown_console()
{
    // An original of zero or less (none found by show_console) means no switch back.
    if (original > 0 && !activate_console(control, original))
        say_error("could not switch back to console %d: %s; use chvt %d", original, std::strerror(errno), original);
}

sysrq_setting::~sysrq_setting()
{
    // The exact bytes read earlier, `length` of them, are written back, so a trailing newline is
    // restored as it was.
    if (changed && !write_text(path, saved, length))
        say_error("could not give SysRq its value back (%s: %s)", path, std::strerror(errno));
}

kernel_messages::~kernel_messages()
{
    if (quieted)
        kernel_messages_back();
}

harmless_keymap::~harmless_keymap()
{
    // Only the `count` kept entries go back, with the false flag, as against the true flag used
    // when they were made harmless.
    if (count > 0 && !write_keymap_entries(control, kept, count, false))
        say_error("could not put the keymap back (%s); load it again with loadkeys", std::strerror(errno));
}

switching_forbidden::~switching_forbidden()
{
    if (locked && !unlock_switching(control))
        say_error("could not unlock console switching: %s; run '%s --unlock'", std::strerror(errno), invoked_name());
}

// ---- Changing ----------------------------------------------------------------------------

int open_control(console_control& control)
{
    control.fd = open_console_control();
    if (control.fd < 0)
        return refuse(EXIT_NO_CONSOLE, "%s (%s: %s)", NO_CONSOLE_TEXT, CONSOLE_CONTROL_PATH, std::strerror(errno));
    return EXIT_DONE;
}

int claim_control(console_control& control)
{
    if (int status = open_control(control); status != EXIT_DONE)
        return status;
    // A failed claim means another instance holds it. The fd stays in `control`, whose destructor
    // closes it.
    if (!claim_console_control(control.fd))
        return refuse(EXIT_RUNNING, "another consolelock is running on this machine; nothing changed");
    return EXIT_DONE;
}

int take_console(taken_console& console, int control)
{
    console.control = control;
    // Found free is not yet ours: another program may have taken it
    // between the question and the open. Then it is left to that one, held
    // open meanwhile so that the kernel offers the next.
    passed_consoles passed;
    for (int tries = 1;; ++tries) {
        int number = free_console(control);
        if (number < 0)
            return refuse(EXIT_LOCK_FAILED, "no free virtual console: %s; nothing locked", std::strerror(errno));
        // This is asked before the open, because opening a console device allocates it. So
        // allocated_by_us tells whether this lock brought the console into being.
        bool was_allocated = console_allocated(control, number);
        console_device(number, console.device, sizeof console.device);
        int fd = ::open(console.device, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            return refuse(EXIT_LOCK_FAILED, "cannot open %s: %s; nothing locked", console.device, std::strerror(errno));
        if (!console_taken_by_another(number)) {
            console.fd = fd;
            console.number = number;
            console.allocated_by_us = !was_allocated;
            // The console's terminal settings as first found are kept in `fresh`. The result of
            // tcgetattr is not checked.
            tcgetattr(console.fd, &console.fresh);
            return EXIT_DONE;
        }
        // This fd stays open in `passed` so that free_console offers another number next time.
        // With CLAIM_TRIES at 3, three consoles taken by others end the lock.
        passed.fds[tries - 1] = fd;
        if (tries == CLAIM_TRIES)
            return refuse(EXIT_LOCK_FAILED, "other programs took each free console found (the last %s); nothing locked",
                          console.device);
    }
}

int adopt_console(taken_console& console, int control, const lock_record& dead)
{
    // When another program holds the dead lock's console, a new one is taken as for a fresh lock.
    if (console_taken_by_another(dead.lock_console))
        return take_console(console, control);
    console.control = control;
    console.number = dead.lock_console;
    console_device(console.number, console.device, sizeof console.device);
    bool was_allocated = console_allocated(control, console.number);
    console.fd = ::open(console.device, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (console.fd < 0)
        return refuse(EXIT_LOCK_FAILED, "cannot open %s: %s", console.device, std::strerror(errno));
    console.allocated_by_us = !was_allocated;  // else freed, if the dead lock made it, by free_leftover_console
    // The terminal settings recorded by the dead lock are used instead of the console's current
    // ones.
    console.fresh = dead.fresh;
    return EXIT_DONE;
}

int free_leftover_console(console_control& claimed, int number)
{
    console_control again;
    if (int status = open_control(again); status != EXIT_DONE)
        return status;
    ::close(claimed.fd);
    claimed.fd = again.fd;
    // This keeps `again`'s destructor from closing the fd that `claimed` now owns.
    again.fd = -1;
    if (!claim_console_control(claimed.fd))
        return refuse(EXIT_RUNNING, "another consolelock started meanwhile; console %d stays allocated", number);
    if (!release_console(claimed.fd, number))
        say_error("could not free console %d: %s", number, std::strerror(errno));
    return EXIT_DONE;
}

int show_console(shown_console& shown, int control, int number)
{
    shown.control = control;
    // The original is read before switching, so the guard also switches back when this lock's own
    // switch fails.
    shown.original = active_console(control);
    if (!activate_console(control, number))
        return refuse(EXIT_LOCK_FAILED, "cannot switch to console %d: %s; nothing locked", number,
                      std::strerror(errno));
    return EXIT_DONE;
}

int turn_sysrq_off(sysrq_setting& sysrq, const char* path)
{
    sysrq.path = path;
    ssize_t n = read_kernel_file(path, sysrq.saved, sizeof sysrq.saved);
    // A kernel without the SysRq file is not an error: `changed` stays false and nothing is put
    // back.
    if (n < 0 && errno == ENOENT)
        return EXIT_DONE;
    if (n < 0)
        return refuse(EXIT_LOCK_FAILED, "cannot read SysRq (%s: %s); nothing locked", path, std::strerror(errno));
    sysrq.length = static_cast<std::size_t>(n);
    // SysRq already off is left unmarked, so the destructor writes nothing.
    if (std::strcmp(sysrq.saved, "0") == 0 || std::strcmp(sysrq.saved, "0\n") == 0)
        return EXIT_DONE;
    if (!write_text(path, "0\n", 2))
        return refuse(EXIT_LOCK_FAILED, "cannot turn SysRq off (%s: %s); nothing locked", path,
                      std::strerror(errno));
    sysrq.changed = true;
    return EXIT_DONE;
}

void inherit_sysrq(sysrq_setting& sysrq, const lock_record& dead)
{
    if (dead.sysrq_changed == 0)
        return;
    std::memcpy(sysrq.saved, dead.sysrq_saved, sizeof sysrq.saved);
    sysrq.length = static_cast<std::size_t>(dead.sysrq_length);
    sysrq.changed = true;
}

void inherit_messages(kernel_messages& messages, const lock_record& dead)
{
    // This is an OR, so a quieting done by this lock itself is not lost.
    messages.quieted = messages.quieted || dead.messages_quieted != 0;
}

void quiet_kernel(kernel_messages& messages)
{
    // A level someone had already put at its minimum is not marked as quieted, so it is never
    // turned back on.
    if (!kernel_messages_off())  // else they stay off after, as someone set them
        messages.quieted = klogctl(SYSLOG_ACTION_CONSOLE_OFF, nullptr, 0) == 0;
}

void kernel_messages_back() { klogctl(SYSLOG_ACTION_CONSOLE_ON, nullptr, 0); }

int make_keymap_harmless(harmless_keymap& keys, int control, kept_record& record, const lock_record* dead)
{
    keys.control = control;
    if (dead != nullptr) {
        // The dead lock's kept originals are given to harmful_entries as entries already kept. It
        // returns the new total, or a negative value when more than KEYMAP_KEPT_MAX would be
        // needed.
        std::memcpy(keys.kept, dead->keymap, sizeof keys.kept);
        keys.count = dead->keymap_kept;
    }
    // The map is shared by every call, so this function and keep_keymap_harmless must not run at
    // the same time.
    static kernel_keymap map;  // 128 KiB: not on the stack
    if (!read_keymap(control, map))
        return refuse(EXIT_LOCK_FAILED, "cannot read the keymap: %s; nothing locked", std::strerror(errno));
    int count = harmful_entries(map, keys.kept, keys.count, KEYMAP_KEPT_MAX);
    if (count < 0)
        return refuse(EXIT_LOCK_FAILED,
                      "the keymap has more than %d keys that switch consoles, signal or reboot; nothing locked",
                      KEYMAP_KEPT_MAX);
    record.now.keymap_kept = count;
    std::memcpy(record.now.keymap, keys.kept, sizeof record.now.keymap);
    // The originals reach the record before the keymap is written, so a lock killed in between can
    // still have them put back.
    record.save();  // kept before anything is changed
    keys.count = count;
    if (!write_keymap_entries(control, keys.kept, count, true))
        return refuse(EXIT_LOCK_FAILED, "cannot take the console actions off the keymap: %s; nothing locked",
                      std::strerror(errno));
    return EXIT_DONE;
}

void put_back_record(const lock_record& dead, console_control& claimed, const char* sysrq_path)
{
    {
        // The guards a lock holds, as the dead one held them, put back in
        // the same order as they go out of scope.
        shown_console shown;
        shown.control = claimed.fd;
        shown.original = dead.first_console;
        sysrq_setting sysrq;
        sysrq.path = sysrq_path;
        inherit_sysrq(sysrq, dead);
        kernel_messages messages;
        inherit_messages(messages, dead);
        harmless_keymap keys;
        keys.control = claimed.fd;
        std::memcpy(keys.kept, dead.keymap, sizeof keys.kept);
        keys.count = dead.keymap_kept;
        // Declared last, so destroyed first: switching is unlocked before the keymap, the kernel's
        // messages, SysRq and the first console are put back.
        switching_forbidden lock;
        lock.control = claimed.fd;
        // This is set unconditionally, so the unlock is tried whatever the dead lock had reached.
        lock.locked = true;
    }
    // This runs after the scope, once the switch back to first_console has been made. Only a
    // console the dead lock allocated, and not the one shown first, is freed.
    if (dead.console_allocated != 0 && dead.lock_console != dead.first_console)
        free_leftover_console(claimed, dead.lock_console);
}

void keep_keymap_harmless(harmless_keymap& keys, kept_record& record)
{
    static kernel_keymap map;
    // Keymap read failures are silent here, and the next call simply tries again.
    if (!read_keymap(keys.control, map))
        return;
    int count = harmful_entries(map, keys.kept, keys.count, KEYMAP_KEPT_MAX);
    if (count == keys.count)
        return;
    if (count < 0) {
        // `said` is static, so the warning appears at most once per process.
        static bool said = false;
        if (!said)
            say_error("a keymap loaded while locked has more than %d keys that switch consoles, signal or reboot",
                      KEYMAP_KEPT_MAX);
        said = true;
        return;
    }
    const int before = keys.count;
    record.now.keymap_kept = count;
    std::memcpy(record.now.keymap, keys.kept, sizeof record.now.keymap);
    record.save();
    keys.count = count;
    // Only entries newly kept are made harmless. Example: with before 5 and count 7, kept[5] and
    // kept[6] are written.
    write_keymap_entries(keys.control, keys.kept + before, count - before, true);
}

int forbid_switching(switching_forbidden& lock, int control, int number)
{
    lock.control = control;
    if (!lock_switching(control))
        return refuse(EXIT_LOCK_FAILED, "cannot lock console switching: %s; nothing stays locked",
                      std::strerror(errno));
    lock.locked = true;
    // If another console became active between show_console and here, this refuses. lock.locked is
    // already true, so the guard unlocks switching again.
    if (active_console(control) != number)
        return refuse(EXIT_LOCK_FAILED, "another console came to the screen while locking; nothing stays locked");
    return EXIT_DONE;
}
