// What the scripted output holds, for the tests: everything written, and
// the locale's character set as the test sets it.
#pragma once

#include <string>

// Everything written to standard output and to standard error, in order,
// and each on its own.
const std::string& script_screen();
const std::string& script_output();
const std::string& script_errors();

// From now on writes to standard output fail (on) or work again (off): what
// is written meanwhile is lost, and output_lost() says so.
void script_lose_output(bool on);

// Whether the console is a UTF-8 terminal (not until set after a clear).
void script_utf8(bool on);

// Forgets everything written; writes work, the locale is not UTF-8
// (script_reset does this).
void script_output_clear();
