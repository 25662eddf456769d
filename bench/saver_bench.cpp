// Measures the screen saver of the real login program and sets it against
// cmatrix, when cmatrix is installed:
// - cost, each program run inside its own tmux server: processor time of the
//   program and of the tmux server (the terminal a user pays for too), bytes
//   the program writes, its wakeups, and the saver's frames and screen
//   updates per second;
// - the time from a keystroke to the "login: " prompt, in a pseudo-terminal;
// - how true the terminal's picture is: the saver's last picture
//   (KORVANE_SNAPSHOT) is laid onto cells as the terminal device lays it,
//   and each dot shown (lit or not) is set against the share of its pixels
//   lit. The mean difference is given for the rule in use (a dot lights by
//   its share) and for the earlier rule (a dot lights when any pixel is lit).
// - in a real xterm as a VT340 (sixel graphics) under an X server of its
//   own (Xvfb), a text area of about 640x480 pixels: the saver's pixels and
//   its braille cells in the same window, and cmatrix: the program's and
//   xterm's processor time and the bytes per second;
// - on this machine's console (root, a virtual console of its own shown
//   meanwhile): login's processor time with half blocks and, where there
//   is a framebuffer, with the framebuffer console;
// - the framebuffer console: where this machine has no framebuffer, the
//   real saver (scripted clock and keyboard) shown at each screen update
//   into a framebuffer in memory, beside the braille cells' looks, for a
//   few screen formats: processor time per second of the saver's time;
// - behind a slow link (a relay that lets the terminal read 32 KB/s), at
//   200x60: the time from a key to the "login: " prompt with kitty images,
//   sixel images and braille cells, the terminal answering every question as
//   kitty, xterm as a VT340 and a plain xterm would; cmatrix's time from its
//   'q' to the last of its output beside them.
// It ends with the ratios to cmatrix and whether the goals are met.
//
//   saver_bench [seconds] [--rounds N] [--term NAME] [--no-cmatrix]
//               [--no-xterm] [--no-console] [--login PATH] [--pictures FOLDER]
//               [--slow-link-only]
//
// --login measures another build of login (an older one, say); --pictures
// writes the snapshot and the braille cells at 80x24 under both rules as
// PNG images.
#include <fcntl.h>
#include <linux/vt.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../tests/pty_session.h"
#include "graphics/cells.h"
#include "graphics/framebuffer.h"
#include "graphics/memory.h"
#include "login/screen_saver.h"
#include "platform/scripted.h"

namespace {

constexpr int WARM_UP_MS = 1000;    // left out of the measured window
constexpr int LATENCY_SAMPLES = 8;  // keystrokes timed, each in a fresh run
constexpr const char* CMATRIX = "/usr/bin/cmatrix";
constexpr const char* TMUX = "/usr/bin/tmux";

// The goals: shares of cmatrix's figures, and the longest key to prompt.
constexpr double CPU_GOAL = 0.5;
constexpr double BYTES_GOAL = 0.25;
constexpr double KEY_GOAL_MS = 20;
// In xterm, pixels against cmatrix: the program's processor time and bytes.
constexpr double XTERM_CPU_GOAL = 1.0;
constexpr double XTERM_BYTES_GOAL = 4.0;
constexpr const char* XVFB = "/usr/bin/Xvfb";
constexpr const char* XTERM = "/usr/bin/xterm";
constexpr int XTERM_COLUMNS = 106;  // 636 x 481 pixels with xterm's 6 x 13 font
constexpr int XTERM_ROWS = 37;
// Behind a slow link: what the terminal reads a second, and the longest key
// to prompt.
constexpr double LINK_BYTES_PER_SECOND = 32 * 1024;
constexpr double SLOW_KEY_GOAL_MS = 500;
constexpr int SLOW_RUN_MS = 4000;  // the saver runs this long before the key

struct terminal_size {
    int columns;
    int rows;
};

struct figures {
    double cpu_percent = 0;       // of one core
    double terminal_percent = 0;  // the tmux server's
    double bytes_per_second = 0;
    double wakeups_per_second = 0;  // context switches: sleeps ended, mostly
    double frames_per_second = -1;
    double updates_per_second = -1;
};

struct options {
    int seconds = 10;
    int rounds = 2;
    std::string term = "xterm-256color";
    bool with_cmatrix = access(CMATRIX, X_OK) == 0;
    bool with_tmux = access(TMUX, X_OK) == 0;
    std::string login = program_path("login");
    std::string pictures;
    bool xterm_skipped = false;  // --no-xterm
    bool console_skipped = false;  // --no-console
    bool slow_link_only = false;  // --slow-link-only
};

double now_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Processor time the process has used, in seconds.
double cpu_seconds(pid_t pid)
{
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
    double nanoseconds = 0;
    if (schedstat >> nanoseconds)
        return nanoseconds / 1e9;
    return 0;
}

// Context switches of the process so far.
double switches(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    double total = 0;
    while (std::getline(status, line))
        if (line.find("ctxt_switches:") != std::string::npos)
            total += std::stod(line.substr(line.find(':') + 1));
    return total;
}

// Bytes the process has written so far.
double bytes_written(pid_t pid)
{
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string name;
    double value = 0;
    while (io >> name >> value)
        if (name == "wchar:")
            return value;
    return 0;
}

std::string temporary_folder()
{
    char name[] = "/tmp/korvane-bench-XXXXXX";
    return mkdtemp(name) != nullptr ? name : "/tmp";
}

// Lines drawn and screen updates per second, as login wrote them at the end.
void read_stats(const std::string& path, figures& f)
{
    std::ifstream in(path);
    std::string name;
    double value = 0, lines = 0, updates = 0, seconds = 0;
    while (in >> name >> value) {
        if (name == "lines_drawn")
            lines = value;
        else if (name == "updates")
            updates = value;
        else if (name == "seconds")
            seconds = value;
    }
    if (seconds > 0) {
        f.frames_per_second = lines / seconds;  // one line drawn a frame
        f.updates_per_second = updates / seconds;
    }
}

std::string run_output(const std::string& command)
{
    std::string text;
    if (std::FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
            text += buffer;
        pclose(pipe);
    }
    return text;
}

// A tmux server of its own, with one window of `size` running `command`.
struct tmux_window {
    std::string tmux;
    pid_t server = -1;
    pid_t program = -1;

