// What people type, in any script and at any speed, reaches the real
// programs exactly, in a pseudo-terminal with LANG=C.UTF-8: names and
// passwords of UTF-8 characters (among them bytes 0x80-0x9F, Cyrillic А
// being D0 90) at login's two prompts, master's entries and userlist
// passwd, typed one character a write, one byte every 100 ms, or pasted in
// one write. The full table of characters, and the terminal's answers
// split at every byte, are dialogue tests (typed_text_test.cpp).
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "pty_session.h"
#include "store/list_read.h"
#include "store/user_table.h"
#include "test_drive.h"
#include "test_helpers.h"

namespace {

// How the keys come.
enum typing { BY_CHARACTER, BY_BYTE_SLOWLY, PASTED };

// Types `text` and Enter as `how` says.
void type_text(pty_session& terminal, const std::string& text, typing how)
{
    if (how == PASTED) {
        terminal.type(text + "\r");
        return;
    }
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t n = how == BY_BYTE_SLOWLY ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
        terminal.type(text.substr(i, n));
        terminal.read_for(how == BY_BYTE_SLOWLY ? 100 : 5);
        i += n;
    }
    terminal.type("\r");
}

// Waits for `prompt` after the last answer, then types `text` as `how` says.
bool answer_as(pty_session& terminal, const std::string& prompt, const std::string& text, typing how)
{
    if (!terminal.wait_for_reply(prompt))
        return false;
    terminal.read_for(ANSWER_PAUSE_MS);
    terminal.answered = terminal.screen.size();
    type_text(terminal, text, how);
    return true;
}

// The same password with its last character another: its last byte one off.
std::string other_last(std::string text)
{
    text.back() = static_cast<char>(text.back() ^ 1);
    return text;
}

struct typed_case {
    const char* what;
    std::string name, password;
    typing how;
};

const typed_case typed_cases[] = {
    // The issue's own: Cyrillic А is D0 90, and 0x90 begins no answer inside a character.
    {"Cyrillic pasted", "Аdemo", "Аsecre", PASTED},
    {"Cyrillic one character a write", "Аdemo", "Аsecre", BY_CHARACTER},
    {"Cyrillic one byte every 100 ms", "Аdemo", "Аsecre", BY_BYTE_SLOWLY},
    {"Hebrew Greek Hungarian pasted", "אΐŐ", "ΐאŐab", PASTED},
    {"Hebrew Greek Hungarian one character a write", "אΐŐ", "ΐאŐab", BY_CHARACTER},
    {"CJK and emoji one character a write", "中😀", "語🔑", BY_CHARACTER},
    {"Devanagari box drawing and a combining mark one byte every 100 ms", "क─", "e\xcc\x81║", BY_BYTE_SLOWLY},
};

void PrintTo(const typed_case& c, std::ostream* out) { *out << c.what; }

class typed_text_program : public testing::TestWithParam<typed_case> {};

// login: the name echoes exactly; a password with another last character
// is refused, the right one admits.
TEST_P(typed_text_program, login_echoes_the_name_refuses_another_last_character_and_admits)
{
    const typed_case& c = GetParam();
    test_drive drive{{make_record(c.name.c_str(), c.password.c_str(), "Mon Jan 02 03:04:05 2026")}};
    pty_session login = start_program("login", drive.folder);
    ASSERT_TRUE(answer_as(login, "login: ", c.name, c.how)) << login.screen;
    ASSERT_TRUE(answer_as(login, "Password: ", other_last(c.password), c.how)) << login.screen;
    ASSERT_TRUE(login.wait_for_reply("Login incorrect\r\nlogin: ", 10000)) << login.screen;
    ASSERT_TRUE(answer_as(login, "login: ", c.name, c.how)) << login.screen;
    ASSERT_TRUE(answer_as(login, "Password: ", c.password, c.how)) << login.screen;
    ASSERT_TRUE(login.wait_for_reply("Welcome to Korvane", 10000)) << login.screen;
    ASSERT_TRUE(login.wait_exit());
    EXPECT_NE(login.screen.find("login: " + c.name + "\r\n"), std::string::npos) << "the name echoes exactly";
    EXPECT_EQ(login.screen.find(c.password), std::string::npos) << "password echoed";
}

