// Who was admitted, told to the program that started login: the console
// lock hands login the write end of a pipe, its number in the environment
// variable KORVANE_ADMISSION_FD, and reads the name back to log who
// unlocked. Without the variable nothing is told.
#pragma once

inline constexpr const char* ADMISSION_FD_VARIABLE = "KORVANE_ADMISSION_FD";

// Takes the descriptor named in the environment when it is a pipe, and
// removes the variable. Call it before anything is opened.
void take_admission_pipe();

// Writes `name` and a line feed into that pipe, if there is one, and
// closes it.
void report_admission(const char* name);

// Closes the admission pipe in a process that must not report (login's
// dialogue, apart from its monitor): the monitor reports.
void drop_admission_pipe();
