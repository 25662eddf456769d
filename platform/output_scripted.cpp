// The output kept in memory for the tests (platform/output.h,
// platform/scripted_output.h). Not linked into the programs.
#include <string>

#include "platform/output.h"
#include "platform/scripted_output.h"

namespace {

// screen takes both streams interleaved in the order they were written, while output and errors
// each keep one stream alone, so a test can check either the order or each stream.
std::string screen, output, errors;
bool utf8 = false;
bool losing_output = false;  // writes to standard output fail
bool lost_output = false;

}  // namespace

void write_out(std::string_view text)
{
    // While script_lose_output is on, the text reaches none of the three strings, not even screen,
    // and the loss is only flagged for output_lost.
    if (losing_output) {
        lost_output = true;
        return;
    }
    screen += text;
    output += text;
}

void write_err(std::string_view text)
{
    screen += text;
    errors += text;
}

bool output_lost()
{
    // Reading clears the flag: a second call says false until another write is lost.
    bool lost = lost_output;
    lost_output = false;
    return lost;
}

// Writes nothing and never fails.
bool write_all(int, const char*, std::size_t, int) { return true; }

bool console_utf8() { return utf8; }

const std::string& script_screen() { return screen; }
const std::string& script_output() { return output; }
const std::string& script_errors() { return errors; }
void script_lose_output(bool on) { losing_output = on; }
void script_utf8(bool on) { utf8 = on; }

// Also puts the locale back to not UTF-8 and makes writes work again.
void script_output_clear()
{
    screen.clear();
    output.clear();
    errors.clear();
    utf8 = false;
    losing_output = false;
    lost_output = false;
}
