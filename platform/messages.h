// A program's own messages: the name it was run by, a line on standard
// output, and the one line "<program>: <message>" on standard error that
// each refusal gives.
#pragma once

// The name the program was run by: the last part of `argv0`.
void set_program_name(const char* argv0);
const char* program_name();

// printf to standard output, with no limit short of a path's length.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One line "<program>: <message>" on standard error.
void say_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same, returning `status`.
int refuse(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));
