// A virtual console that the saver put into graphics mode, with its
// switching taken over, gets text mode and the kernel's own switching back
// on every way the program can end: a signal, a crash, a normal end, the end
// of its input. On this machine's real virtual consoles (root only), through
// a small program that sets the console as the saver does
// (console_test_program console-graphics).
#include <fcntl.h>
#include <linux/kd.h>
#include <linux/vt.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "pty_session.h"
#include "test_helpers.h"

namespace {

struct ending_case {
    const char* what;
    const char* end;
    int signal_number;  // that ends the program; 0 for an exit
};

const ending_case ending_cases[] = {
    {"SIGTERM", "sigterm", SIGTERM},
    {"a crash", "crash", SIGSEGV},
    {"a normal end", "exit", 0},
    {"the end of input", "input-end", 0},
};

void PrintTo(const ending_case& c, std::ostream* out) { *out << c.what; }

class console_graphics : public testing::TestWithParam<ending_case> {
protected:
    int control = -1;
    int number = -1;  // a console nobody used, taken for the test
    std::string device;
    struct rlimit core_limit {};

    void SetUp() override
    {
        control = ::open("/dev/tty0", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (control < 0 || ioctl(control, VT_OPENQRY, &number) != 0 || number <= 0)
            GTEST_SKIP() << "skipped: no usable kernel virtual consoles here (/dev/tty0: " << std::strerror(errno)
                         << "); these tests need them, and root";
        device = "/dev/tty" + std::to_string(number);
        getrlimit(RLIMIT_CORE, &core_limit);
        struct rlimit none = {0, core_limit.rlim_max};
        setrlimit(RLIMIT_CORE, &none);  // no core file from the crash
    }

    void TearDown() override
    {
        if (control < 0)
            return;
        setrlimit(RLIMIT_CORE, &core_limit);
        if (number > 0) {
            int console = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (console >= 0) {  // whatever a failed case left behind
                ioctl(console, KDSETMODE, KD_TEXT);
                struct vt_mode automatic {};
                automatic.mode = VT_AUTO;
                ioctl(console, VT_SETMODE, &automatic);
                ::close(console);
            }
            wait_until([&] { return ioctl(control, VT_DISALLOCATE, number) == 0 || errno != EBUSY; }, 3000);
        }
        ::close(control);
    }

    // The console's mode (KD_TEXT, KD_GRAPHICS) and switching (VT_AUTO,
    // VT_PROCESS); -1 when they cannot be read.
    void console_state(int& mode, int& switching)
    {
        mode = switching = -1;
        int console = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (console < 0)
            return;
        int kd = 0;
        struct vt_mode vt {};
        if (ioctl(console, KDGETMODE, &kd) == 0)
            mode = kd;
        if (ioctl(console, VT_GETMODE, &vt) == 0)
            switching = vt.mode;
        ::close(console);
    }
};

TEST_P(console_graphics, text_mode_and_the_kernel_s_switching_come_back)
{
    const ending_case& c = GetParam();
    pty_session program(program_path("console_test_program"), {"console-graphics", device, c.end}, {});
    ASSERT_TRUE(program.wait_for("ready")) << program.screen;
    int mode = -1, switching = -1;
    console_state(mode, switching);
    ASSERT_EQ(mode, KD_GRAPHICS) << "the program did not set the console as the saver does";
    ASSERT_EQ(switching, VT_PROCESS);

    program.type("k");
    ASSERT_TRUE(program.wait_exit()) << program.screen;
    if (c.signal_number != 0) {
        EXPECT_TRUE(WIFSIGNALED(program.exit_status) && WTERMSIG(program.exit_status) == c.signal_number)
            << "status " << program.exit_status;
    } else {
        EXPECT_TRUE(WIFEXITED(program.exit_status)) << "status " << program.exit_status;
    }
    console_state(mode, switching);
    EXPECT_EQ(mode, KD_TEXT) << "the console stayed in graphics mode";
    EXPECT_EQ(switching, VT_AUTO) << "the console's switching stayed the program's";
}

INSTANTIATE_TEST_SUITE_P(endings, console_graphics, testing::ValuesIn(ending_cases), case_name());

}  // namespace
