// What people type, in any script, at any speed, reaches the dialogues
// exactly: names and passwords of UTF-8 characters at login's two prompts
// and master's entries, against the scripted console and clock, typed one
// character a write, one byte every 100 ms, or pasted in one write, and
// amid the terminal's answers split at every byte. Not the real programs in
// a terminal (typed_text_e2e_test.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialogue_fixture.h"
#include "login/login.h"
#include "master/master.h"
#include "store/list_read.h"
#include "store/user_table.h"
#include "terminal/keyboard.h"
#include "terminal/scripted.h"
#include "terminal/terminal_answers.h"
#include "test_drive.h"

namespace {

// Characters of twelve scripts, chosen where their UTF-8 bytes hold a value
// 0x80-0x9F (the 8-bit controls' range) and where they do not.
const char* const SCRIPTS[] = {
    "é", "ß", "Å", "ñ",          // Latin-1 (ß is C3 9F, Å C3 85)
    "Ő", "ł", "Ś", "ž",          // Latin Extended-A (Ő is C5 90)
    "А", "ж", "я", "Ё",          // Cyrillic (А is D0 90)
    "ΐ", "Ω", "λ", "ά",          // Greek (ΐ is CE 90)
    "א", "ש", "ב",               // Hebrew (א is D7 90)
    "ع", "ب", "م",               // Arabic
    "क", "ह", "ि",               // Devanagari (क is E0 A4 95)
    "中", "文", "語",            // CJK
    "한", "글",                  // Hangul (글 is EA B8 80)
    "😀", "🔑",                  // emoji (F0 9F ...)
    "\xcc\x81", "\xcc\x88",      // combining marks, acute and diaeresis (CC 81, CC 88)
    "─", "║", "┐",               // box drawing (E2 94 80, E2 95 91, E2 94 90)
};

// Every two-byte character whose second byte is 0x80-0x9F, and characters
// of three and four bytes with each of those values in each place after
// the first. U+0080-U+009F (C2 80-C2 9F) are left out: they are the 8-bit
// controls themselves, which no keyboard types.
std::vector<std::string> characters()
{
    std::vector<std::string> all(std::begin(SCRIPTS), std::end(SCRIPTS));
    for (int lead = 0xc3; lead <= 0xdf; ++lead)
        for (int v = 0x80; v <= 0x9f; ++v)
            all.push_back({static_cast<char>(lead), static_cast<char>(v)});
    for (int v = 0x80; v <= 0x9f; ++v) {
        all.push_back({'\xe1', static_cast<char>(v), '\xa0'});
        all.push_back({'\xe1', '\xa0', static_cast<char>(v)});
        all.push_back({'\xf0', static_cast<char>(v + 0x10), '\xa0', '\xa0'});
        all.push_back({'\xf0', '\x9f', static_cast<char>(v), '\xa0'});
        all.push_back({'\xf0', '\x9f', '\xa0', static_cast<char>(v)});
    }
    return all;
}

// A name and a password built from the characters, within the list's byte
// limits, and a password that differs from it in its last character.
struct account_text {
    std::string name, password, wrong;
};

// Fills names (at most USER_NAME_MAX bytes) and passwords (at most
// PASSWORD_MAX) with the characters in turn, each after an ASCII letter (a
// byte 0x80-0x9F followed by a printable one looks most like the start of
// an 8-bit control sequence), so that every one of them is typed at both
// prompts. Returns the accounts; `used` counts the characters of the name.
std::vector<account_text> accounts()
{
    const std::vector<std::string> all = characters();
    std::vector<account_text> made;
    std::size_t next = 0;
    auto fill = [&](std::size_t limit, std::size_t from, std::size_t& used) {
        std::string text;
        used = 0;
        for (std::size_t k = from; text.size() + 1 + all[k % all.size()].size() <= limit; ++k, ++used)
            text += static_cast<char>('a' + k % 26) + all[k % all.size()];
        return text;
    };
    while (next < all.size()) {
        account_text a;
        std::size_t used = 0, unused = 0;
        a.name = fill(USER_NAME_MAX, next, used);
        a.password = fill(PASSWORD_MAX, next + used + 3, unused);
        // The last character another of its length: its last byte, a
        // continuation byte, one off.
        a.wrong = a.password;
        a.wrong.back() = static_cast<char>(a.wrong.back() ^ 1);
        made.push_back(a);
        next += used;
    }
    return made;
}

// How the keys come: one character a write, one byte every 100 ms, or all
// at once as a paste.
enum typing { BY_CHARACTER, BY_BYTE_SLOWLY, PASTED };
const typing TYPINGS[] = {BY_CHARACTER, BY_BYTE_SLOWLY, PASTED};

// The UTF-8 characters of `text` (a byte that begins none is one).
std::vector<std::string> split_characters(const std::string& text)
{
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
        parts.push_back(text.substr(i, n));
        i += n;
    }
    return parts;
}

