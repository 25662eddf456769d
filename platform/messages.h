// A program's own messages: the one line "<program>: <message>" on standard
// error that each refusal gives, under the name the program was run by
// (invoked_name()). Text for standard output goes through print
// (platform.h).
#pragma once

// One line "<program>: <message>" on standard error.
void say_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same, returning `status`.
int refuse(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));
