// What saver_bench's files share: options, a run's figures, the goals, the
// readings of a process and each part's entries. Only saver_bench includes it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/pty_session.h"

namespace saver_bench {

constexpr int WARM_UP_MS = 1000;    // left out of the measured window
constexpr int LATENCY_SAMPLES = 8;  // keystrokes timed, each in a fresh run
constexpr const char* CMATRIX = "/usr/bin/cmatrix";
constexpr const char* TMUX = "/usr/bin/tmux";

// The goals: shares of cmatrix's figures, and the longest key to prompt.
constexpr double CPU_GOAL = 0.5;
constexpr double BYTES_GOAL = 0.25;
constexpr double KEY_GOAL_MS = 20;
// In xterm, pixels against cmatrix: the processor time all in (the program,
// xterm and the X server) and the bytes.
constexpr double XTERM_ALL_IN_GOAL = 2.0;
constexpr double XTERM_BYTES_GOAL = 4.0;

struct terminal_size {
    int columns;
    int rows;
};

struct figures {
    bool ran = false;             // the program ran through the measure
    double cpu_percent = 0;       // of one core
    double terminal_percent = 0;  // the tmux server's, or xterm's
    double server_percent = 0;    // the X server's, in xterm
    double bytes_per_second = 0;  // -1 where not readable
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
    std::string userlist = program_path("userlist");
    std::string pictures;
    bool xterm_skipped = false;  // --no-xterm
    bool console_skipped = false;  // --no-console
    bool slow_link_only = false;  // --slow-link-only
    bool xterm_only = false;  // --xterm-only
};

// Readings of a running process, and the goals' word (saver_bench.cpp).
double now_seconds();
double cpu_seconds(pid_t pid);
double switches(pid_t pid);
double bytes_written(pid_t pid);
bool running(pid_t pid);
const char* verdict(bool met);
// A figure of bytes, a ratio: "-" where not readable (bytes_written).
std::string bytes_text(double bytes_per_second);
std::string ratio_text(double ratio);

// A figure that could not be taken: one line saying which and why, in place
// of the figure, and the bench's status is then a failure (saver_bench.cpp).
void measured_nothing(const std::string& what, const std::string& why);
// The last line a program wrote, for saying why it did not do its part.
std::string last_line(const std::string& output);

// Each part's entries, in the order main runs them; what each measures is
// said where it is defined.
// saver_bench_tmux.cpp
figures run_saver_in_tmux(const options& o, terminal_size size, const std::string& folder);
figures run_cmatrix_in_tmux(const options& o, terminal_size size);
std::vector<double> latency_samples(const options& o, terminal_size size, const std::string& folder);
// saver_bench_xterm.cpp
bool xterm_runs(const options& o, const std::string& folder);
// saver_bench_slow_link.cpp
bool slow_link_runs(const options& o, const std::string& folder);
// saver_bench_picture.cpp
bool take_snapshot(const options& o, const std::string& folder);
void picture_error(int kind, terminal_size size, double& now, double& before);
void write_pictures(const std::string& folder);
// saver_bench_console.cpp
void on_this_console(const options& o, const std::string& folder);
void framebuffer_in_memory();

}  // namespace saver_bench
