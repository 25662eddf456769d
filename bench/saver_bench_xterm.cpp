// saver_bench in a real xterm as a VT340 under Xvfb: the saver's pixels and
// braille cells against cmatrix in the same window, each counted whole: the
// program, xterm and the X server that draws what xterm decodes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/saver_bench.h"

namespace saver_bench {

namespace {

constexpr const char* XVFB = "/usr/bin/Xvfb";
constexpr const char* XTERM = "/usr/bin/xterm";
constexpr int XTERM_COLUMNS = 106;  // 636 x 481 pixels with xterm's 6 x 13 font
constexpr int XTERM_ROWS = 37;

// An X server of its own, on a display number it chooses; "" when none. It
// never resets when its last client leaves: a reset writes the display
// number again, into a pipe no longer read, and the server ends on it.
struct x_server {
    pid_t pid = -1;
    std::string display;
    x_server()
    {
        int numbers[2];
        if (access(XVFB, X_OK) != 0 || pipe(numbers) != 0)
            return;
        pid = start_process({XVFB, "-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset"}, {},
                            numbers[1]);
        close(numbers[1]);
        char number[16] = {};
        if (read(numbers[0], number, sizeof number - 1) > 0)
            display = "DISPLAY=:" + std::to_string(std::atoi(number));
        close(numbers[0]);
    }
    ~x_server() { stop_process(pid); }
    // False once it ended (then waited for).
    bool runs()
    {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid)
            pid = -1;
        return pid > 0;
    }
    x_server(const x_server&) = delete;
    x_server& operator=(const x_server&) = delete;
};

// `argv` in an xterm as a VT340 of XTERM_COLUMNS x XTERM_ROWS, no borders:
// the processor time of the program, of xterm and of the X server, and the
// program's bytes; all zero when the program did not start.
figures run_in_xterm(const options& o, x_server& x, const std::vector<std::string>& argv,
                     const std::vector<std::string>& environment, std::string& ended)
{
    std::vector<std::string> command = {XTERM, "-ti", "vt340", "-b", "0", "-bw", "0", "-geometry",
                                        std::to_string(XTERM_COLUMNS) + "x" + std::to_string(XTERM_ROWS) + "+0+0", "-e"};
    command.insert(command.end(), argv.begin(), argv.end());
    std::vector<std::string> all = environment;
    all.push_back(x.display);
    figures f;
    pid_t terminal = start_process(command, all);
    pid_t program = -1;
    bool terminal_ended = false;  // and waited for: a terminal that cannot open the display ends at once
    for (int waited = 0; waited < 15000 && program <= 0 && !terminal_ended; waited += 100) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::ifstream children("/proc/" + std::to_string(terminal) + "/task/" + std::to_string(terminal) + "/children");
        children >> program;
        terminal_ended = program <= 0 && waitpid(terminal, nullptr, WNOHANG) == terminal;
    }
    if (terminal_ended)
        terminal = -1;  // nothing left to stop
    if (program <= 0)
        ended = terminal_ended ? "xterm ended before its program started" : "the program did not start";
    if (program > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(WARM_UP_MS));
        double cpu_start = cpu_seconds(program), terminal_start = cpu_seconds(terminal);
        double server_start = cpu_seconds(x.pid);
        double bytes_start = bytes_written(program), start = now_seconds();
        std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
        double elapsed = now_seconds() - start;
        f.cpu_percent = 100.0 * (cpu_seconds(program) - cpu_start) / elapsed;
        f.terminal_percent = 100.0 * (cpu_seconds(terminal) - terminal_start) / elapsed;
        f.server_percent = 100.0 * (cpu_seconds(x.pid) - server_start) / elapsed;
        const double bytes_end = bytes_written(program);
        f.bytes_per_second = bytes_start < 0 || bytes_end < 0 ? -1 : (bytes_end - bytes_start) / elapsed;
        const bool terminal_runs = waitpid(terminal, nullptr, WNOHANG) == 0;
        if (!terminal_runs)
            terminal = -1;  // ended and waited for
        f.ran = running(program) && terminal_runs && x.runs();
        if (!f.ran)
            ended = !running(program) ? "the program ended" : "xterm or the X server ended";
    }
    stop_process(terminal);
    return f;
}

}  // namespace