    tmux_window(terminal_size size, const std::string& command)
    {
        static int windows = 0;  // a server of its own each time: the last one may still be ending
        tmux = std::string(TMUX) + " -L korvane-bench-" + std::to_string(getpid()) + "-" + std::to_string(++windows) +
               " -f /dev/null";
        std::string start = tmux + " start-server \\; set -g default-terminal tmux-256color \\; set -g status off \\; " +
                            "new-session -d -x " + std::to_string(size.columns) + " -y " + std::to_string(size.rows) +
                            " \"exec " + command + "\"";
        if (std::system(start.c_str()) != 0)
            return;
        std::istringstream pids(run_output(tmux + " display -p '#{pid} #{pane_pid}'"));
        pids >> server >> program;
    }
    ~tmux_window() { [[maybe_unused]] int ignored = std::system((tmux + " kill-server 2>/dev/null").c_str()); }
    tmux_window(const tmux_window&) = delete;
    tmux_window& operator=(const tmux_window&) = delete;

    void type(const std::string& keys) { [[maybe_unused]] int ignored = std::system((tmux + " send-keys " + keys).c_str()); }
};

// CPU, bytes and wakeups over `seconds`, after the warm-up.
figures measure_window(const tmux_window& window, int seconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(WARM_UP_MS));
    double cpu_start = cpu_seconds(window.program), server_start = cpu_seconds(window.server);
    double switches_start = switches(window.program), bytes_start = bytes_written(window.program);
    double start = now_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double elapsed = now_seconds() - start;
    figures f;
    f.cpu_percent = 100.0 * (cpu_seconds(window.program) - cpu_start) / elapsed;
    f.terminal_percent = 100.0 * (cpu_seconds(window.server) - server_start) / elapsed;
    f.bytes_per_second = (bytes_written(window.program) - bytes_start) / elapsed;
    f.wakeups_per_second = (switches(window.program) - switches_start) / elapsed;
    return f;
}

figures run_saver_in_tmux(const options& o, terminal_size size, const std::string& folder)
{
    std::string stats = folder + "/stats";
    std::remove(stats.c_str());
    tmux_window window(size, "env LANG=C.UTF-8 KORVANE_DRIVE_C=" + folder + " KORVANE_ADAPTER=vga KORVANE_STATS=" + stats +
                                 " " + o.login + " x");
    if (window.program < 0)
        return {};
    figures f = measure_window(window, o.seconds);
    window.type("x");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the stats are written as the saver ends
    read_stats(stats, f);
    return f;
}

