// The console lock with another program taking the first free console the
// kernel offers it, between the offer and the lock's own open, as a program
// started at that moment can: the lock's first open of a console
// (/dev/ttyN, N from 1; not the O_PATH ones of its confinement's rules) is wrapped (the linker's --wrap=open) so that a
// session of its own makes that console its terminal first and holds it.
// Built for the tests only, never installed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "consolelock/command_line.h"
#include "consolelock/config.h"

extern "C" int __real_open(const char* path, int flags, ...);

namespace {

// A process in a session of its own, the console at `path` its terminal,
// holding it until killed; returns once it holds it.
void take_first(const char* path)
{
    int ready[2];
    if (pipe(ready) != 0)
        return;
    if (fork() == 0) {
        for (int fd = 3; fd < 1024; ++fd)  // the lock's own, its claim on /dev/tty0 above all
            if (fd != ready[1])
                close(fd);
        setsid();
        if (__real_open(path, O_RDWR) >= 0 && write(ready[1], "x", 1) == 1)
            for (;;)
                sleep(1000);
        _exit(1);
    }
    close(ready[1]);
    char held;
    if (read(ready[0], &held, 1) != 1) {
        // No holder: the lock goes on as ever, and the test sees no console held.
    }
    close(ready[0]);
}

}  // namespace

extern "C" int __wrap_open(const char* path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    static bool taken = false;
    int number = 0;
    char after = '\0';
    if (!taken && (flags & O_PATH) == 0 && std::sscanf(path, "/dev/tty%d%c", &number, &after) == 1 && number >= 1) {
        taken = true;
        take_first(path);
    }
    return __real_open(path, flags, mode);
}

int main(int argc, char** argv) { return run_consolelock(argc, argv, SYSRQ_PATH); }
