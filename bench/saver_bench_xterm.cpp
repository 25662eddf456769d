// saver_bench in a real xterm as a VT340 under Xvfb: the saver's pixels and
// braille cells against cmatrix in the same window.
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

}  // namespace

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

}  // namespace saver_bench