figures run_cmatrix_in_tmux(const options& o, terminal_size size)
{
    tmux_window window(size, std::string("env LANG=C.UTF-8 ") + CMATRIX);
    return window.program < 0 ? figures{} : measure_window(window, o.seconds);
}



// An X server of its own, on a display number it chooses; "" when none.
struct x_server {
    pid_t pid = -1;
    std::string display;
    x_server()
    {
        int numbers[2];
        if (access(XVFB, X_OK) != 0 || pipe(numbers) != 0)
            return;
        pid = start_process({XVFB, "-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten", "tcp"}, {}, numbers[1]);
        close(numbers[1]);
        char number[16] = {};
        if (read(numbers[0], number, sizeof number - 1) > 0)
            display = "DISPLAY=:" + std::to_string(std::atoi(number));
        close(numbers[0]);
    }
    ~x_server() { stop_process(pid); }
    x_server(const x_server&) = delete;
    x_server& operator=(const x_server&) = delete;
};

// `argv` in an xterm as a VT340 of XTERM_COLUMNS x XTERM_ROWS, no borders:
// the program's and xterm's processor time and the program's bytes.
figures run_in_xterm(const options& o, const x_server& x, const std::vector<std::string>& argv,
                     const std::vector<std::string>& environment)
{
    std::vector<std::string> command = {XTERM, "-ti", "vt340", "-b", "0", "-bw", "0", "-geometry",
                                        std::to_string(XTERM_COLUMNS) + "x" + std::to_string(XTERM_ROWS) + "+0+0", "-e"};
    command.insert(command.end(), argv.begin(), argv.end());
    std::vector<std::string> all = environment;
    all.push_back(x.display);
    figures f;
    pid_t terminal = start_process(command, all);
    pid_t program = -1;
    for (int waited = 0; waited < 15000 && program <= 0; waited += 100) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::ifstream children("/proc/" + std::to_string(terminal) + "/task/" + std::to_string(terminal) + "/children");
        children >> program;
    }
    if (program > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(WARM_UP_MS));
        double cpu_start = cpu_seconds(program), terminal_start = cpu_seconds(terminal);
        double bytes_start = bytes_written(program), start = now_seconds();
        std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
        double elapsed = now_seconds() - start;
        f.cpu_percent = 100.0 * (cpu_seconds(program) - cpu_start) / elapsed;
        f.terminal_percent = 100.0 * (cpu_seconds(terminal) - terminal_start) / elapsed;
        f.bytes_per_second = (bytes_written(program) - bytes_start) / elapsed;
    }
    stop_process(terminal);
    return f;
}

// Pixels, braille and cmatrix by turns in the same xterm window size.
bool xterm_runs(const options& o, const std::string& folder)
{
    x_server x;
    if (x.display.empty() || access(XTERM, X_OK) != 0) {
        std::printf("(Xvfb or xterm not found: no figures in xterm; scripts/test.sh installs them)\n");
        return false;
    }
    std::printf("In xterm -ti vt340, %dx%d cells of 6x13 pixels (about 640x480), under Xvfb:\n", XTERM_COLUMNS, XTERM_ROWS);
    std::printf("%-16s %8s %8s %10s\n", "program", "cpu %", "xterm %", "KB/s");
    const std::vector<std::string> saver_environment = {"LANG=C.UTF-8", "KORVANE_DRIVE_C=" + folder, "KORVANE_ADAPTER=vga"};
    struct {
        const char* name;
        std::vector<std::string> argv;
        std::vector<std::string> environment;
        figures sum;
        int runs = 0;
    } programs[] = {
        {"login, pixels", {o.login, "x"}, saver_environment, {}, 0},
        {"login, braille", {o.login, "x"}, saver_environment, {}, 0},
        {"cmatrix", {CMATRIX}, {"LANG=C.UTF-8"}, {}, 0},
    };
    programs[1].environment.push_back("KORVANE_PICTURE=braille");
    for (int round = 0; round < o.rounds; ++round)
        for (auto& p : programs) {
            if (p.argv[0] == CMATRIX && !o.with_cmatrix)
                continue;
            figures f = run_in_xterm(o, x, p.argv, p.environment);
            std::printf("%-16s %8.2f %8.2f %10.1f\n", p.name, f.cpu_percent, f.terminal_percent, f.bytes_per_second / 1024);
            if (f.cpu_percent <= 0)
                continue;
            ++p.runs;
            p.sum.cpu_percent += f.cpu_percent;
            p.sum.terminal_percent += f.terminal_percent;
            p.sum.bytes_per_second += f.bytes_per_second;
        }
    for (auto& p : programs)
        if (p.runs > 0)
            std::printf("%-16s mean: cpu %.2f %%, xterm %.2f %%, %.1f KB/s\n", p.name, p.sum.cpu_percent / p.runs,
                        p.sum.terminal_percent / p.runs, p.sum.bytes_per_second / p.runs / 1024);
    const auto& pixels = programs[0];
    const auto& matrix = programs[2];
    if (pixels.runs == 0 || matrix.runs == 0)
        return false;
    double cpu_ratio = (pixels.sum.cpu_percent / pixels.runs) / (matrix.sum.cpu_percent / matrix.runs);
    double bytes_ratio = (pixels.sum.bytes_per_second / pixels.runs) / (matrix.sum.bytes_per_second / matrix.runs);
    double terminal_ratio = (pixels.sum.terminal_percent / pixels.runs) / (matrix.sum.terminal_percent / matrix.runs);
    std::printf("xterm    pixels / cmatrix: cpu %.2f (goal <= %.2f %s), bytes %.2f (goal <= %.2f %s), xterm cpu %.2f\n",
                cpu_ratio, XTERM_CPU_GOAL, cpu_ratio <= XTERM_CPU_GOAL ? "met" : "NOT met", bytes_ratio, XTERM_BYTES_GOAL,
                bytes_ratio <= XTERM_BYTES_GOAL ? "met" : "NOT met", terminal_ratio);
    return cpu_ratio <= XTERM_CPU_GOAL && bytes_ratio <= XTERM_BYTES_GOAL;
}

