// The kernel's virtual consoles through their ioctls, one call each. Not
// what the lock makes of them (console_guards.cpp).
#include "consolelock/virtual_console.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/vt.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "consolelock/config.h"
#include "consolelock/kernel_files.h"
#include "terminal/backend.h"
#include "platform/monotonic.h"

int open_console_control()
{
    int control = ::open(CONSOLE_CONTROL_PATH, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (control < 0)
        return -1;
    if (active_console(control) < 0) {
        // close can overwrite errno, so the ioctl's error is saved here and restored for the
        // caller to report.
        int error = errno;
        ::close(control);
        errno = error;
        return -1;
    }
    return control;
}

// LOCK_NB makes the call fail at once when another holder has the lock, instead of waiting for it
// to be let go.
bool claim_console_control(int control) { return flock(control, LOCK_EX | LOCK_NB) == 0; }

int active_console(int control)
{
    struct vt_stat state {};
    if (ioctl(control, VT_GETSTATE, &state) != 0)
        return -1;
    return state.v_active;
}

int free_console(int control)
{
    int number = -1;
    // The kernel answers -1 when no console is free, so a success with a number below 1 becomes
    // EBUSY; a failed ioctl keeps its own errno.
    if (ioctl(control, VT_OPENQRY, &number) != 0 || number < 1) {
        if (number < 1)
            errno = EBUSY;
        return -1;
    }
    return number;
}

bool console_taken_by_another(int number)
{
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return false;
    // tty_nr holds the major number 4 in the high byte and the console's number below it: console
    // 3 gives 0x403, that is 1027.
    int device = (4 << 8) | number;
    bool taken = false;
    while (struct dirent* entry = ::readdir(proc)) {
        char path[sizeof entry->d_name + 16];
        std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
        char text[512];
        // Only entries starting with 1 to 9 are processes; one that ended before its file was read
        // is skipped.
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9' || read_kernel_file(path, text, sizeof text) < 0)
            continue;
        // The name in parentheses may itself hold ')' or spaces, so parsing starts at the last
        // ')'.
        const char* after_name = std::strrchr(text, ')');
        int tty = 0;
        // After the state, the parent, the process group and the session, the fifth field is
        // tty_nr.
        if (after_name != nullptr && std::sscanf(after_name, ") %*c %*d %*d %*d %d", &tty) == 1 && tty == device)
            taken = true;
    }
    ::closedir(proc);
    return taken;
}

bool console_allocated(int control, int number)
{
    struct vt_stat state {};
    // v_state has one bit per console, bit n for console n, so console 3 is tested with 1u << 3,
    // which is 8.
    if (number < 1 || number > 15 || ioctl(control, VT_GETSTATE, &state) != 0)
        return false;
    return (state.v_state & (1u << number)) != 0;
}

void console_device(int number, char* path, std::size_t size) { std::snprintf(path, size, "/dev/tty%d", number); }

bool activate_console(int control, int number)
{
    // VT_ACTIVATE returns before the switch is done, and does nothing while
    // switching is locked; poll instead of VT_WAITACTIVE, which can wait
    // for ever.
    if (ioctl(control, VT_ACTIVATE, number) != 0)
        return false;
    long until = now_ms() + SWITCH_WAIT_MS;
    while (active_console(control) != number) {
        if (now_ms() > until) {
            errno = ETIMEDOUT;
            return false;
        }
        sleep_ms(POLL_MS);
    }
    return true;
}

bool lock_switching(int control) { return ioctl(control, VT_LOCKSWITCH, 0) == 0; }

bool unlock_switching(int control) { return ioctl(control, VT_UNLOCKSWITCH, 0) == 0; }

bool release_console(int control, int number)
{
    long until = now_ms() + FREE_WAIT_MS;
    // EBUSY lasts while someone still holds the console open or it is on the screen; any other
    // error ends the wait at once.
    while (ioctl(control, VT_DISALLOCATE, number) != 0) {
        if (errno != EBUSY || now_ms() > until)
            return false;
        sleep_ms(POLL_MS);
    }
    return true;
}
