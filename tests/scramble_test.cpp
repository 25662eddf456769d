// The password scrambler: its stored forms and the buffer rules around it.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "store/config.h"
#include "store/scramble.h"
#include "test_drive.h"

namespace {

struct buffers {
    char password[9] = {};
    char name[USER_NAME_MAX + 2] = {};
};

buffers scrambled(const char* name, const char* password)
{
    buffers b;
    std::memcpy(b.name, name, strnlen(name, USER_NAME_MAX));
    std::memcpy(b.password, password, strnlen(password, 8));
    scramble_password(b.password, b.name);
    return b;
}

bool form_is_sound(const std::string& form)
{
    if (form.size() != 8)
        return false;
    for (unsigned char c : form)
        if (c < 32 || c == ';' || c == '\\' || c == 127)
            return false;
    return true;
}

// The stored forms of a list in use must never change: these pin the
// scrambler and its constants. Each was worked out apart from this code, by
// a separate few lines following the written steps (space fill, the sum,
// seven passes a position, the correction loop with its shared counter):
// tests/scramble_forms.py.
struct pinned_form {
    const char* what;
    std::string name, password, form;
};

const pinned_form pinned_forms[] = {
    {"plain", "admin", "secret", "VZPyOTUU"},  // a correction at position 3
    {"name and password alike", "demo", "demo", "GB<FMQY="},
    {"empty name and password", "", "", "IKEIADTN"},
    // Typed bytes above 127 count as negative values, in the sum and in the
    // passes; read as 128-255 they would give "DWVYU>=f" and "ZEEOWS@<".
    {"password bytes above 127", "ann", "\xe9t\xe9", "DQ@UC@?D"},
    {"eight bytes above 127 and letters", "ann", "\xff\x80\xfe\x81\xc3\xa9zz", "ZC?ESURL"},
    {"name and password above 127", "\xe9l\xe8ve", "\xe9t\xe9", "DCBA?VE<"},
    // Corrections at two later positions: the second uses the counter as the
    // positions before it left it.
    {"corrections at positions 6 and 7", "ann", "ekpw", "HP[FY=|u"},
    {"corrections at positions 3 and 7", "ann", "bapw", "ERAsIHRg"},
    // Swapping the name's and the password's characters at one position keeps
    // the sum, but the passes read the password alone.
    {"swapped at position 1, before", "ann", "pwd", "SD?MEH>="},
    {"swapped at position 1, after", "awn", "pnd", "S_?MEH>P"},
};

void PrintTo(const pinned_form& f, std::ostream* out) { *out << f.what; }

class pinned : public testing::TestWithParam<pinned_form> {};

TEST_P(pinned, stored_form_is_stable)
{
    EXPECT_EQ(stored_form(GetParam().name.c_str(), GetParam().password.c_str()), GetParam().form);
}

INSTANTIATE_TEST_SUITE_P(cases, pinned, testing::ValuesIn(pinned_forms), case_name());

TEST(scramble, every_form_is_eight_printable_bytes_without_separators)
{
    const char* names[] = {"", "a", "admin", "abcdefgh", "\x80\xff\x01"};
    const char* passwords[] = {"", "x", ";;;;", "\\\\\\\\", "12345678", "\xff\xfe\x80\x7f"};
    for (const char* name : names)
        for (const char* password : passwords) {
            buffers b = scrambled(name, password);
            EXPECT_TRUE(form_is_sound(b.password)) << name << "/" << password;
            EXPECT_EQ(b.password[8], '\0');
        }
}

TEST(scramble, corrections_occur_and_end)
{
    // Passes produce ';'..'\\' only; a byte from ']' up was a correction.
    int corrected = 0;
    char password[3] = {};
    for (int a = 32; a < 127; ++a)
        for (int b = 32; b < 127; ++b) {
            password[0] = static_cast<char>(a);
            password[1] = static_cast<char>(b);
            std::string form = stored_form("user", password);
            ASSERT_TRUE(form_is_sound(form));
            for (unsigned char c : form)
                corrected += c >= SCRAMBLE_CORRECTION_BASE;
        }
    EXPECT_GT(corrected, 0);
}

TEST(scramble, buffer_rules)
{
    // A name keeps its text; the bytes behind it up to position 7 become spaces.
    buffers b = scrambled("ann", "pw");
    EXPECT_STREQ(b.name, "ann");
    EXPECT_EQ(std::string(b.name + 4, 4), "    ");

    // Left-overs behind the terminator have no influence.
    buffers dirty;
    std::strcpy(dirty.name, "ann");
    std::memcpy(dirty.password, "pw\0XYZ!?", 8);
    scramble_password(dirty.password, dirty.name);
    EXPECT_STREQ(dirty.password, b.password);

    // Scrambling again with the already filled name gives the same form.
    char again[9] = "pw";
    scramble_password(again, b.name);
    EXPECT_STREQ(again, b.password);

    // A zero inside the password ends it.
    char cut[9] = {'p', 'w', '\0', 'z', 'z', 'z', 'z', 'z', '\0'};
    char name[USER_NAME_MAX + 2] = "ann";
    scramble_password(cut, name);
    EXPECT_STREQ(cut, b.password);
}

TEST(scramble, salt_is_the_first_eight_characters_of_the_name)
{
    EXPECT_EQ(stored_form("abcdefghi", "pw"), stored_form("abcdefghX", "pw"));
    EXPECT_NE(stored_form("ann", "pw"), stored_form("bob", "pw"));
    EXPECT_NE(stored_form("ann", "pw"), stored_form("ann", "pW"));
    // The first byte depends on the first password character alone.
    EXPECT_EQ(stored_form("ann", "pw")[0], stored_form("zed", "px")[0]);
    EXPECT_EQ(stored_form("ann", "12345678"), scrambled("ann", "12345678").password);
}

}  // namespace
