// The terminal's answers to login's questions, in the real program: from a
// scripted terminal and through a slow relay, they choose the picture and are no keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pty_session.h"
#include "saver_session.h"
#include "test_drive.h"
#include "test_helpers.h"

using namespace saver_e2e;

namespace {

constexpr int LATENCY_MS = 300;  // every byte this late
constexpr int BYTE_GAP_MS = 30;  // and this far from the one before: more than a key's sequence may lie apart

const std::string SIXEL_START = SIXEL_IMAGE.front();  // how each image of either kind begins
const std::string KITTY_START = KITTY_IMAGE.front();

struct relayed_case {
    const char* what;
    std::string answer;  // what the terminal answers to the questions
    std::string image;   // what the saver then draws with
    int gap_ms;          // between the answer's bytes
};

const relayed_case relayed_cases[] = {
    {"sixel", "\x1b[?63;1;2;4;6;9;15;16;22;28c", SIXEL_START, BYTE_GAP_MS},
    {"sixel, 8-bit", "\x9b?62;4c", SIXEL_START, BYTE_GAP_MS},
    {"sixel, 8-bit in UTF-8", "\xc2\x9b?62;4c", SIXEL_START, BYTE_GAP_MS},
    {"graphics size and sixel", "\x1b[?2;0;640;384S\x1b[?62;4c", SIXEL_START, BYTE_GAP_MS},
    {"kitty", "\x1b_Gi=31;OK\x1b\\\x1b[?62;1;6;22c", KITTY_START, BYTE_GAP_MS},
    {"kitty, 8-bit in UTF-8", "\xc2\x9fGi=31;OK\xc2\x9c\xc2\x9b?62;1;6;22c", KITTY_START, BYTE_GAP_MS},
    {"sixel, every byte 300 ms apart", "\x1b[?62;4c", SIXEL_START, LATENCY_MS},
};

// The terminal's side of the relay: once the questions are seen, their
// answer comes LATENCY_MS later, a byte at a time, `gap_ms` apart.
void relay_answer(pty_session& login, const relayed_case& c)
{
    ASSERT_TRUE(login.wait_for(ATTRIBUTES_QUESTION)) << c.what << ": not asked";
    login.read_for(LATENCY_MS);
    for (char byte : c.answer) {
        login.type(std::string(1, byte));
        login.read_for(c.gap_ms);
    }
}

// The name and password typed next admit ann at the first attempt; the
// name shows as typed, nothing before or after it.
void expect_first_attempt_admits(pty_session& login, const char* what)
{
    ASSERT_TRUE(login.log_in("ann", "annpass")) << what;
    ASSERT_TRUE(login.wait_for_reply("Welcome to Korvane")) << what << ": " << testing::PrintToString(login.screen);
    const std::size_t prompt = login.screen.rfind("login: ");
    EXPECT_EQ(login.screen.substr(prompt, 12), "login: ann\r\n") << what;
    EXPECT_EQ(login.screen.find("Login incorrect"), std::string::npos) << what << ": an attempt was counted";
    EXPECT_TRUE(login.wait_exit()) << what;
    EXPECT_EQ(login.exit_code(), 0) << what;
}

class relayed_answers : public testing::TestWithParam<relayed_case> {
protected:
    test_drive drive{{make_record("ann", "annpass", "Mon Jan 02 03:04:05 2026")}};
};

// Asked when login starts; the answers come while the prompt waits.
TEST_P(relayed_answers, at_the_prompt_reach_no_name_and_count_no_attempt)
{
    const relayed_case& c = GetParam();
    pty_session login = start_program("login", drive.folder, {}, {"KORVANE_ADAPTER=vga"});
    ASSERT_TRUE(login.wait_for(BANNER + "login: ")) << c.what;
    relay_answer(login, c);
    expect_first_attempt_admits(login, c.what);
}

// The saver shown at once: the answers, however slow, give its pixels,
// and end nothing.
TEST_P(relayed_answers, give_the_saver_its_pixels_and_end_nothing)
{
    const relayed_case& c = GetParam();
    pty_session login = start_program("login", drive.folder, {"x"}, {"KORVANE_ADAPTER=vga"});
    relay_answer(login, c);
    ASSERT_TRUE(login.wait_for(BANNER + ENTER_ALTERNATE)) << c.what;
    const std::size_t shown = login.screen.find(ENTER_ALTERNATE);
    ASSERT_TRUE(login.wait_for(c.image, shown)) << c.what << ": " << testing::PrintToString(login.screen.substr(shown, 300));
    login.read_for(300);
    EXPECT_EQ(login.screen.find("login: ", shown), std::string::npos) << c.what << ": an answer ended the saver";
    const std::size_t typed = login.screen.size();
    login.type("\x1b[B");
    ASSERT_TRUE(login.wait_for("login: ", typed)) << c.what;
    expect_first_attempt_admits(login, c.what);
}

INSTANTIATE_TEST_SUITE_P(relayed, relayed_answers, testing::ValuesIn(relayed_cases), case_name());

}  // namespace