// Pixels, braille and cmatrix by turns in the same xterm window size.
bool xterm_runs(const options& o, const std::string& folder)
{
    if (access(XVFB, X_OK) != 0 || access(XTERM, X_OK) != 0) {
        measured_nothing("in xterm", "Xvfb or xterm not found (scripts/test.sh installs them)");
        return false;
    }
    std::printf("In xterm -ti vt340, %dx%d cells of 6x13 pixels (about 640x480), under Xvfb; processor time in %% of "
                "one core: the program, xterm, the X server and all three:\n",
                XTERM_COLUMNS, XTERM_ROWS);
    std::printf("%-16s %8s %8s %8s %8s %10s\n", "program", "cpu %", "xterm %", "X %", "all in %", "KB/s");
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
            // An X server of its own for each run. Now and then one ends
            // early or the terminal cannot open it (seen on the shared
            // machine, as in tests/terminals_e2e_test.cpp): tried anew, at
            // most three times.
            figures f;
            std::string ended = "the X server did not start";
            for (int attempt = 0; attempt < 3 && !f.ran; ++attempt) {
                x_server x;
                if (!x.display.empty())
                    f = run_in_xterm(o, x, p.argv, p.environment, ended);
            }
            if (!f.ran) {
                measured_nothing(std::string("in xterm, ") + p.name,
                                 "it did not run in xterm through the measure, three times (" + ended + ")");
                continue;
            }
            std::printf("%-16s %8.2f %8.2f %8.2f %8.2f %10s\n", p.name, f.cpu_percent, f.terminal_percent,
                        f.server_percent, f.cpu_percent + f.terminal_percent + f.server_percent,
                        bytes_text(f.bytes_per_second).c_str());
            ++p.runs;
            p.sum.cpu_percent += f.cpu_percent;
            p.sum.terminal_percent += f.terminal_percent;
            p.sum.server_percent += f.server_percent;
            p.sum.bytes_per_second = p.sum.bytes_per_second < 0 || f.bytes_per_second < 0
                                         ? -1
                                         : p.sum.bytes_per_second + f.bytes_per_second;
        }
    for (auto& p : programs)
        if (p.runs > 0)
            std::printf("%-16s mean: cpu %.2f %%, xterm %.2f %%, X %.2f %%, all in %.2f %%, %s KB/s\n", p.name,
                        p.sum.cpu_percent / p.runs, p.sum.terminal_percent / p.runs, p.sum.server_percent / p.runs,
                        (p.sum.cpu_percent + p.sum.terminal_percent + p.sum.server_percent) / p.runs,
                        bytes_text(p.sum.bytes_per_second < 0 ? -1 : p.sum.bytes_per_second / p.runs).c_str());
    const auto& pixels = programs[0];
    const auto& matrix = programs[2];
    if (pixels.runs == 0 || matrix.runs == 0)
        return false;
    auto all_in = [](const figures& f) { return f.cpu_percent + f.terminal_percent + f.server_percent; };
    if (all_in(matrix.sum) <= 0 || matrix.sum.terminal_percent <= 0 || matrix.sum.server_percent <= 0 ||
        matrix.sum.cpu_percent <= 0) {
        measured_nothing("in xterm, pixels / cmatrix", "cmatrix's processor time was too little to count: run longer");
        return false;
    }
    const double all_in_ratio = (all_in(pixels.sum) / pixels.runs) / (all_in(matrix.sum) / matrix.runs);
    const double bytes_ratio = pixels.sum.bytes_per_second < 0 || matrix.sum.bytes_per_second <= 0
                                   ? -1
                                   : (pixels.sum.bytes_per_second / pixels.runs) / (matrix.sum.bytes_per_second / matrix.runs);
    std::printf("xterm    pixels / cmatrix: all in %.2f (goal <= %.2f %s), program %.2f, xterm %.2f, X %.2f, "
                "bytes %s (goal <= %.2f %s)\n",
                all_in_ratio, XTERM_ALL_IN_GOAL, verdict(all_in_ratio <= XTERM_ALL_IN_GOAL),
                pixels.sum.cpu_percent / pixels.runs / (matrix.sum.cpu_percent / matrix.runs),
                pixels.sum.terminal_percent / pixels.runs / (matrix.sum.terminal_percent / matrix.runs),
                pixels.sum.server_percent / pixels.runs / (matrix.sum.server_percent / matrix.runs),
                ratio_text(bytes_ratio).c_str(), XTERM_BYTES_GOAL,
                bytes_ratio < 0 ? "not measured" : verdict(bytes_ratio <= XTERM_BYTES_GOAL));
    return all_in_ratio <= XTERM_ALL_IN_GOAL && bytes_ratio >= 0 && bytes_ratio <= XTERM_BYTES_GOAL;
}

}  // namespace saver_bench