// Milliseconds from a cursor key to "login: ", or -1.
double key_to_prompt(pty_session& login)
{
    std::size_t from = login.screen.size();
    double start = now_seconds();
    login.type("\x1b[A");
    while (login.screen.find("login: ", from) == std::string::npos) {
        if (now_seconds() - start > 2)
            return -1;
        login.read_for(1);
    }
    return (now_seconds() - start) * 1000.0;
}

// The keystroke latency in fresh runs, at random moments.
std::vector<double> latency_samples(const options& o, terminal_size size, const std::string& folder)
{
    std::vector<double> samples;
    for (int i = 0; i < LATENCY_SAMPLES; ++i) {
        pty_session login(o.login, {"x"}, {"KORVANE_DRIVE_C=" + folder, "KORVANE_ADAPTER=vga", "TERM=" + o.term},
                          size.rows, size.columns);
        login.wait_for("\x1b[?1049h", 0, 3000);
        login.read_for(300 + std::rand() % 700);
        samples.push_back(key_to_prompt(login));
    }
    std::sort(samples.begin(), samples.end());
    return samples;
}

const char* verdict(bool met);

// ---- A slow link ------------------------------------------------------------

// Milliseconds from a key to the prompt behind the slow link, the saver
// shown in the picture the answer asks for; -1 when it did not come in 30 s.
double slow_key_to_prompt(const options& o, const std::string& folder, const std::string& answer,
                          const std::string& picture)
{
    pty_session login(o.login, {"x"}, {"KORVANE_DRIVE_C=" + folder, "KORVANE_ADAPTER=vga", "TERM=" + o.term,
                                       "KORVANE_PICTURE=" + picture},
                      60, 200);
    slow_terminal link(login, LINK_BYTES_PER_SECOND, answer);
    link.read_for(SLOW_RUN_MS);
    const std::size_t from = login.screen.size();
    const double start = now_seconds();
    login.type("\x1b[A");
    if (!link.read_for(30000, "login: ", from))
        return -1;
    if (std::getenv("SLOW_DEBUG") != nullptr)
        std::printf("    %zu bytes read before the key, %zu after\n", from, login.screen.size() - from);
    return (now_seconds() - start) * 1000.0;
}

// cmatrix behind the same link: milliseconds from its 'q' until it ended
// and the last of its output was read; -1 when not in 60 s.
double slow_cmatrix_end(const std::string& folder)
{
    (void)folder;
    pty_session matrix(CMATRIX, {}, {"LANG=C.UTF-8", "TERM=xterm-256color"}, 60, 200);
    slow_terminal link(matrix, LINK_BYTES_PER_SECOND, "");
    link.read_for(SLOW_RUN_MS);
    const double start = now_seconds();
    matrix.type("q");
    for (double waited = 0; waited < 60 && !link.ended; waited = now_seconds() - start)
        link.read_for(50);
    return link.ended ? (now_seconds() - start) * 1000.0 : -1;
}

