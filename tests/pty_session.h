// Runs a program in a pseudo-terminal and talks to it as a person at the
// keyboard would: answer its prompts, wait for text on the screen, look at
// the terminal's modes.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// How long answer() waits between seeing its prompt and typing, in ms. A
// password prompt drops keys typed ahead: the program discards them just
// before it writes the prompt. A prompt on the screen thus means its discard
// is done, and waiting for it is what keeps the keys; the pause is a margin
// on top, a quick typist's reaction, for whatever a program still does to
// its input after writing a prompt. A dialogue of five answers pays 0.15 s.
constexpr int ANSWER_PAUSE_MS = 30;

// The program runs as the test's own user.
constexpr uid_t NO_USER = static_cast<uid_t>(-1);

struct pty_session {
    pid_t pid = -1;
    int master = -1;
    int slave = -1;          // kept open, so the terminal outlives the program
    std::string screen;      // every byte the program wrote
    std::size_t answered = 0;  // the screen's length when the last answer was typed
    int exit_status = -1;    // as waitpid reports it, once the program ended
    struct termios initial {};  // the terminal's modes before the program started

    // `environment`: NAME=value entries added to a small clean environment
    // (PATH, TERM=xterm-256color, TZ=UTC, LANG=C.UTF-8), replacing a default
    // of the same name.
    // A program that cannot be started (exec fails) throws at once, with
    // the reason.
    pty_session(const std::string& program, const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment, int rows = 24, int columns = 80);
    // The same, run as `user` (with the group of the same number and no
    // others). That user must be able to reach `program`: see program_copies.
    pty_session(uid_t user, const std::string& program, const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment);
    ~pty_session();
    pty_session(const pty_session&) = delete;
    pty_session& operator=(const pty_session&) = delete;

    void type(std::string_view bytes);

    // Waits until `prompt` shows after the last answer, pauses
    // ANSWER_PAUSE_MS and types `keys`. False, with nothing typed, when the
    // prompt did not come within `timeout_ms`.
    bool answer(std::string_view prompt, std::string_view keys, int timeout_ms = 5000);

    // Reads until the screen holds `text` after the last answer.
    bool wait_for_reply(std::string_view text, int timeout_ms = 5000);

    // Answers the "login: " and "Password: " prompts of login or master, each
    // with Enter.
    bool log_in(const std::string& name, const std::string& password);

    // Reads until the screen holds `text` after position `from`.
    bool wait_for(std::string_view text, std::size_t from = 0, int timeout_ms = 5000);

    // Reads whatever comes for `ms` milliseconds.
    void read_for(int ms);

    // Waits for the program to end; false when it still runs.
    bool wait_exit(int timeout_ms = 5000);
    bool running();

    // The status the program gave when it ended; -1 while it runs or when a
    // signal ended it.
    int exit_code() const;

    void send_signal(int signal_number);

    // Closes the terminal under the program, as a dropped line does.
    void hang_up();

    // The terminal's modes now.
    struct termios modes() const;

    // Gives the terminal a new size, as a window system does; the program
    // gets SIGWINCH.
    void resize(int rows, int columns);

private:
    void start(uid_t user, const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment, int rows, int columns);
};

// The terminal's side of a slow link: reads what the program writes no
// faster than `bytes_per_second`, and answers the first device attributes
// question ("ESC [ c") it reads with `answer` (none when it is empty), each
// later one with the device attributes that end it, as the terminal it
// plays would: the questions before them were asked once.
struct slow_terminal {
    pty_session& session;
    double bytes_per_second;
    std::string answer;
    bool ended = false;  // the program ended and all it wrote was read
    double budget = 0;   // bytes that may be read now
    long last_ms;
    std::string tail;    // the last bytes read, for a question cut in two
    bool answered = false;  // the first question was answered

    slow_terminal(pty_session& s, double rate, std::string answer_to_questions);

    // Reads as the link allows for `ms`, or until `until` shows on the
    // screen after `from`; true when it did.
    bool read_for(int ms, std::string_view until = {}, std::size_t from = 0);
};

// Runs a program with `input` on a pipe as its standard input and its output
// on another; returns its status as waitpid reports it. A program that
// cannot be started throws at once, with the reason.
struct piped_result {
    int status;
    std::string output;
};
piped_result run_piped(const std::string& program, const std::vector<std::string>& environment,
                       const std::string& input, int timeout_ms = 10000);
// The same, with `arguments`.
piped_result run_piped(const std::string& program, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment, const std::string& input,
                       int timeout_ms = 10000);

// Starts `argv` (its program by full path) in the background with
// `environment` added, its standard streams on /dev/null (standard error in
// the file `errors` when given) and `fd3`, when given, as its file
// descriptor 3. stop_process ends it (SIGTERM) and waits.
pid_t start_process(const std::vector<std::string>& argv, const std::vector<std::string>& environment, int fd3 = -1,
                    const std::string& errors = "");
void stop_process(pid_t pid);

// Whether two sets of terminal modes agree in every flag.
bool same_modes(const struct termios& a, const struct termios& b);

// Where the programs under test were built.
std::string program_path(const char* name);

// Whether every user and group id of the running process `pid` (real,
// effective, saved, file system) is `id`.
bool runs_as(pid_t pid, unsigned id);

// Starts the built program `name` with the folder `drive_c` as its drive C.
pty_session start_program(const char* name, const std::string& drive_c, const std::vector<std::string>& arguments = {},
                          std::vector<std::string> environment = {});

// Copies of built programs in a fresh folder that every user may enter, for
// tests that run them as another user: the build folder may lie where only
// its owner can go (a clone in a private home). Removed with the copies.
struct program_copies {
    std::string folder;

    explicit program_copies(std::initializer_list<const char*> names);
    ~program_copies();
    program_copies(const program_copies&) = delete;
    program_copies& operator=(const program_copies&) = delete;

    std::string path(const char* name) const;
};

// In a child just forked: a session of its own whose controlling terminal is
// `device` (taken from whichever session had it), on standard input, output
// and error. Ends the child with status 126 when it cannot.
void take_terminal_in_child(const std::string& device);
