// Runs a program in a pseudo-terminal and talks to it as a person at the
// keyboard would: type bytes, wait for text on the screen, look at the
// terminal's modes.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <string>
#include <string_view>
#include <vector>

struct pty_session {
    pid_t pid = -1;
    int master = -1;
    int slave = -1;          // kept open, so the terminal outlives the program
    std::string screen;      // every byte the program wrote
    int exit_status = -1;    // as waitpid reports it, once the program ended
    struct termios initial {};  // the terminal's modes before the program started

    // `environment`: NAME=value entries added to a small clean environment
    // (PATH, TERM=xterm-256color, TZ=UTC, LANG=C.UTF-8), replacing a default
    // of the same name.
    pty_session(const std::string& program, const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment, int rows = 24, int columns = 80);
    ~pty_session();
    pty_session(const pty_session&) = delete;
    pty_session& operator=(const pty_session&) = delete;

    void type(std::string_view bytes);

    // Reads until the screen holds `text` after position `from`.
    bool wait_for(std::string_view text, std::size_t from = 0, int timeout_ms = 5000);

    // Reads whatever comes for `ms` milliseconds.
    void read_for(int ms);

    // Waits for the program to end; false when it still runs.
    bool wait_exit(int timeout_ms = 5000);
    bool running();

    void send_signal(int signal_number);

    // Closes the terminal under the program, as a dropped line does.
    void hang_up();

    // The terminal's modes now.
    struct termios modes() const;

    // Gives the terminal a new size, as a window system does; the program
    // gets SIGWINCH.
    void resize(int rows, int columns);
};

// Runs a program with `input` on a pipe as its standard input and its output
// on another; returns its status as waitpid reports it.
struct piped_result {
    int status;
    std::string output;
};
piped_result run_piped(const std::string& program, const std::vector<std::string>& environment,
                       const std::string& input, int timeout_ms = 10000);

// Whether two sets of terminal modes agree in every flag.
bool same_modes(const struct termios& a, const struct termios& b);

// Where the programs under test were built.
std::string program_path(const char* name);