// Types `text` and Enter from `at` ms on as `how` says; with `retyped`, its
// last character is erased with Backspace and typed again before Enter.
// Returns when the last key is typed.
long type_text(long at, const std::string& text, typing how, bool retyped = false)
{
    const std::string keys = retyped ? text + "\x7f" + split_characters(text).back() : text;
    if (how == PASTED) {
        script_type_at(at, keys + "\r");
        return at;
    }
    if (how == BY_BYTE_SLOWLY) {
        for (char c : keys + "\r")
            script_type_at(at += 100, std::string(1, c));
        return at;
    }
    for (const std::string& c : split_characters(keys))
        script_type_at(++at, c);
    script_type_at(++at, "\r");
    return at;
}

// A UTF-8 terminal that was asked its questions, as the programs ask them at
// start, and has answered them as xterm does (the graphics area's size, the
// device attributes; no kitty reply) before anything is typed.
void start_terminal()
{
    start_dialogue();
    script_utf8(true);
    script_terminal(true);
    ask_terminal(false);
    script_type_at(0, "\x1b[?2;0;640;384S\x1b[?62;4c");
}

class typed_text : public testing::Test {
protected:
    void SetUp() override { start_terminal(); }
};

// login: a wrong password (its last character another), then the right one,
// the name's last character erased with Backspace and typed again the
// second time. True when login admitted the account.
bool log_in_twice(const test_drive& drive, const account_text& a, typing how)
{
    drive.write_list(list_line(make_record(a.name.c_str(), a.password.c_str(), "")));
    long at = type_text(0, a.name, how);
    at = type_text(at + 1000, a.wrong, how);
    at = type_text(at + 1000, a.name, how, true);
    type_text(at + 1000, a.password, how);
    try {
        run_login(false);
        return true;
    } catch (const script_exhausted&) {
        return false;
    }
}

TEST_F(typed_text, every_character_at_logins_two_prompts_in_every_way_of_typing)
{
    const test_drive drive;
    for (const account_text& a : accounts())
        for (typing how : TYPINGS) {
            SCOPED_TRACE("typing " + std::to_string(how) + ", name " + a.name + ", password " + a.password);
            start_terminal();
            ASSERT_TRUE(log_in_twice(drive, a, how)) << script_output();
            const std::string& shown = script_output();
            const std::string echoed = "login: " + a.name + "\n";
            const std::size_t first = shown.find(echoed);
            ASSERT_NE(first, std::string::npos) << "the name echoes exactly";
            const std::string last = split_characters(a.name).back();
            EXPECT_NE(shown.find("Login incorrect\nlogin: " + a.name + "\b \b" + last + "\n", first),
                      std::string::npos)
                << "the wrong password refused, the name echoed again, its last character erased whole";
            EXPECT_EQ(shown.find("Login incorrect", shown.find("Login incorrect") + 1), std::string::npos);
        }
}

// At login a longer password counts by its first PASSWORD_MAX bytes, as the
// list stores it: a letter cut by the eighth byte is never dropped so that
// the password admits as a shorter one.
TEST_F(typed_text, a_letter_cut_by_the_eighth_byte_counts_by_its_first_byte)
{
    struct attempt {
        std::string stored, typed;
        bool admits;
    };
    const attempt attempts[] = {
        {"abcdefg", "abcdefg\xd0\xb6", false},          // ж cut after its first byte: not "abcdefg"
        {"abcdef\xd0\xb6", "abcdef\xd0\xb6\xd0\xb8", true},  // whole in 8 bytes, the rest goes nowhere
        {"abcdefgh", "abcdefgh\xd0\xb6", true},
        {"abcde\xd0\xb6", "abcde\xe4\xb8\xad", false},  // 中 cut after its second byte
    };
    const test_drive drive;
    for (const attempt& a : attempts) {
        SCOPED_TRACE("stored " + a.stored + ", typed " + a.typed);
        start_terminal();
        drive.write_list(list_line(make_record("eve", a.stored.c_str(), "")));
        script_type_at(1, "eve\r");
        script_type_at(1000, a.typed + "\r");
        bool admitted = true;
        try {
            run_login(false);
        } catch (const script_exhausted&) {
            admitted = false;
        }
        EXPECT_EQ(admitted, a.admits) << script_output();
    }
}

