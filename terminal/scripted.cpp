// The scripted backend for the tests: keys fed, output captured, a fake
// clock that moves when the program sleeps. Not linked into the programs.
#include "terminal/scripted.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <utility>

#include "terminal/backend.h"
#include "terminal/config.h"
#include "platform/confine.h"
#include "terminal/keyboard.h"
#include "platform/scripted_auth_log.h"
#include "terminal/terminal_input.h"

namespace {

struct timed_bytes {
    long at_ms;
    std::string bytes;
};

std::string pending;             // typed and not yet read
std::deque<timed_bytes> coming;  // typed later, in time order
std::string screen, output, errors;
long clock_ms = 0;
int sleeps = 0;
bool utf8 = false;
bool terminal = false;
std::time_t start_time = 0;
bool losing_output = false;  // writes to standard output fail
bool lost_output = false;
int restore_console_fd = -1;  // as set_restore_console was last given
bool restore_console_switching = false;
int restore_blank_fd = -1;  // as set_restore_blank was last given

// Longest a program may sleep with nothing more coming before the script is
// over: it would wait for ever.
constexpr long DEFAULT_IDLE_LIMIT_MS = 24L * 60 * 60 * 1000;
long idle_limit_ms = DEFAULT_IDLE_LIMIT_MS;
long idle_since_ms = 0;

void arrive()
{
    while (!coming.empty() && coming.front().at_ms <= clock_ms) {
        pending += coming.front().bytes;
        coming.pop_front();
        idle_since_ms = clock_ms;
    }
}

// Reads what of `pending` fits into `into`.
int take_pending(unsigned char* into, int room)
{
    const std::size_t count = pending.size() < static_cast<std::size_t>(room) ? pending.size() : static_cast<std::size_t>(room);
    pending.copy(reinterpret_cast<char*>(into), count);
    pending.erase(0, count);
    return static_cast<int>(count);
}

}  // namespace

void script_reset(std::time_t now)
{
    pending.clear();
    coming.clear();
    screen.clear();
    output.clear();
    errors.clear();
    clock_ms = 0;
    idle_since_ms = 0;
    idle_limit_ms = DEFAULT_IDLE_LIMIT_MS;
    sleeps = 0;
    utf8 = false;
    terminal = false;
    losing_output = false;
    lost_output = false;
    restore_console_fd = -1;
    restore_console_switching = false;
    restore_blank_fd = -1;
    start_time = now;
    discard_typeahead();
    forget_terminal_input();
    forget_terminal_answers();
    script_auth_log_clear();
}

void script_type(std::string_view bytes) { pending += bytes; }

void script_type_at(long at_ms, std::string_view bytes)
{
    auto place = coming.end();
    while (place != coming.begin() && std::prev(place)->at_ms > at_ms)
        --place;
    coming.insert(place, timed_bytes{at_ms, std::string(bytes)});
}

void script_idle_limit(long ms) { idle_limit_ms = ms; }

void script_utf8(bool on) { utf8 = on; }
void script_terminal(bool on) { terminal = on; }

const std::string& script_screen() { return screen; }
const std::string& script_output() { return output; }
const std::string& script_errors() { return errors; }
long script_clock_ms() { return clock_ms; }
int script_sleeps() { return sleeps; }

void write_out(std::string_view text)
{
    if (losing_output) {
        lost_output = true;
        return;
    }
    screen += text;
    output += text;
}

void drop_unsent_output() {}

bool output_room() { return true; }

bool output_lost()
{
    bool lost = lost_output;
    lost_output = false;
    return lost;
}

void script_lose_output(bool on) { losing_output = on; }

void write_err(std::string_view text)
{
    screen += text;
    errors += text;
}

bool set_restore_text(const char* text) { return text == nullptr || std::strlen(text) <= RESTORE_TEXT_MAX; }

void set_restore_console(int fd, bool switching)
{
    restore_console_fd = fd;
    restore_console_switching = fd >= 0 && switching;
}

int script_restore_console(bool& switching)
{
    switching = restore_console_switching;
    return restore_console_fd;
}

void set_restore_blank(int fd) { restore_blank_fd = fd; }

int script_restore_blank() { return restore_blank_fd; }
void ignore_break() {}
void ignore_break_keys() {}

// The dialogues run inside the test's own process: nothing is confined.
void confine_program(int, confine_profile, const char*, const char*) {}
void describe_confinement(char* text, std::size_t room) { std::snprintf(text, room, "confinement: none (scripted)"); }

void end_of_input() { throw script_exhausted{}; }

int read_bytes(unsigned char* into, int room, int timeout_ms)
{
    arrive();
    if (!pending.empty() || timeout_ms == 0)
        return take_pending(into, room);
    if (timeout_ms < 0) {
        if (coming.empty())
            end_of_input();
        clock_ms = coming.front().at_ms;  // waiting for the next keys
    } else {
        // A wait with a limit is one sleep of the fake clock, cut short by keys.
        ++sleeps;
        const long until = clock_ms + timeout_ms;
        clock_ms = !coming.empty() && coming.front().at_ms < until ? coming.front().at_ms : until;
    }
    arrive();
    if (coming.empty() && pending.empty() && clock_ms - idle_since_ms > idle_limit_ms)
        end_of_input();
    return take_pending(into, room);
}

bool console_utf8() { return utf8; }
bool keyboard_is_terminal() { return terminal; }

// The scripted keys are typed, whether or not the keyboard is a terminal.
bool typeahead_droppable() { return true; }

void sleep_ms(int ms)
{
    ++sleeps;
    clock_ms += ms;
    arrive();
    if (coming.empty() && pending.empty() && clock_ms - idle_since_ms > idle_limit_ms)
        end_of_input();
}


std::time_t current_time() { return start_time + clock_ms / 1000; }

long steady_ms() { return clock_ms; }
