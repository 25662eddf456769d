// saver_bench's cost of login's saver and of cmatrix, each in a tmux server of
// its own, and the time from a key to the prompt in a pseudo-terminal.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/saver_bench.h"

namespace saver_bench {

namespace {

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
    const double bytes_end = bytes_written(window.program);
    f.bytes_per_second = bytes_start < 0 || bytes_end < 0 ? -1 : (bytes_end - bytes_start) / elapsed;
    f.ran = running(window.program);
    f.wakeups_per_second = (switches(window.program) - switches_start) / elapsed;
    return f;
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

}  // namespace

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

}  // namespace saver_bench