// master: the administrator sets the account's password; the list then
// holds exactly that password's stored form.
TEST_P(typed_text_program, master_sets_the_password_typed)
{
    const typed_case& c = GetParam();
    test_drive drive{{make_record("root", "rootpw", "Mon Jan 02 03:04:05 2026")}};
    pty_session master = start_program("master", drive.folder);
    ASSERT_TRUE(master.log_in("root", "rootpw")) << master.screen;
    ASSERT_TRUE(answer_as(master, "Modify: ", c.name, c.how)) << master.screen;
    ASSERT_TRUE(answer_as(master, "Password: ", c.password, c.how)) << master.screen;
    ASSERT_TRUE(answer_as(master, "Verify  : ", c.password, c.how)) << master.screen;
    ASSERT_TRUE(master.wait_for_reply("Password Updated", 10000)) << master.screen;
    ASSERT_TRUE(master.wait_exit());
    EXPECT_NE(master.screen.find("Modify: " + c.name + "\r\n"), std::string::npos) << "the name echoes exactly";
    const user_table table = load_user_list_from(drive.list_path.c_str());
    const std::string right = stored_form(c.name.c_str(), c.password.c_str());
    const std::string wrong = stored_form(c.name.c_str(), other_last(c.password).c_str());
    EXPECT_EQ(find_account(table, c.name.c_str(), right.c_str()), 1) << drive.read_list();
    EXPECT_EQ(find_account(table, c.name.c_str(), wrong.c_str()), -1);
}

// userlist passwd: the list's owner sets the account's password.
TEST_P(typed_text_program, userlist_passwd_sets_the_password_typed)
{
    const typed_case& c = GetParam();
    test_drive drive{{make_record("root", "rootpw", "Mon Jan 02 03:04:05 2026"),
                      make_record(c.name.c_str(), "forgot", "Mon Jan 02 03:04:05 2026")}};
    pty_session userlist = start_program("userlist", drive.folder, {"passwd", c.name});
    ASSERT_TRUE(answer_as(userlist, "Password: ", c.password, c.how)) << userlist.screen;
    ASSERT_TRUE(answer_as(userlist, "Verify  : ", c.password, c.how)) << userlist.screen;
    ASSERT_TRUE(userlist.wait_exit(10000)) << userlist.screen;
    EXPECT_EQ(userlist.exit_code(), 0) << userlist.screen;
    const user_table table = load_user_list_from(drive.list_path.c_str());
    const std::string right = stored_form(c.name.c_str(), c.password.c_str());
    const std::string wrong = stored_form(c.name.c_str(), other_last(c.password).c_str());
    EXPECT_EQ(find_account(table, c.name.c_str(), right.c_str()), 1) << drive.read_list();
    EXPECT_EQ(find_account(table, c.name.c_str(), wrong.c_str()), -1);
}

INSTANTIATE_TEST_SUITE_P(cases, typed_text_program, testing::ValuesIn(typed_cases), case_name());

// A password over 8 bytes is refused in one line, also where its last
// character would be cut in half (7 bytes and a two-byte letter).
TEST(typed_text_limit, master_and_userlist_refuse_a_password_over_8_bytes_in_one_line)
{
    const std::string nine = "abcdefg\xd0\xb6";
    {
        test_drive drive{{make_record("root", "rootpw", "Mon Jan 02 03:04:05 2026")}};
        pty_session master = start_program("master", drive.folder);
        ASSERT_TRUE(master.log_in("root", "rootpw")) << master.screen;
        ASSERT_TRUE(master.answer("Modify: ", "ann\r")) << master.screen;
        ASSERT_TRUE(master.answer("Password: ", nine + "\r")) << master.screen;
        ASSERT_TRUE(master.wait_for_reply(
            "Password refused: a password has at most 8 bytes (a character outside ASCII takes 2 to 4)\r\n"))
            << master.screen;
        ASSERT_TRUE(master.wait_exit());
    }
    {
        test_drive drive{{make_record("root", "rootpw", "Mon Jan 02 03:04:05 2026")}};
        pty_session userlist = start_program("userlist", drive.folder, {"passwd", "root"});
        ASSERT_TRUE(userlist.answer("Password: ", nine + "\r")) << userlist.screen;
        ASSERT_TRUE(userlist.wait_exit()) << userlist.screen;
        EXPECT_NE(userlist.screen.find(
                      "a password has at most 8 bytes (a character outside ASCII takes 2 to 4): nothing written"),
                  std::string::npos)
            << userlist.screen;
        EXPECT_EQ(drive.read_list(), list_line(make_record("root", "rootpw", "Mon Jan 02 03:04:05 2026")));
    }
}

}  // namespace
