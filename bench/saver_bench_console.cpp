// saver_bench on this machine's console (root, a virtual console of its own),
// and the framebuffer console measured in memory where there is no /dev/fb0.
#include <fcntl.h>
#include <linux/vt.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "bench/saver_bench.h"
#include "graphics/cells.h"
#include "graphics/fbdev_memory.h"
#include "graphics/memory.h"
#include "login/screen_saver.h"
#include "terminal/scripted.h"

namespace saver_bench {

namespace {

// The console on the screen; -1 when it cannot be told.
int shown_console(int control)
{
    struct vt_stat state {};
    return ioctl(control, VT_GETSTATE, &state) == 0 ? state.v_active : -1;
}

bool show_console(int control, int number)
{
    ioctl(control, VT_ACTIVATE, number);
    for (int waited = 0; waited < 3000; waited += 10) {
        if (shown_console(control) == number)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// login's processor time, in percent of one core, with the saver on a free
// virtual console of its own, shown meanwhile, as its controlling terminal
// (TERM=linux, KORVANE_PICTURE=`picture`); -1 when it cannot run there.
double login_on_console(const options& o, const std::string& folder, const char* picture)
{
    int control = ::open("/dev/tty0", O_RDWR | O_NOCTTY | O_CLOEXEC);
    int number = -1;
    const int original = control < 0 ? -1 : shown_console(control);
    if (original < 0 || ioctl(control, VT_OPENQRY, &number) != 0 || number <= 0) {
        if (control >= 0)
            ::close(control);
        return -1;
    }
    const std::string device = "/dev/tty" + std::to_string(number);
    pid_t login = fork();
    if (login == 0) {
        take_terminal_in_child(device);
        setenv("TERM", "linux", 1);
        setenv("KORVANE_DRIVE_C", folder.c_str(), 1);
        setenv("KORVANE_PICTURE", picture, 1);
        execl(o.login.c_str(), "login", "x", static_cast<char*>(nullptr));
        _exit(127);
    }
    double cpu = -1;
    if (login > 0 && show_console(control, number)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(WARM_UP_MS));
        const double start = cpu_seconds(login);
        std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
        cpu = (cpu_seconds(login) - start) / o.seconds * 100;
    }
    if (login > 0) {
        ::kill(login, SIGTERM);
        waitpid(login, nullptr, 0);
    }
    show_console(control, original);
    for (int tries = 0; tries < 300 && ioctl(control, VT_DISALLOCATE, number) != 0 && errno == EBUSY; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::close(control);
    return cpu;
}

constexpr int FB_SAVER_SECONDS = 30;  // of the saver's own time, each run
constexpr int FB_RUNS = 3;            // of each, the least taken

struct fb_screen {
    const char* what;
    fb_format format;
};

const fb_screen FB_SCREENS[] = {
    {"640x480, 32 bits", {640, 480, 32, 2560, 0, {16, 8}, {8, 8}, {0, 8}}},
    {"1024x768, 16 bits", {1024, 768, 16, 2048, 0, {11, 5}, {5, 6}, {0, 5}}},
    {"1280x800, 32 bits", {1280, 800, 32, 5120, 0, {16, 8}, {8, 8}, {0, 8}}},
    {"1920x1080, 24 bits", {1920, 1080, 24, 5760, 0, {16, 8}, {8, 8}, {0, 8}}},
    {"1920x1080, 32 bits", {1920, 1080, 32, 7680, 0, {16, 8}, {8, 8}, {0, 8}}},
};

struct fb_run {
    const fb_screen* screen;  // null: braille cells
    std::vector<std::uint8_t> memory;
    fb_layout layout;
    cell_layout cells;
    bool laid_out;
    long shows;
    long written;  // framebuffer pixels, or lit dots looked up
};

fb_run fb_bench;

// At each screen update: the framebuffer console's writes, or the cells'
// looks that the terminal device would write.
void show_in_memory(frame_buffer& f)
{
    fb_run& r = fb_bench;
    if (!r.laid_out) {
        r.laid_out = true;
        if (r.screen != nullptr) {
            r.memory.assign(static_cast<std::size_t>(r.screen->format.line_length) *
                                static_cast<std::size_t>(r.screen->format.height), 0);
            f.coverage.on = false;
            make_fb_layout(r.layout, r.screen->format, r.memory.size(), f);
        } else {
            make_layout(r.cells, CELLS_BRAILLE, 80, 24, f);
            count_coverage(f, r.cells);
        }
        mark_all_changed(f);
    }
    ++r.shows;
    if (r.screen != nullptr) {
        r.written += put_changed_fb(r.layout, f, r.memory.data());
        return;
    }
    for (int row = 0; row < r.cells.cells_down; ++row)
        if (row_changed(f, r.cells, row))
            for (int column = 0; column < r.cells.cells_across; ++column)
                if (cell_changed(f, r.cells, column, row))
                    r.written += look_of(f, r.cells, column, row).lit != 0;
}

double process_seconds()
{
    struct timespec t {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One run: processor time in percent of one core over the saver's time.
double saver_run_in_memory(const fb_screen* screen)
{
    fb_bench.screen = screen;
    fb_bench.laid_out = false;
    fb_bench.shows = 0;
    fb_bench.written = 0;
    memory_show_with(show_in_memory);
    script_reset();
    script_type_at(FB_SAVER_SECONDS * 1000L, "x");
    const double start = process_seconds();
    run_screen_saver();
    const double used = process_seconds() - start;
    memory_show_with(nullptr);
    return used / FB_SAVER_SECONDS * 100;
}

// The saver for FB_SAVER_SECONDS of its own time, shown on `screen` (null:
// braille cells): processor time in percent of one core over that time,
// the least of FB_RUNS runs (the one the machine disturbed least).
double saver_in_memory(const fb_screen* screen)
{
    double least = 0;
    for (int run = 0; run < FB_RUNS; ++run) {
        double cpu = saver_run_in_memory(screen);
        least = run == 0 || cpu < least ? cpu : least;
    }
    return least;
}

}  // namespace

// Half blocks, and the framebuffer where there is one, on the same console.
void on_this_console(const options& o, const std::string& folder)
{
    const bool framebuffer = access("/dev/fb0", F_OK) == 0;
    std::printf("On this machine's console (login x on a virtual console of its own, TERM=linux), %d s runs:\n",
                o.seconds);
    std::printf("%-16s %8s\n", "shown as", "cpu %");
    for (int round = 0; round < o.rounds; ++round) {
        double cells = login_on_console(o, folder, "halfblocks");
        if (cells < 0) {
            std::printf("(no virtual console to run on: needs /dev/tty0 and root)\n");
            return;
        }
        std::printf("%-16s %8.2f\n", "half blocks", cells);
        if (framebuffer)
            std::printf("%-16s %8.2f\n", "framebuffer", login_on_console(o, folder, "framebuffer"));
    }
    if (!framebuffer)
        std::printf("(no /dev/fb0 here: the framebuffer console is measured in memory below)\n");
}

void framebuffer_in_memory()
{
    setenv("KORVANE_ADAPTER", "vga", 1);
    std::printf("Framebuffer console, in memory (no /dev/fb0 here): the saver, %d s of its own time, its lines and "
                "each screen update\n",
                FB_SAVER_SECONDS);
    std::printf("%-28s %8s %10s %16s\n", "shown as", "cpu %", "updates/s", "written/update");
    double cells = saver_in_memory(nullptr);
    std::printf("%-28s %8.2f %10.1f %16.1f (lit cells looked up)\n", "braille cells 80x24, looks", cells,
                static_cast<double>(fb_bench.shows) / FB_SAVER_SECONDS,
                fb_bench.shows > 0 ? static_cast<double>(fb_bench.written) / static_cast<double>(fb_bench.shows) : 0);
    for (const fb_screen& screen : FB_SCREENS) {
        double cpu = saver_in_memory(&screen);
        std::printf("%-28s %8.2f %10.1f %16.1f (framebuffer pixels)\n", screen.what, cpu,
                    static_cast<double>(fb_bench.shows) / FB_SAVER_SECONDS,
                    fb_bench.shows > 0 ? static_cast<double>(fb_bench.written) / static_cast<double>(fb_bench.shows) : 0);
    }
    unsetenv("KORVANE_ADAPTER");
}

}  // namespace saver_bench