namespace {

// The password prompt drops the keys typed ahead: an answer whose first
// part came before it and the rest after is still one answer, never part
// of the password.
TEST(answers_around_a_prompt, an_answer_cut_by_the_password_prompt_stays_whole)
{
    test_drive drive{{make_record("ann", "annpass", "Mon Jan 02 03:04:05 2026")}};
    const struct {
        std::string first, rest;  // before the prompt, after it
    } cuts[] = {{"\x1b[?62;", "4c"}, {"\x1b", "[?62;4c"}, {"\xc2\x9b?6", "2;4c"}, {"\x1b_Gi=31;O", "K\x1b\\\x1b[?62;4c"}};
    for (const auto& [first, rest] : cuts) {
        pty_session login = start_program("login", drive.folder, {}, {"KORVANE_ADAPTER=vga"});
        const std::string label = testing::PrintToString(first);
        ASSERT_TRUE(login.wait_for(BANNER + "login: ")) << label;
        login.type("ann\r" + first);
        ASSERT_TRUE(login.wait_for("Password: ")) << label;
        login.read_for(100);
        login.type(rest);
        login.read_for(100);
        login.type("annpass\r");
        ASSERT_TRUE(login.wait_for("Welcome to Korvane")) << label << ": " << testing::PrintToString(login.screen);
        EXPECT_EQ(login.screen.find("Login incorrect"), std::string::npos) << label;
        EXPECT_TRUE(login.wait_exit()) << label;
    }
}

}  // namespace

namespace {

// Once the answers are in, a stray answer begun and never ended (a garbled
// line) ends at the first key that cannot go on with it, however long after:
// that key and those after it reach the name.
TEST(answers_around_a_prompt, a_stray_answer_begun_after_the_answers_ends_at_the_first_key)
{
    test_drive drive{{make_record("ann", "annpass", "Mon Jan 02 03:04:05 2026")}};
    for (const std::string stray : {"\x1b[?62;", "\xc2\x9b?6"}) {
        pty_session login = start_program("login", drive.folder, {}, {"KORVANE_ADAPTER=vga"});
        const std::string label = testing::PrintToString(stray);
        ASSERT_TRUE(login.wait_for(BANNER + "login: ")) << label;
        login.type("\x1b[?62;4c");  // the answers are in: none is awaited
        login.read_for(100);
        login.type(stray);
        login.read_for(1000);
        expect_first_attempt_admits(login, label.c_str());
    }
}

// Long after the questions (unanswered, they are still open), on a slow
// link: each answer's rest comes 0.7 s after its start, in the order asked,
// the device attributes last, cut right after their ESC; they are no keys.
TEST(answers_around_a_prompt, an_answer_split_long_after_the_questions_reaches_no_name)
{
    test_drive drive{{make_record("ann", "annpass", "Mon Jan 02 03:04:05 2026")}};
    pty_session login = start_program("login", drive.folder, {}, {"KORVANE_ADAPTER=vga"});
    ASSERT_TRUE(login.wait_for(BANNER + "login: "));
    login.read_for(11000);  // past the 10 s the pictures wait for them
    const struct {
        std::string first, rest;
    } splits[] = {{"\x1b_Gi=31;OK\x1b", "\\"}, {"\xc2\x9b?2;0;6", "40;384S"}, {"\x1b", "[?62;22c"}};
    for (const auto& [first, rest] : splits) {
        login.type(first);
        login.read_for(700);
        login.type(rest);
        login.read_for(100);
    }
    expect_first_attempt_admits(login, "split long after");
}

// The device attributes cut right after their ESC, the rest 0.7 s later,
// at the start: no key.
TEST(answers_around_a_prompt, attributes_cut_after_their_esc_at_the_start_reach_no_name)
{
    test_drive drive{{make_record("ann", "annpass", "Mon Jan 02 03:04:05 2026")}};
    pty_session login = start_program("login", drive.folder, {}, {"KORVANE_ADAPTER=vga"});
    ASSERT_TRUE(login.wait_for(ATTRIBUTES_QUESTION));
    login.type("\x1b");
    login.read_for(700);
    login.type("[?62;22c");
    ASSERT_TRUE(login.wait_for(BANNER + "login: "));
    login.read_for(100);
    expect_first_attempt_admits(login, "ESC, 0.7 s, the rest");
}

// Alt keys typed before the name (Alt+Shift+P, Alt+_), and reports the
// terminal sends unasked (a mode report, a cursor position, focus), with
// the questions open and after the attributes closed them: the name typed
// after them is read whole, and none of their bytes is in it.
TEST(answers_around_a_prompt, alt_keys_and_unasked_reports_leave_the_name_whole)
{
    test_drive drive{{make_record("ann", "annpass", "Mon Jan 02 03:04:05 2026")}};
    for (const bool answered : {false, true}) {
        pty_session login = start_program("login", drive.folder, {}, {"KORVANE_ADAPTER=vga"});
        ASSERT_TRUE(login.wait_for(BANNER + "login: ")) << answered;
        if (answered)
            login.type("\x1b[?62;22c");
        for (const std::string typed : {"\x1bP", "\x1b_", "\x1b[?1;2$y", "\x1b[5;7R", "\x1b[I"}) {
            login.type(typed);
            login.read_for(100);
        }
        expect_first_attempt_admits(login, answered ? "questions closed" : "questions open");
    }
}

}  // namespace

