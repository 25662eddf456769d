// The saver's pixels in real terminals under an X server of the test's own
// (Xvfb): xterm as a VT340 with sixel graphics, and kitty with its graphics
// protocol. A photograph of the screen, laid over the saver's own snapshot
// of its framebuffer, shows the same lines in the palette's colours.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pty_session.h"
#include "test_drive.h"
#include "test_helpers.h"

namespace {

constexpr int COLUMNS = 106;  // a text area of about 640 x 480 pixels with xterm's 6 x 13 font
constexpr int ROWS = 37;

const char* const TOOLS[] = {"/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/import", "/usr/bin/convert"};

// The child of `parent` that runs `program` (a terminal may have other
// children); -1 when there is none.
pid_t child_running(pid_t parent, const std::string& program)
{
    DIR* processes = opendir("/proc");
    if (processes == nullptr)
        return -1;
    pid_t found = -1;
    while (dirent* entry = readdir(processes)) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0)
            continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos)
            continue;
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        std::string command;
        std::getline(std::ifstream("/proc/" + std::string(entry->d_name) + "/cmdline"), command, '\0');
        if (ppid == parent && command == program) {
            found = pid;
            break;
        }
    }
    closedir(processes);
    return found;
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }


int run(const std::vector<std::string>& argv, const std::vector<std::string>& environment)
{
    pid_t pid = start_process(argv, environment);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}


// An X server on a display number it chooses itself; `display` becomes
// "DISPLAY=:n". -1 when it did not start.
pid_t start_x_server(std::string& display)
{
    int numbers[2];
    if (pipe(numbers) != 0)
        return -1;
    pid_t server = start_process({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten", "tcp"},
                                 {}, numbers[1]);
    close(numbers[1]);
    char number[16] = {};
    ssize_t got = read(numbers[0], number, sizeof number - 1);
    close(numbers[0]);
    if (got <= 0) {
        stop_process(server);
        return -1;
    }
    display = "DISPLAY=:" + std::to_string(std::atoi(number));
    return server;
}

// The terminal's size as the terminal itself tells the program on its
// pseudo-terminal: the cells, and the text area in pixels (xterm and kitty
// say both). The cells' size in pixels follows, whatever font the machine
// gave the terminal. All zero when it cannot be read.
struct winsize size_told(pid_t program)
{
    struct winsize size {};
    const int terminal = open(("/proc/" + std::to_string(program) + "/fd/0").c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (terminal < 0)
        return size;
    if (ioctl(terminal, TIOCGWINSZ, &size) != 0)
        size = {};
    close(terminal);
    return size;
}

struct image {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    const unsigned char* at(int x, int y) const { return &rgb[static_cast<std::size_t>((y * width + x) * 3)]; }
};

// Any picture file as ImageMagick reads it, through a PPM file beside it.
image read_picture(const std::string& path)
{
    image picture;
    const std::string ppm = path + ".ppm";
    if (run({"/usr/bin/convert", path, ppm}, {}) != 0)
        return picture;
    std::ifstream in(ppm, std::ios::binary);
    std::string magic;
    int maximum = 0;
    in >> magic >> picture.width >> picture.height >> maximum;
    in.get();
    picture.rgb.resize(static_cast<std::size_t>(picture.width * picture.height * 3));
    in.read(reinterpret_cast<char*>(picture.rgb.data()), static_cast<std::streamsize>(picture.rgb.size()));
    if (magic != "P6" || maximum != 255 || !in)
        picture.width = 0;
    return picture;
}

bool close_colours(const unsigned char* a, const unsigned char* b)
{
    for (int k = 0; k < 3; ++k)
        if (std::abs(a[k] - b[k]) > 4)
            return false;
    return true;
}

bool lit(const unsigned char* c) { return c[0] > 8 || c[1] > 8 || c[2] > 8; }

// Photographs the screen until the saver's picture holds `lit` lit pixels,
// for at most 20 s: its trail grows frame by frame, slowly on a busy
// machine or under the sanitizers.
void wait_for_trail(const std::string& display, const std::string& path, long lit)
{
    for (int tries = 0; tries < 40; ++tries) {
        if (run({"/usr/bin/import", "-window", "root", path}, {display}) == 0) {
            const image photo = read_picture(path);
            long count = 0;
            for (std::size_t i = 0; i + 2 < photo.rgb.size(); i += 3)
                count += (photo.rgb[i] | photo.rgb[i + 1] | photo.rgb[i + 2]) != 0 ? 1 : 0;
            if (count >= lit)
                return;
        }
        pause_ms(500);
    }
}

// Photographs the screen at `path` once the terminal has drawn all it was
// given: two photographs half a second apart alike (kitty, drawing in
// software, lags behind on a busy machine), for at most 20 s. True when a
// photograph was taken.
bool photograph_when_still(const std::string& display, const std::string& path)
{
    std::vector<unsigned char> before;
    for (int tries = 0; tries < 40; ++tries) {
        pause_ms(500);
        if (run({"/usr/bin/import", "-window", "root", path}, {display}) != 0)
            continue;
        image photo = read_picture(path);
        if (photo.width > 0 && photo.rgb == before)
            return true;
        before = std::move(photo.rgb);
    }
    return !before.empty();
}

struct agreement {
    long lit = 0;       // pixels lit in the photograph
    long same = 0;      // of them, the same colour in the snapshot
    long drawn = 0;     // pixels lit in the snapshot
    long shown = 0;     // of them, the same colour in the photograph
    static double share(long part, long whole)
    {
        return whole == 0 ? 0 : static_cast<double>(part) / static_cast<double>(whole);
    }
};

// The snapshot scaled onto `columns` x `rows` cells of `cell_width` x
// `cell_height` pixels at the photograph's top-left corner (nearest pixel, as the saver scales it),
// against the photograph.
agreement lay_over(const image& photo, const image& snapshot, int columns, int rows, int cell_width, int cell_height)
{
    agreement a;
    const int width = columns * cell_width, height = rows * cell_height;
    if (width > photo.width || height > photo.height)
        return a;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const unsigned char* shot = photo.at(x, y);
            const unsigned char* drawn = snapshot.at(static_cast<int>(static_cast<long>(x) * snapshot.width / width),
                                                     static_cast<int>(static_cast<long>(y) * snapshot.height / height));
            const bool agree = close_colours(shot, drawn);
            if (lit(shot)) {
                ++a.lit;
                a.same += agree;
            }
            if (lit(drawn)) {
                ++a.drawn;
                a.shown += agree;
            }
        }
    return a;
}

}  // namespace