// Key to prompt at 200x60 behind a 32 KB/s link, for each picture; true
// when every one is within SLOW_KEY_GOAL_MS.
bool slow_link_runs(const options& o, const std::string& folder)
{
    const std::string plain = "\x1b[?62;1;6;22c";
    const struct {
        const char* name;
        std::string answer;
        const char* picture;
    } pictures[] = {
        {"kitty", "\x1b_Gi=31;OK\x1b\\" + plain, "pixels"},
        {"sixel", "\x1b[?63;1;2;4;6;9;15;16;22;28c", "pixels"},
        {"cells", plain, "braille"},
    };
    std::printf("Behind a link of %.0f KB/s, 200x60, the saver run %d ms: key to prompt\n", LINK_BYTES_PER_SECOND / 1024,
                SLOW_RUN_MS);
    bool met = true;
    for (const auto& p : pictures) {
        std::vector<double> samples;
        for (int round = 0; round < o.rounds; ++round)
            samples.push_back(slow_key_to_prompt(o, folder, p.answer, p.picture));
        std::sort(samples.begin(), samples.end());
        const double worst = samples.front() < 0 ? -1 : samples.back();
        const bool ok = worst >= 0 && worst <= SLOW_KEY_GOAL_MS;
        met = met && ok;
        std::printf("  %-8s worst %.0f ms of %d (goal <= %.0f ms %s)\n", p.name, worst, o.rounds, SLOW_KEY_GOAL_MS,
                    verdict(ok));
    }
    if (access(CMATRIX, X_OK) == 0)
        std::printf("  %-8s %.0f ms from 'q' to its last output\n", "cmatrix", slow_cmatrix_end(folder));
    return met;
}

// ---- The picture ---------------------------------------------------------

frame_buffer frame;
cell_layout layout;

// Reads the saver's snapshot (an indexed-colour PNG) into `frame`.
bool read_snapshot(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(in)), {});
    if (file.size() < 8)
        return false;
    std::string data;
    auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(file[at]) << 24 | static_cast<unsigned char>(file[at + 1]) << 16 |
                                          static_cast<unsigned char>(file[at + 2]) << 8 | static_cast<unsigned char>(file[at + 3]));
    };
    int colours = 0;
    for (std::size_t at = 8; at + 8 <= file.size();) {
        std::uint32_t length = u32(at);
        std::string type = file.substr(at + 4, 4);
        if (type == "IHDR") {
            frame.width = static_cast<int>(u32(at + 8));
            frame.height = static_cast<int>(u32(at + 12));
        } else if (type == "PLTE") {
            colours = static_cast<int>(length / 3);
        } else if (type == "IDAT") {
            data += file.substr(at + 8, length);
        }
        at += 12 + length;
    }
    if (frame.width <= 0 || frame.width > FRAME_MAX_WIDTH || frame.height <= 0 || frame.height > FRAME_MAX_HEIGHT)
        return false;
    std::vector<unsigned char> rows(static_cast<std::size_t>(frame.height) * static_cast<std::size_t>(frame.width + 1));
    uLongf size = rows.size();
    if (uncompress(rows.data(), &size, reinterpret_cast<const Bytef*>(data.data()), data.size()) != Z_OK)
        return false;
    for (int y = 0; y < frame.height; ++y)
        for (int x = 0; x < frame.width; ++x)
            frame.pixels[pixel_index(x, y)] = rows[static_cast<std::size_t>(y) * static_cast<std::size_t>(frame.width + 1) + 1 +
                                                  static_cast<std::size_t>(x)];
    frame.max_color = colours - 1;
    frame.background = 0;
    return true;
}

// Whether dot (dx, dy) shows lit under either rule, and the share of its
// pixels lit.
struct dot_view {
    bool shown;
    bool any_lit;
    double share;
};

dot_view view_of(int dx, int dy)
{
    int lit = 0;
    for (int y = layout.y_from[dy]; y < layout.y_to[dy]; ++y)
        for (int x = layout.x_from[dx]; x < layout.x_to[dx]; ++x)
            lit += pixel_at(frame, x, y) != 0;
    int area = (layout.x_to[dx] - layout.x_from[dx]) * (layout.y_to[dy] - layout.y_from[dy]);
    cell_look look = look_of(frame, layout, dx / layout.dots_across, dy / layout.dots_down);
    int k = (dy % layout.dots_down) * layout.dots_across + dx % layout.dots_across;
    return {(look.lit & (1 << k)) != 0, lit > 0, static_cast<double>(lit) / area};
}

