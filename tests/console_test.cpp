// The console services over the scripted keyboard and clock.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "dialogue_fixture.h"
#include "terminal/keyboard.h"
#include "platform/messages.h"
#include "test_drive.h"
#include "terminal/scripted.h"

namespace {

class console : public testing::Test {
protected:
    void SetUp() override { script_reset(); }
};

struct line_case {
    const char* what;
    std::string typed;
    std::string text;
    std::string echo;
    bool utf8 = false;  // the terminal shows UTF-8
};

const line_case line_cases[] = {
    {"plain", "ann\r", "ann", "ann"},
    {"empty", "\r", "", ""},
    {"backspace removes", "anx\x7fn\r", "ann", "anx\b \bn"},
    {"backspace on nothing", "\x7f\x7f" "a\r", "a", "a"},
    {"left arrow removes", "abc\x1b[Dd\r", "abd", "abc\b \bd"},
    {"other extended keys ignored", "a\x1b[A\x1b[3~\x1bOPb\r", "ab", "ab"},
    {"limit of 9", "abcdefghijkl\r", "abcdefghi", "abcdefghi"},
    {"control keys kept, shown as ^X", "\x03\x1a\r", "\x03\x1a", "^C^Z"},
    {"control key erased whole", "a\x1b\x7f\r", "a", "a^[\b\b  \b\b"},
    // Ctrl-@ arrives as a key without a character code (0, then scan code 3).
    {"Ctrl-@ is ignored", std::string("ann\0zz\r", 7), "annzz", "annzz"},
    // On a UTF-8 terminal a character is erased whole, from its one cell.
    {"UTF-8: backspace erases a two-byte letter", "ann\xc3\xa9\x7f\r", "ann", "ann\xc3\xa9\b \b", true},
    {"UTF-8: left erases a three-byte character", "a\xe2\x82\xac\x1b[Db\r", "ab", "a\xe2\x82\xac\b \bb", true},
    {"UTF-8: backspace erases a four-byte character", "a\xf0\x9f\x98\x80\x7f\r", "a", "a\xf0\x9f\x98\x80\b \b", true},
    {"UTF-8: a four-byte character first is erased whole", "\xf0\x9f\x98\x80\x7f" "b\r", "b",
     "\xf0\x9f\x98\x80\b \b" "b", true},
    {"UTF-8: letters after an erased one", "\xc3\xa9\xc3\xa8\x7f" "e\r", "\xc3\xa9" "e", "\xc3\xa9\xc3\xa8\b \b" "e", true},
    {"UTF-8: a stray continuation byte is one byte", "a\xa9\x7f\r", "a", "a\xa9\b \b", true},
    {"UTF-8: a letter that does not fit the limit is not kept", "abcdefgh\xc3\xa9z\r", "abcdefghz", "abcdefghz", true},
    {"UTF-8: the limit counts bytes", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9z\r", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9z",
     "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9z", true},
    // A character is kept and shown once its last byte is in; one broken off
    // by another key is kept as the bytes typed.
    {"UTF-8: a character broken off is its bytes", "a\xc3" "b\r", "a\xc3" "b", "a\xc3" "b", true},
    {"UTF-8: backspace drops a character under way", "a\xe2\x82\x7f" "b\r", "ab", "ab", true},
    {"UTF-8: Enter ends a character under way", "a\xe2\x82\r", "a\xe2\x82", "a\xe2\x82", true},
    {"UTF-8: a character that fills the limit exactly", "abcdef\xe2\x82\xac\r", "abcdef\xe2\x82\xac",
     "abcdef\xe2\x82\xac", true},
    // A control character is never echoed as itself: U+0085 is NEL.
    {"UTF-8: a C1 control shows as the replacement character", "a\xc2\x85" "b\r", "a\xc2\x85" "b",
     "a\xef\xbf\xbd" "b", true},
    {"not UTF-8: a byte 0x80-0x9F shows as ?", "a\x85" "b\r", "a\x85" "b", "a?b"},
    {"not UTF-8: backspace erases one byte", "ann\xc3\xa9\x7f\r", "ann\xc3", "ann\xc3\xa9\b \b"},
};

class line_input : public console, public testing::WithParamInterface<line_case> {};

TEST_P(line_input, reads_and_echoes)
{
    script_utf8(GetParam().utf8);
    script_type(GetParam().typed);
    char text[10];
    read_line(text, 9);
    EXPECT_EQ(std::string(text), GetParam().text);
    EXPECT_EQ(script_output(), GetParam().echo);
}

INSTANTIATE_TEST_SUITE_P(cases, line_input, testing::ValuesIn(line_cases), case_name());

TEST_F(console, password_ends_at_enter_without_echo)
{
    password_buffer password;
    std::memset(password, 'Z', sizeof password);
    password[8] = '\0';
    script_type_at(1, "pw\r");
    EXPECT_TRUE(read_password("Password: ", password));
    EXPECT_STREQ(password, "pw");
    EXPECT_EQ(script_errors(), "Password: ");
    EXPECT_EQ(script_output(), "\r\n");
}

// After the eighth code the keys up to and with the next Enter are taken and
// dropped; what is typed after that Enter is the next prompt's. Each key is
// typed KEY_GAP_MS after the one before, at a person's speed, so that none
// is dropped as typed ahead (a cursor key's three bytes at once).
struct tail_case {
    const char* what;
    std::string typed;     // at the password prompt
    std::string password;  // the 9 positions
    bool fits;
};

const tail_case tail_cases[] = {
    {"seven and Enter", "1234567\r", std::string("1234567\0Z", 9), true},
    {"eight and their Enter", "12345678\r", std::string("12345678\0", 9), true},
    {"nine: the ninth goes with the Enter", "123456789\r", std::string("12345678\0", 9), false},
    {"twenty and a command", "12345678901234567890 echo LEAK\r", std::string("12345678\0", 9), false},
    {"a cursor key after the eighth", "12345678\x1b[A\r", std::string("12345678\0", 9), false},
    // 7 codes and a cursor key's 0: its scan code is a ninth code.
    {"a key cut by the eighth code", "1234567\x1b[A\r", std::string("1234567\0\0", 9), false},
};

void PrintTo(const tail_case& c, std::ostream* out) { *out << c.what; }

class password_tail : public console, public testing::WithParamInterface<tail_case> {};

TEST_P(password_tail, is_taken_up_to_its_enter)
{
    constexpr long KEY_GAP_MS = 120;
    const tail_case& c = GetParam();
    long at = 0;
    for (std::size_t i = 0; i < c.typed.size();) {
        std::size_t bytes = c.typed[i] == '\x1b' ? 3 : 1;
        script_type_at(at += KEY_GAP_MS, c.typed.substr(i, bytes));
        i += bytes;
    }
    script_type_at(at + KEY_GAP_MS, "next\r");

    password_buffer password;
    std::memset(password, 'Z', sizeof password);
    EXPECT_EQ(read_password("Password: ", password), c.fits);
    EXPECT_EQ(std::string(password, 9), c.password);
    EXPECT_EQ(script_clock_ms(), at) << "the input ends with the Enter";
    EXPECT_EQ(script_output(), "\r\n");
    char line[10];
    read_line(line, 9);
    EXPECT_STREQ(line, "next") << "the next prompt gets what follows the Enter";
}

INSTANTIATE_TEST_SUITE_P(cases, password_tail, testing::ValuesIn(tail_cases), case_name());

// At a terminal, keys are taken until none came for the quiet time, within
// the limit; what comes after that is left. Input that is no terminal (a
// pipe) is not read at all.
struct quiet_case {
    const char* what;
    bool terminal;
    std::vector<long> keys_at;  // a key typed at each of these times
    long ends_at;               // when the wait ends
    bool keys_left;             // whether keys are left for a later read
};

const quiet_case quiet_cases[] = {
    {"nothing typed: one quiet time", true, {}, 300, false},
    {"keys 120 ms apart are taken, then a quiet time", true, {100, 220, 340}, 640, false},
    {"a key after a quiet time is left", true, {100, 450}, 400, true},
    {"keys that go on end at the limit", true, {100, 220, 340, 460, 580, 700, 820, 940, 1060}, 1000, true},
    {"not a terminal: nothing read", false, {100}, 0, true},
};

void PrintTo(const quiet_case& c, std::ostream* out) { *out << c.what; }

class quiet_keyboard : public console, public testing::WithParamInterface<quiet_case> {};

TEST_P(quiet_keyboard, ends_the_keys_in_flight)
{
    const quiet_case& c = GetParam();
    script_terminal(c.terminal);
    for (long at : c.keys_at)
        script_type_at(at, "k");

    drop_keys_until_quiet(300, 1000);

    EXPECT_EQ(script_clock_ms(), c.ends_at);
    bool left = true;
    try {
        wait_key();
    } catch (const script_exhausted&) {
        left = false;
    }
    EXPECT_EQ(left, c.keys_left);
}

INSTANTIATE_TEST_SUITE_P(cases, quiet_keyboard, testing::ValuesIn(quiet_cases), case_name());

struct code_case {
    const char* what;
    std::string typed;
    std::string codes;  // what the buffer holds, up to and with its zero
};

const code_case code_cases[] = {
    {"backspace is a code; a cursor key is 0 and its scan code", "a\x7f\x1b[Ab\r", std::string("a\x08\0Hb\0", 6)},
    {"Ctrl-@ is 0 and scan code 3", std::string("ann\0z\r", 6), std::string("ann\0\x03z\0", 7)},
    {"Ctrl-@ as the eighth code ends the input", std::string("abcdef\0\r", 8), std::string("abcdef\0\x03\0", 9)},
};

class password_codes : public console, public testing::WithParamInterface<code_case> {};

TEST_P(password_codes, are_stored_as_delivered)
{
    password_buffer password{};
    script_type_at(1, GetParam().typed);
    read_password("Password: ", password);
    EXPECT_EQ(std::string(password, GetParam().codes.size()), GetParam().codes);
}

INSTANTIATE_TEST_SUITE_P(cases, password_codes, testing::ValuesIn(code_cases), case_name());

TEST_F(console, password_drops_keys_typed_ahead)
{
    password_buffer password{};
    script_type("early");
    script_type_at(10, "pw\rlate");
    read_password("Password: ", password);
    EXPECT_STREQ(password, "pw");
    EXPECT_FALSE(key_waiting());
}

TEST_F(console, extended_key_is_one_keystroke_or_two_codes)
{
    script_type("\x1b[Aq\x1b[B");
    EXPECT_TRUE(key_waiting());
    EXPECT_EQ(wait_key(), EXTENDED_KEY + SCAN_UP);
    EXPECT_EQ(read_code(), 'q');
    EXPECT_EQ(read_code(), 0);
    EXPECT_TRUE(key_waiting());
    EXPECT_EQ(read_code(), SCAN_DOWN);
    EXPECT_FALSE(key_waiting());
}

TEST(time_text, has_the_fixed_format_whatever_the_clock_says)
{
    use_utc();
    // Outside the years 1 to 9999 the text is that of the nearest end, so
    // that it keeps 25 characters and its line feed.
    const struct {
        std::time_t t;
        const char* text;
    } cases[] = {
        {0, "Thu Jan 01 00:00:00 1970\n"},
        {DIALOGUE_START, "Fri Jan 02 03:04:05 2026\n"},
        {-1, "Wed Dec 31 23:59:59 1969\n"},
        {253402300799, "Fri Dec 31 23:59:59 9999\n"},   // the last second of 9999
        {253402300800, "Fri Dec 31 23:59:59 9999\n"},   // 10000-01-01 00:00:00
        {253402300800 + 86400LL * 400, "Fri Dec 31 23:59:59 9999\n"},
        {std::numeric_limits<std::time_t>::max(), "Fri Dec 31 23:59:59 9999\n"},
        {-62135596800, "Mon Jan 01 00:00:00    1\n"},  // 0001-01-01 00:00:00
        {-62135596801, "Mon Jan 01 00:00:00    1\n"},
        {-62135596800 + 86400LL * (365 * 999 + 242), "Wed Jan 01 00:00:00 1000\n"},
        {std::numeric_limits<std::time_t>::min(), "Mon Jan 01 00:00:00    1\n"},
    };
    for (const auto& c : cases) {
        time_text_buffer text;
        std::memset(text, 'x', sizeof text);
        time_text(c.t, text);
        EXPECT_STREQ(text, c.text) << c.t;
        EXPECT_EQ(std::strlen(text), 25u) << c.t;
    }
}

}  // namespace
