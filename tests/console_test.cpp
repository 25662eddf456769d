// The console services over the scripted keyboard and clock.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/platform.h"
#include "test_drive.h"
#include "platform/scripted.h"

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
};

class line_input : public console, public testing::WithParamInterface<line_case> {};

TEST_P(line_input, reads_and_echoes)
{
    script_type(GetParam().typed);
    char text[10];
    read_line(text, 9);
    EXPECT_EQ(std::string(text), GetParam().text);
    EXPECT_EQ(script_output(), GetParam().echo);
}

INSTANTIATE_TEST_SUITE_P(cases, line_input, testing::ValuesIn(line_cases), case_name());

TEST_F(console, password_ends_at_enter_or_eighth_code_without_echo)
{
    password_buffer password;
    std::memset(password, 'Z', sizeof password);
    password[8] = '\0';
    script_type_at(1, "pw\r");
    read_password("Password: ", password);
    EXPECT_STREQ(password, "pw");
    EXPECT_EQ(script_errors(), "Password: ");
    EXPECT_EQ(script_output(), "\r\n");

    // The eighth code ends the input without Enter.
    script_type_at(script_clock_ms() + 1, "12345678");
    read_password("Password: ", password);
    EXPECT_EQ(std::string(password, 9), std::string("12345678\0", 9));
}

TEST_F(console, password_stores_codes_as_delivered)
{
    password_buffer password{};
    script_type_at(1, "a\x7f\x1b[Ab\r");
    read_password("Password: ", password);
    EXPECT_EQ(std::string(password, 5), std::string("a\x08\0Hb", 5));
}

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

TEST(time_text, has_the_fixed_format)
{
    setenv("TZ", "UTC", 1);
    tzset();
    time_text_buffer text;
    time_text(0, text);
    EXPECT_STREQ(text, "Thu Jan 01 00:00:00 1970\n");
    time_text(1767323045, text);  // 2026-01-02 03:04:05
    EXPECT_STREQ(text, "Fri Jan 02 03:04:05 2026\n");
    EXPECT_EQ(std::strlen(text), 25u);
}

}  // namespace