// The mean difference, in percent, between each dot shown and the share of
// its pixels lit, under the rule in use and under "any pixel lights".
void picture_error(int kind, terminal_size size, double& now, double& before)
{
    make_layout(layout, kind, size.columns, size.rows, frame);
    count_coverage(frame, layout);
    double error = 0, error_before = 0;
    int dots_across = layout.cells_across * layout.dots_across, dots_down = layout.cells_down * layout.dots_down;
    for (int dy = 0; dy < dots_down; ++dy)
        for (int dx = 0; dx < dots_across; ++dx) {
            dot_view v = view_of(dx, dy);
            error += v.shown ? 1 - v.share : v.share;
            error_before += v.any_lit ? 1 - v.share : v.share;
        }
    now = 100 * error / (static_cast<double>(dots_across) * dots_down);
    before = 100 * error_before / (static_cast<double>(dots_across) * dots_down);
}

// An indexed-colour PNG of `pixels` (width x height, palette colours).
bool write_picture(const std::string& path, const std::vector<unsigned char>& pixels, int width, int height)
{
    std::vector<unsigned char> rows;
    for (int y = 0; y < height; ++y) {
        rows.push_back(0);
        rows.insert(rows.end(), pixels.begin() + y * width, pixels.begin() + (y + 1) * width);
    }
    std::vector<unsigned char> packed(compressBound(rows.size()));
    uLongf packed_size = packed.size();
    if (compress2(packed.data(), &packed_size, rows.data(), rows.size(), 9) != Z_OK)
        return false;
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr)
        return false;
    auto chunk = [&](const char* type, const unsigned char* bytes, std::size_t length) {
        unsigned char head[8] = {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
                                 static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
        std::memcpy(head + 4, type, 4);
        std::fwrite(head, 1, 8, out);
        if (length > 0)
            std::fwrite(bytes, 1, length, out);
        uLong crc = crc32(crc32(0, head + 4, 4), bytes, static_cast<uInt>(length));
        unsigned char tail[4] = {static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
                                 static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
        std::fwrite(tail, 1, 4, out);
    };
    std::fwrite("\x89PNG\r\n\x1a\n", 1, 8, out);
    unsigned char header[13] = {static_cast<unsigned char>(width >> 24), static_cast<unsigned char>(width >> 16),
                                static_cast<unsigned char>(width >> 8), static_cast<unsigned char>(width),
                                static_cast<unsigned char>(height >> 24), static_cast<unsigned char>(height >> 16),
                                static_cast<unsigned char>(height >> 8), static_cast<unsigned char>(height), 8, 3, 0, 0, 0};
    chunk("IHDR", header, sizeof header);
    chunk("PLTE", &PALETTE_RGB[0][0], sizeof PALETTE_RGB);
    chunk("IDAT", packed.data(), packed_size);
    const unsigned char none[1] = {0};
    chunk("IEND", none, 0);
    return std::fclose(out) == 0;
}

// The snapshot, and the braille cells at 80x24 as a terminal shows them
// under each rule: each dot a block of the pixels it stands for, less a
// gap, in its cell's colour.
void write_pictures(const std::string& folder)
{
    mkdir(folder.c_str(), 0755);
    std::vector<unsigned char> pixels(static_cast<std::size_t>(frame.width * frame.height));
    for (int y = 0; y < frame.height; ++y)
        for (int x = 0; x < frame.width; ++x)
            pixels[static_cast<std::size_t>(y * frame.width + x)] =
                static_cast<unsigned char>(shown_colour(frame, pixel_at(frame, x, y)));
    if (!write_picture(folder + "/saver-framebuffer.png", pixels, frame.width, frame.height)) {
        std::printf("(pictures not written: %s cannot be written)\n", folder.c_str());
        return;
    }
    make_layout(layout, CELLS_BRAILLE, 80, 24, frame);
    count_coverage(frame, layout);
    for (bool any_lit : {false, true}) {
        std::fill(pixels.begin(), pixels.end(), 0);
        for (int dy = 0; dy < 24 * 4; ++dy)
            for (int dx = 0; dx < 80 * 2; ++dx) {
                dot_view v = view_of(dx, dy);
                if (!(any_lit ? v.any_lit : v.shown))
                    continue;
                int colour = look_of(frame, layout, dx / 2, dy / 4).colour;
                if (colour < 0) {
                    // Lit only under the earlier rule: the colour of its pixels.
                    for (int y = layout.y_from[dy]; y < layout.y_to[dy] && colour < 0; ++y)
                        for (int x = layout.x_from[dx]; x < layout.x_to[dx]; ++x)
                            if (int value = pixel_at(frame, x, y); value != 0)
                                colour = shown_colour(frame, value);
                }
                for (int y = layout.y_from[dy]; y < layout.y_to[dy] - 1; ++y)
                    for (int x = layout.x_from[dx]; x < layout.x_to[dx] - 1; ++x)
                        pixels[static_cast<std::size_t>(y * frame.width + x)] = static_cast<unsigned char>(colour);
            }
        write_picture(folder + (any_lit ? "/saver-cells-before.png" : "/saver-cells-after.png"), pixels, frame.width, frame.height);
    }
    std::printf("pictures written to %s\n", folder.c_str());
}

// Runs the saver long enough for a full trail and takes its last picture.
bool take_snapshot(const options& o, const std::string& folder)
{
    std::string path = folder + "/snapshot.png";
    std::remove(path.c_str());
    pty_session login(o.login, {"x"},
                      {"KORVANE_DRIVE_C=" + folder, "KORVANE_ADAPTER=vga", "KORVANE_SNAPSHOT=" + path, "TERM=" + o.term});
    login.wait_for("\x1b[?1049h", 0, 3000);
    login.read_for(std::max(o.seconds, 15) * 1000);
    login.type("x");
    login.wait_for("login: ", 0, 3000);
    return read_snapshot(path);
}

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

// ---- On this machine's console -----------------------------------------------------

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

// ---- The framebuffer console, in memory --------------------------------------------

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

}  // namespace

