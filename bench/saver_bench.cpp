// Measures the screen saver of the real login program in a pseudo-terminal:
// processor time, bytes written to the terminal, frames and screen updates
// per second, and the time from a keystroke to the "login: " prompt. With
// cmatrix installed, it measures cmatrix the same way for comparison.
//
//   saver_bench [seconds] [--term NAME] [--no-cmatrix]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/pty_session.h"

namespace {

constexpr int WARM_UP_MS = 1000;    // left out of the measured window
constexpr int LATENCY_SAMPLES = 7;  // keystrokes timed, each in a fresh run
constexpr const char* CMATRIX = "/usr/bin/cmatrix";

struct terminal_size {
    int columns;
    int rows;
};

struct figures {
    double cpu_percent = 0;   // of one core
    double bytes_per_second = 0;
    double wakeups_per_second = 0;  // context switches: sleeps ended, mostly
    double frames_per_second = -1;
    double updates_per_second = -1;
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
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            user = std::stod(field);
        if (i == 15)
            system = std::stod(field);
    }
    return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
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

// CPU and bytes over `seconds`, after the warm-up.
figures measure_window(pty_session& session, int seconds)
{
    session.read_for(WARM_UP_MS);
    double cpu_start = cpu_seconds(session.pid);
    double switches_start = switches(session.pid);
    std::size_t bytes_start = session.screen.size();
    double start = now_seconds();
    session.read_for(seconds * 1000);
    double elapsed = now_seconds() - start;
    figures f;
    f.cpu_percent = 100.0 * (cpu_seconds(session.pid) - cpu_start) / elapsed;
    f.bytes_per_second = static_cast<double>(session.screen.size() - bytes_start) / elapsed;
    f.wakeups_per_second = (switches(session.pid) - switches_start) / elapsed;
    return f;
}

std::string temporary_folder()
{
    char name[] = "/tmp/korvane-bench-XXXXXX";
    return mkdtemp(name) != nullptr ? name : "/tmp";
}

std::vector<std::string> saver_environment(const std::string& folder, const std::string& term)
{
    return {"KORVANE_DRIVE_C=" + folder, "KORVANE_ADAPTER=vga", "KORVANE_STATS=" + folder + "/stats", "TERM=" + term};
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

figures run_saver(terminal_size size, int seconds, const std::string& term, const std::string& folder, double& latency_ms)
{
    std::remove((folder + "/stats").c_str());
    pty_session login(program_path("login"), {"x"}, saver_environment(folder, term), size.rows, size.columns);
    login.wait_for("\x1b[?1049h", 0, 3000);
    figures f = measure_window(login, seconds);
    latency_ms = key_to_prompt(login);
    read_stats(folder + "/stats", f);
    return f;
}

// The keystroke latency once more in fresh runs, at random moments.
std::vector<double> latency_samples(terminal_size size, const std::string& term, const std::string& folder)
{
    std::vector<double> samples;
    for (int i = 0; i < LATENCY_SAMPLES; ++i) {
        pty_session login(program_path("login"), {"x"}, saver_environment(folder, term), size.rows, size.columns);
        login.wait_for("\x1b[?1049h", 0, 3000);
        login.read_for(300 + std::rand() % 400);
        samples.push_back(key_to_prompt(login));
    }
    return samples;
}

figures run_cmatrix(terminal_size size, int seconds, const std::string& term)
{
    pty_session matrix(CMATRIX, {}, {"TERM=" + term}, size.rows, size.columns);
    return measure_window(matrix, seconds);
}

}  // namespace

int main(int argc, char** argv)
{
    int seconds = 10;
    std::string term = "xterm-256color";
    bool with_cmatrix = access(CMATRIX, X_OK) == 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-cmatrix") == 0)
            with_cmatrix = false;
        else if (std::strcmp(argv[i], "--term") == 0 && i + 1 < argc)
            term = argv[++i];
        else
            seconds = std::max(1, std::atoi(argv[i]));
    }
    std::srand(static_cast<unsigned>(getpid()));
    std::string folder = temporary_folder();

    std::printf("Screen saver of login (KORVANE_ADAPTER=vga, TERM=%s), %d s a run\n", term.c_str(), seconds);
    if (!with_cmatrix)
        std::printf("(cmatrix not run: install it with apt-get install cmatrix to compare)\n");
    std::printf("%-8s %-8s %8s %10s %10s %10s %10s %22s\n", "size", "program", "cpu %", "KB/s", "wakeups/s", "frames/s",
                "updates/s", "key to prompt ms");
    for (terminal_size size : {terminal_size{80, 24}, terminal_size{200, 60}}) {
        char label[16];
        std::snprintf(label, sizeof label, "%dx%d", size.columns, size.rows);
        double latency = 0;
        figures saver = run_saver(size, seconds, term, folder, latency);
        std::vector<double> samples = latency_samples(size, term, folder);
        samples.push_back(latency);
        std::sort(samples.begin(), samples.end());
        std::printf("%-8s %-8s %8.2f %10.1f %10.1f %10.1f %10.1f %8.1f median %5.1f max\n", label, "login",
                    saver.cpu_percent, saver.bytes_per_second / 1024.0, saver.wakeups_per_second, saver.frames_per_second,
                    saver.updates_per_second, samples[samples.size() / 2], samples.back());
        if (!with_cmatrix)
            continue;
        figures matrix = run_cmatrix(size, seconds, term);
        std::printf("%-8s %-8s %8.2f %10.1f %10.1f\n", label, "cmatrix", matrix.cpu_percent,
                    matrix.bytes_per_second / 1024.0, matrix.wakeups_per_second);
        std::printf("%-8s %-8s %8.2f %10.2f   (login / cmatrix)\n", label, "ratio",
                    matrix.cpu_percent > 0 ? saver.cpu_percent / matrix.cpu_percent : 0.0,
                    matrix.bytes_per_second > 0 ? saver.bytes_per_second / matrix.bytes_per_second : 0.0);
    }
    std::string remove = "rm -rf '" + folder + "'";
    return std::system(remove.c_str()) == 0 ? 0 : 1;
}
