// A virtual console that the saver put into graphics mode, with its
// switching taken over, gets text mode and the kernel's own switching back
// (and its display powered up, when the saver went dark) on every way the
// program can end: a signal, a crash, a normal end, the end of its input;
// and a switch to another console and back while the picture
// is shown is let through, the console in text mode while away. On this
// machine's real virtual consoles (root only), through small programs that
// set the console as the saver does (console_test_program
// console-graphics), or run the saver's display device on it with its
// framebuffer in memory (fb_switch_test_program), or run login itself so
// (login_fb_test_program): its screen, when the saver ends, laid over the
// saver's snapshot.
#include <fcntl.h>
#include <linux/kd.h>
#include <linux/vt.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "consolelock_fixture.h"
#include "graphics/canvas.h"
#include "pty_session.h"
#include "test_drive.h"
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

// Whatever a failed case left behind on the console at `device`: text mode
// and the kernel's own switching back.
void give_console_back(const std::string& device)
{
    int console = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (console >= 0) {
        ioctl(console, KDSETMODE, KD_TEXT);
        struct vt_mode automatic {};
        automatic.mode = VT_AUTO;
        ioctl(console, VT_SETMODE, &automatic);
        ::close(console);
    }
}

// Gives console `number`, taken for the test, back to the kernel once
// nothing holds it any more.
void free_console(int control, int number)
{
    wait_until([&] { return ioctl(control, VT_DISALLOCATE, number) == 0 || errno != EBUSY; }, 3000);
}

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
            give_console_back(device);
            free_console(control, number);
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

// A display powered down as the saver went dark is powered up on each of
// those ends, before the console gets text mode back (the kernel does not
// power it up then): seen in the program's calls, its framebuffer device a
// stand-in (/dev/null).
TEST_P(console_graphics, a_display_powered_down_is_powered_up_first)
{
    ASSERT_EQ(::access("/usr/bin/strace", X_OK), 0) << "strace is missing: scripts/setup.sh installs it";
    test_drive drive;  // a folder for the trace
    const std::string trace = drive.folder + "/ioctl.trace";
    pty_session program("/usr/bin/strace",
                        {"-f", "-qq", "-e", "trace=ioctl", "-o", trace, program_path("console_test_program"),
                         "console-graphics", device, GetParam().end, "/dev/null"},
                        {});
    ASSERT_TRUE(program.wait_for("ready")) << program.screen;
    program.type("k");
    ASSERT_TRUE(program.wait_exit()) << program.screen;
    const std::string calls = read_file(trace);
    const std::size_t powered_up = calls.find("FBIOBLANK, 0)");  // FB_BLANK_UNBLANK
    ASSERT_NE(powered_up, std::string::npos) << calls;
    EXPECT_NE(calls.find("KDSETMODE, KD_TEXT", powered_up), std::string::npos) << "text mode first: " << calls;
}

INSTANTIATE_TEST_SUITE_P(endings, console_graphics, testing::ValuesIn(ending_cases), case_name());

// ---- The saver's display device on a console of the test's own, with the real kernel --

// A console nobody used, taken for the test, with a program run there as
// its controlling terminal; put back as it was found.
class on_a_console : public testing::Test {
protected:
    int control = -1;
    int original = -1;  // the console on the screen when the test began
    int number = -1;    // a console nobody used, taken for the test
    std::string device;
    pid_t program = -1;
    int messages = -1;  // the program's standard error
    int quit = -1;      // closed: the program ends
    int status = -1;

    void SetUp() override
    {
        control = ::open("/dev/tty0", O_RDWR | O_NOCTTY | O_CLOEXEC);
        struct vt_stat state {};
        if (control < 0 || ioctl(control, VT_GETSTATE, &state) != 0 || ioctl(control, VT_OPENQRY, &number) != 0 ||
            number <= 0)
            GTEST_SKIP() << "skipped: no usable kernel virtual consoles here (/dev/tty0: " << std::strerror(errno)
                         << "); these tests need them, and root";
        original = state.v_active;
        device = "/dev/tty" + std::to_string(number);
    }

    void TearDown() override
    {
        if (control < 0)
            return;
        if (program > 0 && status == -1) {
            ::kill(program, SIGKILL);
            waitpid(program, nullptr, 0);
        }
        for (int fd : {messages, quit})
            if (fd >= 0)
                ::close(fd);
        give_console_back(device);
        show(original);
        free_console(control, number);
        ::close(control);
    }

