// A small program on the real console, for what only a crash or a signal at
// one exact moment shows. Built for the tests only, never installed.
//
//   console_test_program overflow
//       takes the terminal over, says "ready", and after a key overflows its
//       stack
//   console_test_program signal-as-modes-change
//       gets SIGTERM the moment the terminal's raw modes are set, before
//       ignore_break returns
//   console_test_program restore-text-spoiled
//       sets its restore text, spoils its own copy of it, says "ready" and
//       ends by SIGTERM
//   console_test_program console-graphics DEVICE END [DISPLAY]
//       puts the virtual console DEVICE into graphics mode with its
//       switching taken over, as the saver does, hands it to the platform
//       (set_restore_console), and with DISPLAY the file opened as the
//       framebuffer device whose display is powered down
//       (set_restore_blank); says "ready", and after a key ends by END:
//       sigterm, crash (a stack overflow), exit (a normal
//       return from main) or input-end
//   console_test_program nonblocking PROGRAM [ARGUMENT...]
//       runs PROGRAM with its standard input's open file non-blocking (and
//       so the output that shares it)
//
// Each of the first three sets the restore text "<restored>" first.
#include <fcntl.h>
#include <linux/kd.h>
#include <linux/vt.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "terminal/backend.h"
#include "terminal/keyboard.h"
#include "platform/messages.h"

namespace {

const char RESTORED[] = "<restored>";

volatile int never = -1;  // a depth the recursion never reaches, unknown to the compiler

// Calls itself until the stack is gone; each frame is kept.
int overflow(int depth)
{
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth == never)
        return 0;
    return overflow(depth + 1) + frame[0];
}

bool signal_as_modes_change = false;

}  // namespace

// Every tcsetattr of the program comes here (linked with --wrap=tcsetattr).
extern "C" int __real_tcsetattr(int fd, int actions, const struct termios* modes);
extern "C" int __wrap_tcsetattr(int fd, int actions, const struct termios* modes)
{
    int result = __real_tcsetattr(fd, actions, modes);
    if (signal_as_modes_change && result == 0 && (modes->c_lflag & ICANON) == 0) {
        signal_as_modes_change = false;
        ::raise(SIGTERM);
    }
    return result;
}

int main(int argc, char** argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "nonblocking") == 0) {
        int flags = fcntl(STDIN_FILENO, F_GETFL);
        if (flags < 0 || fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK) != 0)
            return 125;
        execv(argv[2], argv + 2);
        return 127;
    }
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "console-graphics") == 0) {
        int console = ::open(argv[2], O_RDWR | O_NOCTTY | O_CLOEXEC);
        struct vt_mode process {};
        process.mode = VT_PROCESS;
        process.relsig = static_cast<short>(SIGRTMIN + 4);
        process.acqsig = static_cast<short>(SIGRTMIN + 5);
        if (console < 0 || ioctl(console, VT_SETMODE, &process) != 0 || ioctl(console, KDSETMODE, KD_GRAPHICS) != 0)
            return 125;
        set_restore_console(console, true);
        if (argc == 5) {
            int display = ::open(argv[4], O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (display < 0)
                return 125;
            set_restore_blank(display);
        }
        ignore_break();
        print("ready\n");
        wait_key();
        const std::string_view end = argv[3];
        if (end == "sigterm")
            ::raise(SIGTERM);
        if (end == "crash")
            return overflow(0);
        if (end == "input-end")
            end_of_input();
        return 0;
    }
    if (argc != 2)
        return 2;
    const char* mode = argv[1];
    if (std::strcmp(mode, "overflow") == 0) {
        set_restore_text(RESTORED);
        ignore_break();
        print("ready\n");
        wait_key();
        return overflow(0);
    }
    if (std::strcmp(mode, "signal-as-modes-change") == 0) {
        set_restore_text(RESTORED);
        signal_as_modes_change = true;
        ignore_break();
        print("not ended\n");
        return 1;
    }
    if (std::strcmp(mode, "restore-text-spoiled") == 0) {
        char text[sizeof RESTORED];
        std::memcpy(text, RESTORED, sizeof text);
        set_restore_text(text);
        std::memset(text, 'x', sizeof text - 1);
        ignore_break();
        print("ready\n");
        ::raise(SIGTERM);
        return 1;
    }
    return 2;
}
