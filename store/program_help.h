// The answer of a program that works on the user list to --help and
// --version: the version line (platform/program.h), or the usage with the
// list's native path. Not the program's name or version (platform/).
#pragma once

// With "--help" or "--version" as the one argument: writes the version line,
// or the help (`usage`, a printf format given the program's name; the two
// options; the native path of `dos_list_path`; then `statuses`) to standard
// output and returns true; the terminal is not touched. False for any other
// command line.
bool answer_help_or_version(int argc, char** argv, const char* usage, const char* statuses,
                            const char* dos_list_path);