    // Starts the program on the console, as its controlling terminal, and
    // waits until it says it took the console over.
    void start()
    {
        int said[2], told[2];
        ASSERT_EQ(pipe2(said, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(told, O_CLOEXEC), 0);
        const std::string path = program_path("fb_switch_test_program");
        program = fork();
        if (program == 0) {
            take_terminal_in_child(device);
            dup2(said[1], STDERR_FILENO);  // its messages to the test instead
            dup2(told[0], 3);
            execl(path.c_str(), "fb_switch_test_program", static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(said[1]);
        ::close(told[0]);
        messages = said[0];
        quit = told[1];
        ASSERT_GT(program, 0);
        std::string heard;
        struct pollfd ready = {messages, POLLIN, 0};
        while (heard.find("ready\n") == std::string::npos && poll(&ready, 1, 5000) > 0) {
            char bytes[64];
            ssize_t n = ::read(messages, bytes, sizeof bytes);
            if (n <= 0)
                break;
            heard.append(bytes, static_cast<std::size_t>(n));
        }
        ASSERT_NE(heard.find("ready\n"), std::string::npos) << "the program did not take the console: " << heard;
    }

    // Asks the kernel to show console `n`; whether it is shown within 3 s.
    bool show(int n)
    {
        ioctl(control, VT_ACTIVATE, n);
        return wait_until(
            [&] {
                struct vt_stat state {};
                return ioctl(control, VT_GETSTATE, &state) == 0 && state.v_active == n;
            },
            3000);
    }

    int mode()
    {
        int console = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        int kd = -1;
        if (console >= 0) {
            ioctl(console, KDGETMODE, &kd);
            ::close(console);
        }
        return kd;
    }

    int switching()
    {
        int console = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        struct vt_mode vt {};
        vt.mode = -1;
        if (console >= 0) {
            ioctl(console, VT_GETMODE, &vt);
            ::close(console);
        }
        return vt.mode;
    }

    bool ended()
    {
        return wait_until([&] { return waitpid(program, &status, WNOHANG) == program; }, 5000);
    }
};

TEST_F(on_a_console, the_picture_leaves_in_text_mode_and_comes_back)
{
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(mode(), KD_TEXT) << "graphics mode on a console not on the screen";
    EXPECT_EQ(switching(), VT_PROCESS);

    ASSERT_TRUE(show(number));
    EXPECT_TRUE(wait_until([&] { return mode() == KD_GRAPHICS; }, 3000)) << "no graphics mode once shown";
    ASSERT_TRUE(show(original)) << "the switch away was never let through";
    EXPECT_EQ(mode(), KD_TEXT) << "left in graphics mode";
    ASSERT_TRUE(show(number));
    EXPECT_TRUE(wait_until([&] { return mode() == KD_GRAPHICS; }, 3000)) << "no graphics mode when back";

    ::close(quit);
    quit = -1;
    ASSERT_TRUE(ended());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(mode(), KD_TEXT);
    EXPECT_EQ(switching(), VT_AUTO);
    EXPECT_TRUE(show(original));
}

TEST_F(on_a_console, ended_by_a_signal_on_the_screen_it_leaves_text_mode)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(show(number));
    ASSERT_TRUE(wait_until([&] { return mode() == KD_GRAPHICS; }, 3000));
    ::kill(program, SIGTERM);
    ASSERT_TRUE(ended());
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
    EXPECT_EQ(mode(), KD_TEXT);
    EXPECT_EQ(switching(), VT_AUTO);
    EXPECT_TRUE(show(original));
}

}  // namespace

// ---- login's saver on a real console ------------------------------------------------

namespace {

struct rgb_image {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    const unsigned char* at(int x, int y) const
    {
        return &rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3];
    }
};

std::string file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A PPM image (P6, 255).
rgb_image read_ppm(const std::string& path)
{
    rgb_image image;
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maximum = 0;
    in >> magic >> image.width >> image.height >> maximum;
    in.get();
    image.rgb.resize(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 3);
    in.read(reinterpret_cast<char*>(image.rgb.data()), static_cast<std::streamsize>(image.rgb.size()));
    if (magic != "P6" || maximum != 255 || !in)
        image.width = 0;
    return image;
}

// The saver's snapshot: an indexed PNG of one byte a pixel, rows unfiltered.
rgb_image read_snapshot(const std::string& path)
{
    rgb_image image;
    const std::string file = file_bytes(path);
    auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(file[at])) << 24 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(file[at + 1])) << 16 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(file[at + 2])) << 8 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(file[at + 3]));
    };
    std::string palette, data;
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const std::uint32_t length = u32(at);
        const std::string type = file.substr(at + 4, 4);
        if (type == "IHDR") {
            image.width = static_cast<int>(u32(at + 8));
            image.height = static_cast<int>(u32(at + 12));
        } else if (type == "PLTE") {
            palette = file.substr(at + 8, length);
        } else if (type == "IDAT") {
            data += file.substr(at + 8, length);
        }
        at += 12 + length;
    }
    std::vector<unsigned char> rows(static_cast<std::size_t>(image.height) * static_cast<std::size_t>(image.width + 1));
    uLongf size = rows.size();
    if (image.width <= 0 || palette.empty() ||
        uncompress(rows.data(), &size, reinterpret_cast<const Bytef*>(data.data()), data.size()) != Z_OK) {
        image.width = 0;
        return image;
    }
    image.rgb.resize(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 3);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const std::size_t index = rows[static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width + 1) + 1 +
                                           static_cast<std::size_t>(x)];
            for (std::size_t k = 0; k < 3; ++k)
                image.rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) + static_cast<std::size_t>(x)) * 3 + k] =
                    static_cast<unsigned char>(palette[index * 3 + k]);
        }
    return image;
}