// A terminal, its window as it starts, and whether it is made smaller
// while the saver runs (the picture follows the new size).
struct window_case {
    const char* terminal;  // xterm as a VT340, or kitty
    int columns, rows;     // xterm's at last; kitty's follow from its cells in 640 x 480 pixels
    bool resized;
};

class saver_in_terminal : public testing::TestWithParam<window_case> {};

TEST_P(saver_in_terminal, the_photograph_shows_the_snapshots_lines_in_the_palettes_colours)
{
    const window_case& tested = GetParam();
    const bool kitty = std::string(tested.terminal) == "kitty";
    const std::string program = std::string("/usr/bin/") + tested.terminal;
    for (const char* tool : TOOLS)
        ASSERT_EQ(access(tool, X_OK), 0) << tool << " is missing: scripts/test.sh installs it";
    ASSERT_EQ(access(program.c_str(), X_OK), 0) << program << " is missing: scripts/test.sh installs it";
    test_drive drive{{make_record("ann", "annpass", "Mon Jan 02 03:04:05 2026")}};
    const std::string folder = drive.folder;

    // Both pictures stay in the working folder for a person to look at.
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    const std::string name = std::string(tested.terminal) + (tested.resized ? "-resized" : "");
    const std::string snapshot_path = std::string(here) + "/saver-" + name + "-snapshot.png";
    const std::string photo_path = std::string(here) + "/saver-" + name + "-photo.png";
    unlink(snapshot_path.c_str());
    // Root makes a debug file only along a path of root's own: login writes
    // it in the drive's folder, and it is copied here once written.
    const std::string made_snapshot = folder + "/snapshot.png";

    // The terminal without borders at the screen's top-left corner: its text
    // area is the photograph's top-left part.
    const std::vector<std::string> environment = {"KORVANE_DRIVE_C=" + folder, "KORVANE_ADAPTER=vga",
                                                  "KORVANE_SNAPSHOT=" + made_snapshot};
    const std::vector<std::string> kitty_command = {
        program, "--config", "NONE", "-o", "remember_window_size=no", "-o", "initial_window_width=640", "-o",
        "initial_window_height=480", "-o", "window_padding_width=0", "-o", "placement_strategy=top-left",
        program_path("login"), "x"};
    const std::vector<std::string> xterm_command = {
        program, "-ti", "vt340", "-b", "0", "-bw", "0", "-geometry",
        std::to_string(COLUMNS) + "x" + std::to_string(ROWS) + "+0+0", "-e", program_path("login"), "x"};
    // Now and then the terminal cannot open the X server just started ("Failed
    // to open display", seen on the shared machine, cause not found): it then
    // ends at once, and the whole start is tried again, twice at most.
    pid_t server = -1, terminal = -1, login = -1;
    std::string display, complaints;
    for (int attempt = 0; attempt < 3 && login <= 0; ++attempt) {
        stop_process(terminal);
        stop_process(server);
        terminal = -1;
        server = start_x_server(display);
        if (server < 0)
            continue;
        std::vector<std::string> with_display = environment;
        with_display.push_back(display);
        const std::string errors_path = folder + "/terminal-errors";
        terminal = start_process(kitty ? kitty_command : xterm_command, with_display, -1, errors_path);
        for (int waited = 0; waited < 30000 && login <= 0; waited += 100) {
            pause_ms(100);
            login = child_running(terminal, program_path("login"));
            int status = 0;
            if (login <= 0 && waitpid(terminal, &status, WNOHANG) == terminal) {
                terminal = -1;  // ended: nothing to stop
                break;
            }
        }
        std::ifstream said(errors_path);
        complaints += display + ": " + std::string(std::istreambuf_iterator<char>(said), std::istreambuf_iterator<char>());
    }
    if (login <= 0) {
        stop_process(terminal);
        stop_process(server);
        FAIL() << "login did not start in " << tested.terminal << ": " << complaints;
    }
    pause_ms(3000);  // the trail grows
    if (tested.resized) {
        std::string window;
        for (int waited = 0; waited < 5000 && window.empty(); waited += 100) {
            pause_ms(100);
            std::string list = folder + "/window";
            const std::string search = "/usr/bin/xdotool search --pid " + std::to_string(terminal) + " > " + list;
            pid_t finder = start_process({"/bin/sh", "-c", search}, {display});
            waitpid(finder, nullptr, 0);
            std::ifstream(list) >> window;
        }
        // No borders: the window is the text area, in cells of the size the
        // terminal measures from its font (a size it does not say shows
        // below as the columns and rows not reached).
        const struct winsize before = size_told(login);
        const int cell_width = before.ws_col > 0 ? before.ws_xpixel / before.ws_col : 0;
        const int cell_height = before.ws_row > 0 ? before.ws_ypixel / before.ws_row : 0;
        const std::string width = std::to_string(tested.columns * cell_width);
        const std::string height = std::to_string(tested.rows * cell_height);
        run({"/usr/bin/xdotool", "windowsize", window, width, height}, {display});
        pause_ms(1500);
    }
    wait_for_trail(display, folder + "/trail.png", 8000);
    // The picture held still for the photograph; then a key ends the saver,
    // which draws at most the frame under way and writes its snapshot.
    // login's dialogue, its child, draws: both are held.
    const auto signal_login = [login](int signal_number) {
        kill(login, signal_number);
        std::ifstream children("/proc/" + std::to_string(login) + "/task/" + std::to_string(login) + "/children");
        for (pid_t child = 0; children >> child;)
            kill(child, signal_number);
    };
    signal_login(SIGSTOP);
    const bool photographed = photograph_when_still(display, photo_path);
    const struct winsize told = size_told(login);
    run({"/usr/bin/xdotool", "key", "space"}, {display});
    pause_ms(1000);  // the terminal passes the key on while login is held
    signal_login(SIGCONT);
    struct stat written {};
    for (int waited = 0; waited < 5000 && stat(made_snapshot.c_str(), &written) != 0; waited += 50)
        pause_ms(50);
    pause_ms(500);
    std::error_code not_copied;  // a snapshot missing here shows below
    std::filesystem::copy_file(made_snapshot, snapshot_path, std::filesystem::copy_options::overwrite_existing,
                               not_copied);
    const std::string after_path = std::string(here) + "/saver-" + name + "-after.png";
    run({"/usr/bin/import", "-window", "root", after_path}, {display});
    stop_process(terminal);
    stop_process(server);
    ASSERT_TRUE(photographed);
    image photo = read_picture(photo_path), snapshot = read_picture(snapshot_path), after = read_picture(after_path);
    ASSERT_GT(photo.width, 0) << photo_path;
    ASSERT_EQ(snapshot.width, 640) << snapshot_path;
    ASSERT_EQ(snapshot.height, 480);

    // The cells as the terminal measures them from its font: the saver lays
    // its picture on them. With sixel graphics the last row is left black:
    // an image there would scroll the screen.
    ASSERT_GT(told.ws_col, 0) << "the terminal's size cannot be read";
    ASSERT_GT(told.ws_xpixel, 0) << tested.terminal << " does not say its size in pixels";
    const int columns = told.ws_col, rows = told.ws_row;
    const int cell_width = told.ws_xpixel / columns, cell_height = told.ws_ypixel / rows;
    if (!kitty) {
        EXPECT_EQ(columns, tested.columns);
        EXPECT_EQ(rows, tested.rows);
    }
    const agreement best = lay_over(photo, snapshot, columns, kitty ? rows : rows - 1, cell_width, cell_height);
    // What the terminal shows is the saver's own picture, in its places and
    // colours; and most of it: the saver sends a bounded part of what
    // changed an update, the rest at the next, and writes its snapshot from
    // the picture it holds, so a terminal slowed by a busy machine shows the
    // newest lines later.
    EXPECT_GT(best.lit, 5000) << "hardly a line in the picture";
    EXPECT_GE(agreement::share(best.same, best.lit), 0.95)
        << "cells of " << cell_width << "x" << cell_height << ": " << best.same << " of " << best.lit
        << " pixels lit in the photograph agree with the snapshot; see " << photo_path << " and " << snapshot_path;
    EXPECT_GE(agreement::share(best.shown, best.drawn), 0.75)
        << best.shown << " of the snapshot's " << best.drawn << " lit pixels shown; see " << photo_path << " and "
        << snapshot_path;
    if (!kitty) {
        const int last_row = (rows - 1) * cell_height;
        long stray = 0;
        for (int y = last_row; y < last_row + cell_height && y < photo.height; ++y)
            for (int x = 0; x < columns * cell_width; ++x)
                stray += lit(photo.at(x, y)) ? 1 : 0;
        EXPECT_EQ(stray, 0) << "the last row is not black";
    }

    // Once the saver has ended, nothing of the picture is left: only the
    // prompt's row, the first, may hold anything but the terminal's
    // background (a letter's descender reaches the row's last pixel).
    ASSERT_GT(after.width, 0) << after_path;
    const unsigned char* background = after.at(columns * cell_width / 2, rows * cell_height / 2);
    long left_over = 0;
    for (int y = cell_height; y < rows * cell_height && y < after.height; ++y)
        for (int x = 0; x < columns * cell_width && x < after.width; ++x)
            left_over += close_colours(after.at(x, y), background) ? 0 : 1;
    EXPECT_EQ(left_over, 0) << "the picture is left over after the saver: " << after_path;
}

INSTANTIATE_TEST_SUITE_P(windows, saver_in_terminal,
                         testing::Values(window_case{"xterm", COLUMNS, ROWS, false}, window_case{"xterm", 80, 30, true},
                                         window_case{"kitty", 0, 0, false}),
                         [](const testing::TestParamInfo<window_case>& info_of) {
                             return std::string(info_of.param.terminal) + (info_of.param.resized ? "_resized" : "");
                         });
