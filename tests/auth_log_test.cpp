// The auth log's escaping: what an entry quotes (names, paths, terminals)
// goes in as one line of printable ASCII, through the scripted backend.
#include <gtest/gtest.h>

#include <string>

#include "platform/auth_log.h"
#include "terminal/scripted.h"
#include "platform/scripted_auth_log.h"
#include "test_helpers.h"

namespace {

struct escape_case {
    const char* what;
    std::string quoted;  // a name the entry quotes
    const char* logged;  // how the entry shows it
};

const escape_case ESCAPES[] = {
    {"plain_text_unchanged", "ann", "ann"},
    {"line_break_cannot_start_an_entry", "ann\nLOGIN ON /dev/tty1 BY root", "ann\\012LOGIN ON /dev/tty1 BY root"},
    {"carriage_return", "a\rb", "a\\015b"},
    {"terminal_control", "\x1b[2J\x1b]0;x\x07", "\\033[2J\\033]0;x\\007"},
    {"tab_and_nul_free_bytes", "a\tb\x01", "a\\011b\\001"},
    {"delete", "a\x7f", "a\\177"},
    {"eight_bit_bytes", "\xc3\xa9\x9b", "\\303\\251\\233"},
    {"backslash_doubled_so_no_text_forges_an_escape", "a\\012b", "a\\\\012b"},
};

void PrintTo(const escape_case& c, std::ostream* out) { *out << c.what; }

class auth_log_escape : public testing::TestWithParam<escape_case> {};

TEST_P(auth_log_escape, quotes_every_byte_as_printable_ascii)
{
    script_reset();
    auth_log(AUTH_NOTICE, "LOGIN ON %s BY %s", "/dev/tty2", GetParam().quoted.c_str());
    ASSERT_EQ(script_auth_log().size(), 1u);
    EXPECT_EQ(script_auth_log()[0].message, std::string("LOGIN ON /dev/tty2 BY ") + GetParam().logged);
}

INSTANTIATE_TEST_SUITE_P(cases, auth_log_escape, testing::ValuesIn(ESCAPES), case_name{});

TEST(auth_log_escape_cut, never_ends_in_half_an_escape)
{
    char out[6];
    EXPECT_EQ(escape_for_log("ab\ncd", out, sizeof out), 2u);
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(escape_for_log("ab\\", out, 5), 4u);
    EXPECT_STREQ(out, "ab\\\\");

    // An entry of control characters at the length limit: escaped whole,
    // four bytes for each.
    script_reset();
    std::string long_name(1000, '\n');
    auth_log(AUTH_NOTICE, "%s", long_name.c_str());
    ASSERT_EQ(script_auth_log().size(), 1u);
    EXPECT_EQ(script_auth_log()[0].message.size(), 4000u);
}

}  // namespace