bool lit(const unsigned char* c) { return c[0] != 0 || c[1] != 0 || c[2] != 0; }

bool in_palette(const unsigned char* c)
{
    for (const auto& colour : PALETTE_RGB)
        if (c[0] == colour[0] && c[1] == colour[1] && c[2] == colour[2])
            return true;
    return false;
}

}  // namespace

TEST_F(on_a_console, login_s_saver_shows_its_picture_scaled_and_gives_text_mode_back)
{
    test_drive drive;
    drive.write_list(list_line(make_record("demo", "korvane", "Mon Jan 05 10:00:00 2026\n")));
    const std::string snapshot_path = drive.folder + "/snapshot.png";
    const std::string screen_path = drive.folder + "/screen.ppm";
    const std::string path = program_path("login_fb_test_program");
    program = fork();
    if (program == 0) {
        take_terminal_in_child(device);
        setenv("TERM", "linux", 1);
        setenv("KORVANE_DRIVE_C", drive.folder.c_str(), 1);
        setenv("KORVANE_SNAPSHOT", snapshot_path.c_str(), 1);
        setenv("KORVANE_TEST_SCREEN", screen_path.c_str(), 1);
        unsetenv("KORVANE_PICTURE");
        unsetenv("KORVANE_ADAPTER");
        execl(path.c_str(), "login", "x", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(program, 0);

    // On the screen, the saver takes graphics mode; a switch away and back
    // while it draws is let through in text mode.
    ASSERT_TRUE(show(number));
    ASSERT_TRUE(wait_until([&] { return mode() == KD_GRAPHICS; }, 5000)) << "the saver never took graphics mode";
    ASSERT_TRUE(show(original)) << "the switch away was never let through";
    EXPECT_EQ(mode(), KD_TEXT);
    ASSERT_TRUE(show(number));
    ASSERT_TRUE(wait_until([&] { return mode() == KD_GRAPHICS; }, 5000)) << "no graphics mode when back";

    // Some lines, then a key: text mode, the kernel's switching, the prompt.
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    int tty = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(tty, 0);
    const char key = 'x';
    ASSERT_EQ(ioctl(tty, TIOCSTI, &key), 0) << std::strerror(errno);
    ::close(tty);
    EXPECT_TRUE(wait_until([&] { return mode() == KD_TEXT && file_bytes(screen_path).size() >= 1280u * 800 * 3; }, 5000))
        << "the saver did not end in text mode";
    EXPECT_EQ(switching(), VT_AUTO);
    // The prompt alone on a blank screen: the console's text was cleared.
    const std::string text_path = "/dev/vcs" + std::to_string(number);
    EXPECT_TRUE(wait_until(
        [&] {
            const std::string text = file_bytes(text_path);
            return text.rfind("login:", 0) == 0 && text.find_first_not_of(' ', 6) == std::string::npos;
        },
        5000))
        << "not the prompt on a blank screen: " << file_bytes(text_path).substr(0, 400);

    // The screen as last shown is the snapshot scaled onto it (nearest
    // pixel) in the palette's colours, but for the frames drawn since.
    const rgb_image screen = read_ppm(screen_path);
    const rgb_image snapshot = read_snapshot(snapshot_path);
    ASSERT_EQ(screen.width, 1280) << screen_path;
    ASSERT_EQ(snapshot.width, 640) << snapshot_path;
    ASSERT_EQ(snapshot.height, 480);
    long lit_pixels = 0, same = 0, off_palette = 0;
    for (int y = 0; y < screen.height; ++y)
        for (int x = 0; x < screen.width; ++x) {
            const unsigned char* shown = screen.at(x, y);
            const unsigned char* drawn = snapshot.at(x * 640 / screen.width, y * 480 / screen.height);
            off_palette += !in_palette(shown);
            if (!lit(shown) && !lit(drawn))
                continue;
            ++lit_pixels;
            same += std::memcmp(shown, drawn, 3) == 0;
        }
    EXPECT_EQ(off_palette, 0) << "screen pixels in no colour of the palette";
    EXPECT_GT(lit_pixels, 10000) << "hardly a picture";
    EXPECT_GE(static_cast<double>(same), 0.95 * static_cast<double>(lit_pixels))
        << same << " of " << lit_pixels << " lit pixels agree; see " << screen_path << " and " << snapshot_path;
}

namespace {

// login's dialogue on the console: the child of `monitor` in its session
// (the monitor's other children, its calls on the list's folder, lead
// sessions of their own); -1 when none.
pid_t dialogue_on_console(pid_t monitor)
{
    std::ifstream children("/proc/" + std::to_string(monitor) + "/task/" + std::to_string(monitor) + "/children");
    for (pid_t child = 0; children >> child;) {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string text;
        std::getline(stat, text);
        int session = 0;
        if (text.rfind(')') != std::string::npos &&
            std::sscanf(text.c_str() + text.rfind(')'), ") %*c %*d %*d %d", &session) == 1 && session == monitor)
            return child;
    }
    return -1;
}

// login's dialogue killed (SIGKILL, which no handler sees) while it drew
// on the console in graphics mode with the console's switching taken (the
// test sets the console so, as such a dialogue leaves it): the monitor
// gives the next dialogue the console in text mode with the kernel's own
// switching, as it found it, and the right password then admits.
TEST_F(on_a_console, a_drawing_dialogue_killed_leaves_login_s_next_one_text_mode)
{
    test_drive drive;
    drive.write_list(list_line(make_record("demo", "korvane", "Mon Jan 05 10:00:00 2026\n")));
    const std::string path = program_path("login");
    {  // no earlier program's prompt on the screen
        int console = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(console, 0);
        ASSERT_EQ(::write(console, "\033c", 2), 2);
        ::close(console);
    }
    program = fork();
    if (program == 0) {
        take_terminal_in_child(device);
        setenv("TERM", "linux", 1);
        setenv("KORVANE_DRIVE_C", drive.folder.c_str(), 1);
        execl(path.c_str(), "login", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(program, 0);
    ASSERT_TRUE(show(number));
    ASSERT_TRUE(consolelock_e2e::wait_for_prompt(number, "login: ")) << consolelock_e2e::before_cursor(number);
    const pid_t first = dialogue_on_console(program);
    ASSERT_GT(first, 0) << "no dialogue of login's";
    ASSERT_NO_FATAL_FAILURE(consolelock_e2e::type_on(number, "x"));  // the next prompt told from this one
    ASSERT_TRUE(wait_until([&] { return consolelock_e2e::before_cursor(number) == "login: x"; }, 5000));

    int console = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(console, 0);
    struct vt_mode taken {};
    taken.mode = VT_PROCESS;
    ASSERT_EQ(ioctl(console, KDSETMODE, KD_GRAPHICS), 0);
    ASSERT_EQ(ioctl(console, VT_SETMODE, &taken), 0);
    ::close(console);
    ::kill(first, SIGKILL);

    ASSERT_TRUE(wait_until(
        [&] {
            const pid_t next = dialogue_on_console(program);
            return next > 0 && next != first;
        },
        5000))
        << "no dialogue started again";
    EXPECT_TRUE(wait_until([&] { return mode() == KD_TEXT && switching() == VT_AUTO; }, 5000))
        << "the next dialogue got the console in mode " << mode() << ", switching " << switching();
    ASSERT_TRUE(consolelock_e2e::wait_for_prompt(number, "login: ")) << consolelock_e2e::before_cursor(number);
    ASSERT_NO_FATAL_FAILURE(consolelock_e2e::type_on(number, "demo\r"));
    ASSERT_TRUE(consolelock_e2e::wait_for_prompt(number, "Password: ")) << consolelock_e2e::before_cursor(number);
    ASSERT_NO_FATAL_FAILURE(consolelock_e2e::type_on(number, "korvane\r"));
    ASSERT_TRUE(ended());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
