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
//   its braille cells in the same window, and cmatrix: the processor time
//   of the program, of xterm and of the X server, all in, and the bytes per
//   second;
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
// It ends with the ratios to cmatrix and whether the goals are met. Its list
// is made as a person makes it (userlist init); a figure that cannot be
// taken is a line saying why, and the status is then 1 (a missed goal is
// said, not failed).
//
//   saver_bench [seconds] [--rounds N] [--term NAME] [--no-cmatrix]
//               [--no-xterm] [--no-console] [--login PATH] [--pictures FOLDER]
//               [--slow-link-only | --xterm-only]
//
// --login measures another build of login (an older one, say); --pictures
// writes the snapshot and the braille cells at 80x24 under both rules as
// PNG images.
//
// Its parts: saver_bench_tmux.cpp (cost, key to prompt), saver_bench_xterm.cpp,
// saver_bench_slow_link.cpp, saver_bench_picture.cpp, saver_bench_console.cpp;
// this file holds the readings they share and main, which prints the cost.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/saver_bench.h"
#include "graphics/cells.h"

namespace saver_bench {

double now_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Processor time the process has used, in seconds: from its schedstat
// (nanoseconds), else, where that is not readable (a process that is not
// dumpable, as login makes itself, or a set-group-ID xterm, read by an
// ordinary user), its stat's utime and stime (clock ticks).
double cpu_seconds(pid_t pid)
{
    const std::string folder = "/proc/" + std::to_string(pid);
    std::ifstream schedstat(folder + "/schedstat");
    double nanoseconds = 0;
    if (schedstat >> nanoseconds)
        return nanoseconds / 1e9;
    std::ifstream stat(folder + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const std::size_t after_name = text.rfind(')');
    if (after_name == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(after_name + 2));
    std::string field;
    double user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {  // fields 14 and 15: utime and stime
        if (i == 14)
            user = std::stod(field);
        else if (i == 15)
            system = std::stod(field);
    }
    return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool running(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

std::string ratio_text(double ratio)
{
    char text[32] = "-";
    if (ratio >= 0)
        std::snprintf(text, sizeof text, "%.2f", ratio);
    return text;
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

// Bytes the process has written so far; -1 where its io is not readable
// (only root reads it of a process that is not dumpable, as login makes
// itself).
double bytes_written(pid_t pid)
{
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string name;
    double value = 0;
    while (io >> name >> value)
        if (name == "wchar:")
            return value;
    return -1;
}

bool bytes_unread = false;  // a "-" in a table

std::string bytes_text(double bytes_per_second)
{
    bytes_unread = bytes_unread || bytes_per_second < 0;
    char text[32] = "-";  // not readable: see the note at the end
    if (bytes_per_second >= 0)
        std::snprintf(text, sizeof text, "%.1f", bytes_per_second / 1024);
    return text;
}

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

namespace {
int failures = 0;  // figures that could not be taken
}  // namespace

void measured_nothing(const std::string& what, const std::string& why)
{
    ++failures;
    std::printf("saver_bench: %s: measured nothing: %s\n", what.c_str(), why.c_str());
}

// Without the terminal's control sequences and carriage returns.
std::string last_line(const std::string& output)
{
    std::string text;
    for (std::size_t i = 0; i < output.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(output[i]);
        if (c == 0x1b && i + 1 < output.size() && (output[i + 1] == '[' || output[i + 1] == ']')) {
            i += 2;
            while (i < output.size() && !(output[i] >= 0x40 && output[i] <= 0x7e) && output[i] != 7)
                ++i;
        } else if (c == 0x1b) {
            ++i;
        } else if (c == '\n' || c >= 0x20) {
            text += static_cast<char>(c);
        }
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    const std::size_t start = text.rfind('\n');
    text = start == std::string::npos ? text : text.substr(start + 1);
    return text.empty() ? "(it wrote nothing)" : "\"" + text + "\"";
}

}  // namespace saver_bench

namespace {

// The bench's drive: root uses a list only along a path that no one but
// root and the list's owner can change, which /tmp is not; so root's goes
// under /run.
std::string temporary_folder()
{
    char name[] = "/tmp/korvane-bench-XXXXXX";
    char root_name[] = "/run/korvane-bench-XXXXXX";
    char* folder = ::geteuid() == 0 ? root_name : name;
    return mkdtemp(folder) != nullptr ? folder : "/tmp";
}

// The list as a person makes it: `korvane-userlist init`, the administrator
// "ann" with the password 12345678 typed twice. False, said why, when it
// made none.
bool make_list(const saver_bench::options& o, const std::string& folder)
{
    piped_result init{-1, ""};
    try {
        init = run_piped(o.userlist, {"init"}, {"KORVANE_DRIVE_C=" + folder}, "ann\n12345678\n12345678\n");
    } catch (const std::exception& e) {
        init.output = e.what();
    }
    if (WIFEXITED(init.status) && WEXITSTATUS(init.status) == 0)
        return true;
    std::printf("saver_bench: %s init made no list in %s: %s\n", o.userlist.c_str(), folder.c_str(),
                saver_bench::last_line(init.output).c_str());
    return false;
}

// Whether `login x` starts its saver with that list; no figure of the saver
// can be taken when it does not. Says why not.
bool saver_starts(const saver_bench::options& o, const std::string& folder)
{
    pty_session login(o.login, {"x"}, {"KORVANE_DRIVE_C=" + folder, "KORVANE_ADAPTER=vga"});
    if (login.wait_for("\x1b[?1049h", 0, 5000))
        return true;
    std::printf("saver_bench: %s x did not start its saver: %s\n", o.login.c_str(),
                saver_bench::last_line(login.screen).c_str());
    return false;
}
// Adds a run's processor shares and bytes to `sum`, counted in `runs`; the
// bytes stay -1 once any run could not read them.
void add_run(saver_bench::figures& sum, int& runs, const saver_bench::figures& run)
{
    ++runs;
    sum.cpu_percent += run.cpu_percent;
    sum.terminal_percent += run.terminal_percent;
    sum.bytes_per_second =
        sum.bytes_per_second < 0 || run.bytes_per_second < 0 ? -1 : sum.bytes_per_second + run.bytes_per_second;
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace saver_bench;
    options o;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-cmatrix") == 0)
            o.with_cmatrix = false;
        else if (std::strcmp(argv[i], "--slow-link-only") == 0)
            o.slow_link_only = true;
        else if (std::strcmp(argv[i], "--xterm-only") == 0)
            o.xterm_only = true;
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
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, into a pipe too
    setenv("LANG", "C.UTF-8", 1);
    const std::string folder = temporary_folder();
    const std::string remove = "rm -rf '" + folder + "'";

    std::printf("Screen saver of %s (KORVANE_ADAPTER=vga), %d s a run, %d rounds\n", o.login.c_str(), o.seconds, o.rounds);
    if (!make_list(o, folder) || !saver_starts(o, folder)) {
        [[maybe_unused]] int ignored = std::system(remove.c_str());
        return 1;
    }
    if (o.slow_link_only || o.xterm_only) {
        const bool met = o.slow_link_only ? slow_link_runs(o, folder) : xterm_runs(o, folder);
        return std::system(remove.c_str()) == 0 && met && failures == 0 ? 0 : 1;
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
            if (!s.ran || s.frames_per_second <= 0) {
                measured_nothing(std::string(label) + " login in tmux",
                                 !s.ran ? "it did not run through the measure"
                                        : "it wrote no stats (KORVANE_STATS): its saver did not end well");
            } else {
                std::printf("%-8s %-8s %8.2f %8.2f %10s %10.1f %10.1f %10.1f\n", label, "login", s.cpu_percent,
                            s.terminal_percent, bytes_text(s.bytes_per_second).c_str(), s.wakeups_per_second,
                            s.frames_per_second, s.updates_per_second);
                add_run(saver, saver_runs, s);
            }
            if (!o.with_cmatrix)
                continue;
            figures m = run_cmatrix_in_tmux(o, size);
            if (!m.ran) {
                measured_nothing(std::string(label) + " cmatrix in tmux", "it did not run through the measure");
                continue;
            }
            std::printf("%-8s %-8s %8.2f %8.2f %10s %10.1f\n", label, "cmatrix", m.cpu_percent, m.terminal_percent,
                        bytes_text(m.bytes_per_second).c_str(), m.wakeups_per_second);
            add_run(matrix, matrix_runs, m);
        }
        std::vector<double> samples = latency_samples(o, size, folder);
        const bool key_met = samples.front() >= 0 && samples.back() <= KEY_GOAL_MS;
        if (samples.front() < 0)
            measured_nothing(std::string(label) + " key to prompt",
                             "no prompt within 2 s of the key in " +
                                 std::to_string(std::count(samples.begin(), samples.end(), -1.0)) + " of " +
                                 std::to_string(samples.size()) + " runs");
        else
            std::printf("%-8s key to prompt (pty, TERM=%s): median %.1f ms, worst %.1f ms of %zu: goal <= %.0f ms %s\n",
                        label, o.term.c_str(), samples[samples.size() / 2], samples.back(), samples.size(),
                        KEY_GOAL_MS, verdict(key_met));
        goals_met = goals_met && key_met;
        if (saver_runs == 0 || matrix_runs == 0 || matrix.cpu_percent <= 0) {
            goals_met = false;
            continue;
        }
        // The ratios of the means over the rounds that ran.
        double cpu_ratio = (saver.cpu_percent / saver_runs) / (matrix.cpu_percent / matrix_runs);
        double bytes_ratio = saver.bytes_per_second < 0 || matrix.bytes_per_second <= 0
                                 ? -1
                                 : (saver.bytes_per_second / saver_runs) / (matrix.bytes_per_second / matrix_runs);
        double terminal_ratio = matrix.terminal_percent > 0
                                    ? (saver.terminal_percent / saver_runs) / (matrix.terminal_percent / matrix_runs)
                                    : 0;
        std::printf("%-8s login / cmatrix: cpu %.2f (goal <= %.2f %s), bytes %s (goal <= %.2f %s), tmux cpu %.2f\n",
                    label, cpu_ratio, CPU_GOAL, verdict(cpu_ratio <= CPU_GOAL), ratio_text(bytes_ratio).c_str(),
                    BYTES_GOAL, bytes_ratio < 0 ? "not measured" : verdict(bytes_ratio <= BYTES_GOAL), terminal_ratio);
        goals_met = goals_met && cpu_ratio <= CPU_GOAL && bytes_ratio >= 0 && bytes_ratio <= BYTES_GOAL;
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
        measured_nothing("picture", "login wrote no snapshot (KORVANE_SNAPSHOT) when its saver ended");
    }

    if (!o.console_skipped)
        on_this_console(o, folder);
    if (access("/dev/fb0", F_OK) != 0)
        framebuffer_in_memory();

    std::printf("Goals (cpu <= %.1fx and bytes <= %.2fx cmatrix at both sizes, key to prompt <= %.0f ms; in xterm, pixels: "
                "all in <= %.1fx and bytes <= %.0fx cmatrix): %s\n",
                CPU_GOAL, BYTES_GOAL, KEY_GOAL_MS, XTERM_ALL_IN_GOAL, XTERM_BYTES_GOAL, goals_met ? "all met" : "NOT all met");
    if (bytes_unread)
        std::printf("(\"-\": login's bytes; /proc/PID/io of a program that is not dumpable, as login makes itself, "
                    "is readable by root only)\n");
    if (failures > 0)
        std::printf("saver_bench: %d figure%s could not be taken: see the lines above\n", failures,
                    failures == 1 ? "" : "s");
    return std::system(remove.c_str()) == 0 && failures == 0 ? 0 : 1;
}