int main(int argc, char** argv)
{
    options o;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-cmatrix") == 0)
            o.with_cmatrix = false;
        else if (std::strcmp(argv[i], "--slow-link-only") == 0)
            o.slow_link_only = true;
        else if (std::strcmp(argv[i], "--no-xterm") == 0)
            o.xterm_skipped = true;
        else if (std::strcmp(argv[i], "--no-console") == 0)
            o.console_skipped = true;
        else if (std::strcmp(argv[i], "--term") == 0 && i + 1 < argc)
            o.term = argv[++i];
        else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            o.rounds = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--login") == 0 && i + 1 < argc)
            o.login = argv[++i];
        else if (std::strcmp(argv[i], "--pictures") == 0 && i + 1 < argc)
            o.pictures = argv[++i];
        else
            o.seconds = std::max(1, std::atoi(argv[i]));
    }
    std::srand(static_cast<unsigned>(getpid()));
    setenv("LANG", "C.UTF-8", 1);
    std::string folder = temporary_folder();
    {
        std::ofstream list(folder + "/user.lis");
        list << "ann;12345678;\r\n";
    }

    std::printf("Screen saver of %s (KORVANE_ADAPTER=vga), %d s a run, %d rounds\n", o.login.c_str(), o.seconds, o.rounds);
    if (o.slow_link_only) {
        const bool met = slow_link_runs(o, folder);
        std::string remove = "rm -rf '" + folder + "'";
        return std::system(remove.c_str()) == 0 && met ? 0 : 1;
    }
    if (!o.with_tmux)
        std::printf("(tmux not found: no cost figures)\n");
    if (!o.with_cmatrix)
        std::printf("(cmatrix not run: install it with apt-get install cmatrix to compare)\n");
    std::printf("Cost, each program in a tmux server of its own (TERM=tmux-256color):\n");
    std::printf("%-8s %-8s %8s %8s %10s %10s %10s %10s\n", "size", "program", "cpu %", "tmux %", "KB/s", "wakeups/s",
                "frames/s", "updates/s");
    bool goals_met = o.with_cmatrix && o.with_tmux;
    for (terminal_size size : {terminal_size{80, 24}, terminal_size{200, 60}}) {
        char label[16];
        std::snprintf(label, sizeof label, "%dx%d", size.columns, size.rows);
        figures saver, matrix;
        int saver_runs = 0, matrix_runs = 0;
        for (int round = 0; round < o.rounds && o.with_tmux; ++round) {
            // Alternating, so that both see the same machine.
            figures s = run_saver_in_tmux(o, size, folder);
            std::printf("%-8s %-8s %8.2f %8.2f %10.1f %10.1f %10.1f %10.1f\n", label, "login", s.cpu_percent,
                        s.terminal_percent, s.bytes_per_second / 1024, s.wakeups_per_second, s.frames_per_second,
                        s.updates_per_second);
            if (s.cpu_percent > 0) {
                ++saver_runs;
                saver.cpu_percent += s.cpu_percent;
                saver.terminal_percent += s.terminal_percent;
                saver.bytes_per_second += s.bytes_per_second;
            }
            if (!o.with_cmatrix)
                continue;
            figures m = run_cmatrix_in_tmux(o, size);
            std::printf("%-8s %-8s %8.2f %8.2f %10.1f %10.1f\n", label, "cmatrix", m.cpu_percent, m.terminal_percent,
                        m.bytes_per_second / 1024, m.wakeups_per_second);
            if (m.cpu_percent > 0) {
                ++matrix_runs;
                matrix.cpu_percent += m.cpu_percent;
                matrix.terminal_percent += m.terminal_percent;
                matrix.bytes_per_second += m.bytes_per_second;
            }
        }
        std::vector<double> samples = latency_samples(o, size, folder);
        double worst = samples.back();
        bool key_met = worst >= 0 && worst <= KEY_GOAL_MS;
        std::printf("%-8s key to prompt (pty, TERM=%s): median %.1f ms, worst %.1f ms of %d: goal <= %.0f ms %s\n", label,
                    o.term.c_str(), samples[samples.size() / 2], worst, LATENCY_SAMPLES, KEY_GOAL_MS, verdict(key_met));
        goals_met = goals_met && key_met;
        if (saver_runs == 0 || matrix_runs == 0 || matrix.bytes_per_second <= 0) {
            goals_met = false;
            continue;
        }
        // The ratios of the means over the rounds that ran.
        double cpu_ratio = (saver.cpu_percent / saver_runs) / (matrix.cpu_percent / matrix_runs);
        double bytes_ratio = (saver.bytes_per_second / saver_runs) / (matrix.bytes_per_second / matrix_runs);
        double terminal_ratio = matrix.terminal_percent > 0
                                    ? (saver.terminal_percent / saver_runs) / (matrix.terminal_percent / matrix_runs)
                                    : 0;
        std::printf("%-8s login / cmatrix: cpu %.2f (goal <= %.2f %s), bytes %.2f (goal <= %.2f %s), tmux cpu %.2f\n",
                    label, cpu_ratio, CPU_GOAL, verdict(cpu_ratio <= CPU_GOAL), bytes_ratio, BYTES_GOAL,
                    verdict(bytes_ratio <= BYTES_GOAL), terminal_ratio);
        goals_met = goals_met && cpu_ratio <= CPU_GOAL && bytes_ratio <= BYTES_GOAL;
    }

    if (!o.xterm_skipped) {
        bool met = xterm_runs(o, folder);
        goals_met = goals_met && met;
    }

    goals_met = slow_link_runs(o, folder) && goals_met;

    if (take_snapshot(o, folder)) {
        std::printf("Picture: mean difference between each dot shown and the share of its pixels lit, %%\n");
        std::printf("%-8s %-16s %12s %16s\n", "size", "cells", "share rule", "any pixel lit");
        const char* names[] = {"braille", "half blocks", "coloured spaces"};
        for (terminal_size size : {terminal_size{80, 24}, terminal_size{200, 60}})
            for (int kind : {CELLS_BRAILLE, CELLS_HALVES, CELLS_WHOLE}) {
                double now = 0, before = 0;
                picture_error(kind, size, now, before);
                std::printf("%3dx%-4d %-16s %12.1f %16.1f\n", size.columns, size.rows, names[kind], now, before);
            }
        if (!o.pictures.empty())
            write_pictures(o.pictures);
    } else {
        std::printf("(no snapshot: no picture figures)\n");
    }

    if (!o.console_skipped)
        on_this_console(o, folder);
    if (access("/dev/fb0", F_OK) != 0)
        framebuffer_in_memory();

    std::printf("Goals (cpu <= %.1fx and bytes <= %.2fx cmatrix at both sizes, key to prompt <= %.0f ms; in xterm, pixels: "
                "cpu <= %.1fx and bytes <= %.0fx cmatrix): %s\n",
                CPU_GOAL, BYTES_GOAL, KEY_GOAL_MS, XTERM_CPU_GOAL, XTERM_BYTES_GOAL, goals_met ? "all met" : "NOT all met");
    std::string remove = "rm -rf '" + folder + "'";
    return std::system(remove.c_str()) == 0 ? 0 : 1;
}