namespace {

// The terminal asked at the start, answering as a scripted terminal: the
// answers choose the picture, none of them ends the saver, and nothing of
// them reaches the name.
TEST_F(saver_in_login, the_terminals_answers_choose_the_picture_and_are_never_keys)
{
    struct {
        const char* name;
        std::vector<std::string> environment;
        bool asked;
        std::vector<std::string> answer;  // parts, sent 20 ms apart
        std::vector<std::string> drawn;
    } cases[] = {
        {"sixel", {}, true, {SIXEL_ATTRIBUTES}, SIXEL_IMAGE},
        {"kitty", {}, true, {KITTY_OK + PLAIN_ATTRIBUTES}, KITTY_IMAGE},
        {"kitty and sixel", {}, true, {KITTY_OK + SIXEL_ATTRIBUTES}, KITTY_IMAGE},
        {"neither", {}, true, {PLAIN_ATTRIBUTES}, BRAILLE},
        {"no answer", {}, true, {}, BRAILLE},
        {"the graphics size, then sixel", {}, true, {"\x1b[?2;0;640;384S" + SIXEL_ATTRIBUTES}, SIXEL_IMAGE},
        {"attributes in three parts", {}, true, {"\x1b[?63;1", ";2;4", ";6c"}, SIXEL_IMAGE},
        {"attributes cut off", {}, true, {"\x1b[?63;1;4"}, BRAILLE},
        {"kitty cut off", {}, true, {"\x1b_Gi=31;OK"}, BRAILLE},
        {"kitty broken off by the attributes", {}, true, {"\x1b_Gi=31;OK" + PLAIN_ATTRIBUTES}, BRAILLE},
        {"garbled attributes", {}, true, {"\x1b[?63;4;;1c"}, BRAILLE},
        {"pixels asked for, no answer", {"KORVANE_PICTURE=pixels"}, true, {}, SIXEL_IMAGE},
        {"an unknown choice counts as none", {"KORVANE_PICTURE=sixel"}, true, {SIXEL_ATTRIBUTES}, SIXEL_IMAGE},
        {"braille asked for", {"KORVANE_PICTURE=braille"}, false, {}, BRAILLE},
        {"half blocks asked for", {"KORVANE_PICTURE=halfblocks"}, false, {}, {"\xe2\x96\x80"}},
        {"spaces asked for", {"KORVANE_PICTURE=spaces"}, false, {}, COLOURED_BACKGROUNDS},
    };
    for (const auto& c : cases) {
        std::vector<std::string> environment = c.environment;
        environment.push_back("KORVANE_ADAPTER=vga");
        pty_session login = start(environment);
        if (c.asked) {
            // Asked once, when login starts: before the banner.
            ASSERT_TRUE(login.wait_for(ATTRIBUTES_QUESTION)) << c.name;
            for (const std::string& part : c.answer) {
                login.type(part);
                login.read_for(20);
            }
        }
        ASSERT_TRUE(login.wait_for(BANNER + ENTER_ALTERNATE)) << c.name;
        const std::size_t shown = login.screen.find(ENTER_ALTERNATE);
        if (c.asked) {
            EXPECT_LT(login.screen.find(ATTRIBUTES_QUESTION), login.screen.find(BANNER)) << c.name;
        }
        ASSERT_TRUE(wait_for_any(login, c.drawn, shown)) << c.name << ": " << testing::PrintToString(login.screen.substr(shown, 300));
        if (!c.asked) {
            EXPECT_EQ(login.screen.find(ATTRIBUTES_QUESTION), std::string::npos) << c.name << ": asked";
        }
        login.read_for(300);
        EXPECT_EQ(login.screen.find("login: ", shown), std::string::npos) << c.name << ": an answer ended the saver";
        const std::size_t typed = login.screen.size();
        login.type("\x1b[B");
        ASSERT_TRUE(login.wait_for("login: ", typed)) << c.name;
        log_in_as_ann(login);
    }
}

// A key typed while the answers are awaited ends the saver as soon as it
// starts, alone or among the answers, and is used up.
TEST_F(saver_in_login, a_key_typed_while_the_terminal_is_asked_ends_the_saver)
{
    const std::vector<std::string> cases[] = {
        {"q"},
        {"q", SIXEL_ATTRIBUTES},
        {"\x1b[A" + KITTY_OK + PLAIN_ATTRIBUTES},
        {KITTY_OK + "x" + SIXEL_ATTRIBUTES},
    };
    for (const auto& parts : cases) {
        pty_session login = start({"KORVANE_ADAPTER=vga"});
        const std::string label = testing::PrintToString(parts);
        ASSERT_TRUE(login.wait_for(ATTRIBUTES_QUESTION)) << label;
        for (const std::string& part : parts) {
            login.type(part);
            login.read_for(10);
        }
        // The saver's pictures the terminal has not read by then are dropped,
        // its start too: the prompt follows the banner.
        ASSERT_TRUE(login.wait_for(BANNER)) << label;
        const std::size_t shown = login.screen.find(BANNER);
        ASSERT_TRUE(login.wait_for("login: ", shown)) << label << ": the key did not end the saver";
        EXPECT_NE(login.screen.find(LEAVE_ALTERNATE, shown), std::string::npos) << label;
        log_in_as_ann(login);
    }
}

// Answers that come after the saver stopped waiting for them (a slow link)
// are no keys: they neither end the saver nor reach the name.
TEST_F(saver_in_login, late_answers_end_nothing_and_never_reach_the_name)
{
    const std::string late = KITTY_OK + SIXEL_ATTRIBUTES + "\x1b[?2;0;640;384S";
    for (const bool at_the_prompt : {false, true}) {
        pty_session login = start({"KORVANE_ADAPTER=vga"});
        const char* label = at_the_prompt ? "at the prompt" : "in the saver";
        ASSERT_TRUE(login.wait_for(BANNER + ENTER_ALTERNATE)) << label;
        const std::size_t shown = login.screen.find(ENTER_ALTERNATE);
        ASSERT_TRUE(login.wait_for(ATTRIBUTES_QUESTION)) << label;
        ASSERT_TRUE(wait_for_any(login, BRAILLE, shown)) << label << ": the saver did not draw after the wait";
        if (at_the_prompt) {
            const std::size_t typed = login.screen.size();
            login.type("\x1b[B");
            ASSERT_TRUE(login.wait_for("login: ", typed)) << label;
        }
        login.type(late);
        login.read_for(300);
        if (!at_the_prompt) {
            EXPECT_EQ(login.screen.find("login: ", shown), std::string::npos) << label << ": an answer ended the saver";
            const std::size_t typed = login.screen.size();
            login.type("\x1b[B");
            ASSERT_TRUE(login.wait_for("login: ", typed)) << label;
        }
        log_in_as_ann(login);
    }
}

}  // namespace