// master: the administrator with a name and password of any script sets an
// account of any script; the list then admits exactly the password set.
TEST_F(typed_text, every_character_at_masters_entries)
{
    const std::vector<account_text> all = accounts();
    const test_drive drive;
    for (std::size_t i = 0; i + 1 < all.size(); i += 2)
        for (typing how : TYPINGS) {
            const account_text& admin = all[i];
            const account_text& target = all[i + 1];
            SCOPED_TRACE("typing " + std::to_string(how) + ", administrator " + admin.name + ", account " +
                         target.name + ", password " + target.password);
            start_terminal();
            drive.write_list(list_line(make_record(admin.name.c_str(), admin.password.c_str(), "")));
            long at = type_text(0, admin.name, how);
            at = type_text(at + 1000, admin.password, how);
            at = type_text(at + 1000, target.name, how);
            at = type_text(at + 1000, target.password, how);
            type_text(at + 1000, target.password, how);
            int status = -1;
            try {
                status = run_master();
            } catch (const script_exhausted&) {
            }
            ASSERT_EQ(status, 0) << script_output();
            EXPECT_NE(script_output().find("Modify: " + target.name + "\n"), std::string::npos) << "echoed exactly";
            const user_table table = load_user_list();
            ASSERT_EQ(table.count, 2);
            const std::string right = stored_form(target.name.c_str(), target.password.c_str());
            const std::string wrong = stored_form(target.name.c_str(), target.wrong.c_str());
            EXPECT_EQ(find_account(table, target.name.c_str(), right.c_str()), 1);
            EXPECT_EQ(find_account(table, target.name.c_str(), wrong.c_str()), -1);
        }
}

// The terminal's answers to the questions asked (the kitty query, the
// graphics area's size, the device attributes, in that order) arrive amid
// the typing, each split at every byte: none of their bytes reaches the
// name or the password.
TEST_F(typed_text, the_terminals_answers_split_at_every_byte_reach_neither_prompt)
{
    const account_text a = accounts()[2];  // Cyrillic and Greek letters, with 0x90 among their bytes
    const std::string answers[] = {"\x1b_Gi=31;OK\x1b\\", "\x1b[?2;0;640;384S", "\x1b[?62;4c"};
    for (int which = 0; which < 3; ++which) {
        const std::string& answer = answers[which];
        for (std::size_t cut = 1; cut < answer.size(); ++cut)
            for (int at_prompt = 0; at_prompt < 2; ++at_prompt) {
                SCOPED_TRACE("answer " + std::to_string(which) + " cut after byte " + std::to_string(cut) +
                             (at_prompt == 0 ? " in the name" : " in the password"));
                start_dialogue();
                script_utf8(true);
                script_terminal(true);
                test_drive drive{{make_record(a.name.c_str(), a.password.c_str(), "")}};
                ask_terminal(false);
                // The answers before this one come whole before the typing.
                std::string before;
                for (int k = 0; k < which; ++k)
                    before += answers[k];
                const std::string& cut_text = at_prompt == 0 ? a.name : a.password;
                const std::vector<std::string> parts = split_characters(cut_text);
                const std::string head = parts[0], tail = cut_text.substr(head.size());
                const std::string typed_cut = before + head + answer.substr(0, cut);
                const std::string typed_rest = answer.substr(cut) + tail + "\r";
                // The rest of the answer comes 2 s later, as over a slow link.
                if (at_prompt == 0) {
                    script_type_at(0, typed_cut);
                    script_type_at(2000, typed_rest);
                    script_type_at(3000, a.password + "\r");
                } else {
                    script_type_at(0, before + a.name + "\r");
                    script_type_at(1000, head + answer.substr(0, cut));
                    script_type_at(3000, typed_rest);
                }
                bool admitted = true;
                try {
                    run_login(false);
                } catch (const script_exhausted&) {
                    admitted = false;
                }
                EXPECT_TRUE(admitted) << script_output();
                EXPECT_NE(script_output().find("login: " + a.name + "\n"), std::string::npos) << script_output();
                EXPECT_EQ(script_output().find("Login incorrect"), std::string::npos);
            }
    }
}

}  // namespace
