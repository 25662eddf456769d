// What login tells the program that started it: the console lock hands
// login the write end of a pipe, its number in the environment variable
// KORVANE_ADMISSION_FD, and reads back each attempt login counts (so that
// the next login it starts goes on from there) and the name of who was
// admitted (to log who unlocked). It hands each login the count so far in
// KORVANE_ATTEMPTS_MADE. Without the variables nothing is told and the
// count starts at 0.
#pragma once

inline constexpr const char* ADMISSION_FD_VARIABLE = "KORVANE_ADMISSION_FD";
inline constexpr const char* ATTEMPTS_VARIABLE = "KORVANE_ATTEMPTS_MADE";

// One report, written whole into the pipe (one write, far below PIPE_BUF:
// never split, never mixed with another).
enum login_report_kind : char {
    REPORT_ATTEMPT = 'A',   // an attempt counted: `attempts` is the count so far
    REPORT_ADMITTED = 'L',  // a listed user admitted: `name`, then the pipe closes
};
struct login_report {
    char kind;       // a login_report_kind
    int attempts;    // the attempts counted so far, the starting count included
    char name[64];   // the admitted name, ending in '\0'; empty for an attempt
};

// Takes the descriptor named in the environment when it is a pipe, and
// removes the variable. Call it before anything is opened.
void take_admission_pipe();

// The attempts counted before this login started, from ATTEMPTS_VARIABLE
// (removed): 0 without it. Only a count can make login stricter, so it is
// taken from whoever started login; read strictly: anything but decimal
// digits is said in the auth log and read as `lockout_attempt`, the lockout
// reached; a count past the largest int is the largest. Call it once the
// auth log is open.
int take_attempts_made(int lockout_attempt);

// Tells the pipe, if there is one, that `counted` attempts are counted now.
// Never waits: a report the pipe has no room for is dropped, and the next
// one carries the whole count.
void report_attempts(int counted);

// Writes `name` into that pipe, if there is one, as the admission after
// `counted` attempts, and closes it.
void report_admission(const char* name, int counted);

// Closes the admission pipe in a process that must not report (login's
// dialogue, apart from its monitor): the monitor reports.
void drop_admission_pipe();
