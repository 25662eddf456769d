// The terminal's answers told from keys by the one reader of the terminal:
// whole, in parts however far apart, too long, in their 8-bit forms,
// malformed; what a person types that only looks like one; and, in the
// login dialogue on the scripted clock, answers split at every byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "dialogue_fixture.h"
#include "login/login.h"
#include "terminal/key_decoding.h"
#include "terminal/keyboard.h"
#include "terminal/scripted.h"
#include "terminal/terminal_answers.h"
#include "terminal/terminal_input.h"
#include "test_drive.h"
#include "test_helpers.h"

namespace {

constexpr int X = EXTENDED_KEY;
const std::string DA_SIXEL = "\x1b[?63;1;2;4;6;9;15;16;22;28c", DA_PLAIN = "\x1b[?62;1;6;22c";
const std::string KITTY_OK = "\x1b_Gi=31;OK\x1b\\";

// A device attributes answer of `length` bytes listing sixel (4).
std::string long_attributes(std::size_t length) { return "\x1b[?64;" + std::string(length - 8, '0') + "4c"; }

// A graphics size answer of `length` bytes, 640x480.
std::string long_graphics_size(std::size_t length)
{
    return "\x1b[?2;0;" + std::string(length - 15, '0') + "640;480S";
}

struct answer_case {
    const char* what;
    std::vector<std::string> parts;  // as they come
    std::vector<int> keys;           // the keystrokes left over, in order
    bool attributes, sixel, kitty;
    int width, height;
};

const answer_case answer_cases[] = {
    {"sixel", {DA_SIXEL}, {}, true, true, false, 0, 0},
    {"kitty, then attributes", {KITTY_OK + DA_PLAIN}, {}, true, false, true, 0, 0},
    {"kitty after the attributes does not count", {DA_PLAIN + KITTY_OK}, {}, true, false, false, 0, 0},
    {"kitty refused", {"\x1b_Gi=31;ENOTSUPPORTED:no\x1b\\" + DA_PLAIN}, {}, true, false, false, 0, 0},
    {"the class 4 is no attribute", {"\x1b[?4;6c"}, {}, true, false, false, 0, 0},
    {"graphics size", {"\x1b[?2;0;480;312S" + DA_SIXEL}, {}, true, true, false, 480, 312},
    {"graphics size refused", {"\x1b[?2;3;0S" + DA_SIXEL}, {}, true, true, false, 0, 0},
    {"keys around the answers", {"a\x1b[A" + KITTY_OK + "b" + DA_SIXEL + "\x1b[15~c"}, {'a', X + SCAN_UP, 'b', X + SCAN_F1 + 4, 'c'}, true,
     true, true, 0, 0},
    // Cut by a wait: the rest comes later and is no key.
    {"attributes cut before 2c", {"\x1b[?62;1;4;2", "2c"}, {}, true, true, false, 0, 0},
    {"graphics size cut before 480S", {"\x1b[?2;0;640;", "480S" + DA_PLAIN}, {}, true, false, false, 640, 480},
    {"kitty cut before its terminator's last byte", {"\x1b_Gi=31;OK\x1b", "\\" + DA_PLAIN}, {}, true, false, true,
     0, 0},
    {"kitty cut after its introducer", {"\x1b_", "Gi=31;OK\x1b\\", DA_PLAIN}, {}, true, false, true, 0, 0},
    {"attributes cut after ESC", {"\x1b", "[?62;4c", "d"}, {'d'}, true, true, false, 0, 0},
    // Longer than a key's sequence, up to the bound; at the bound, read
    // to its end and nothing noted; far longer, the same.
    {"attributes of 61 bytes", {long_attributes(61) + "x"}, {'x'}, true, true, false, 0, 0},
    {"attributes one byte short of the bound", {long_attributes(ANSWER_BYTES_MAX - 1) + "x"}, {'x'}, true, true, false,
     0, 0},
    {"attributes as long as the bound", {long_attributes(ANSWER_BYTES_MAX) + "x"}, {'x'}, false, false, false, 0, 0},
    {"graphics size one byte short of the bound", {long_graphics_size(ANSWER_BYTES_MAX - 1) + "x"}, {'x'}, false,
     false, false, 640, 480},
    {"graphics size as long as the bound", {long_graphics_size(ANSWER_BYTES_MAX) + "x"}, {'x'}, false, false, false, 0,
     0},
    {"attributes far too long", {long_attributes(1000) + "x"}, {'x'}, false, false, false, 0, 0},
    {"kitty reply far too long", {"\x1b_Gi=31;" + std::string(1000, 'E') + "\x1b\\x"}, {'x'}, false, false, false,
     0, 0},
    {"kitty reply too long, its terminator cut", {"\x1b_G" + std::string(1000, 'E') + "\x1b", "\\x"}, {'x'}, false,
     false, false, 0, 0},
    // The 8-bit forms, as bytes and UTF-8 encoded.
    {"8-bit attributes", {"\x9b?62;4c" "d"}, {'d'}, true, true, false, 0, 0},
    {"8-bit attributes in UTF-8", {"\xc2\x9b?62;4c" "d"}, {'d'}, true, true, false, 0, 0},
    {"8-bit kitty reply", {"\x9fGi=31;OK\x9c" + DA_PLAIN}, {}, true, false, true, 0, 0},
    {"8-bit kitty reply in UTF-8", {"\xc2\x9fGi=31;OK\xc2\x9c" + DA_PLAIN}, {}, true, false, true, 0, 0},
    {"8-bit graphics size in UTF-8", {"\xc2\x9b?2;0;640;480S"}, {}, false, false, false, 640, 480},
    // Answers to questions not asked here: no keys, nothing noted.
    {"secondary device attributes", {"\x1b[>0;388;0c" "d"}, {'d'}, false, false, false, 0, 0},
    {"a DCS reply", {"\x1bP>|XTerm(388)\x1b\\" "d"}, {'d'}, false, false, false, 0, 0},
    {"an 8-bit DCS reply", {"\x90" "1$r0m\x9c" "d"}, {'d'}, false, false, false, 0, 0},
    {"a DCS reply in UTF-8", {"\xc2\x90" "1$r0m\xc2\x9c" "d"}, {'d'}, false, false, false, 0, 0},
    // An answer ends where a byte cannot go on with it: that byte and what
    // follows are read afresh, as keys or the next answer.
    {"a letter typed amid an answer", {"\x1b[?63;4x;1c" + DA_PLAIN}, {'x', ';', '1', 'c'}, true, false, false, 0, 0},
    {"NUL typed amid an answer", {std::string("\x1b[?62;\0004c", 9) + "d"}, {X + SCAN_CTRL_AT, '4', 'c', 'd'}, false,
     false, false, 0, 0},
    {"^C typed amid an answer", {"\x1b[?62;\x03" "4c" "d"}, {3, '4', 'c', 'd'}, false, false, false, 0, 0},
    {"^C typed amid a kitty reply", {std::string("\x1b_Gi=31;\x03OK\x1b\\", 13) + "d"}, {3, 'O', 'K', 27, '\\', 'd'},
     false, false, false, 0, 0},
    {"attributes broken off by the next answer", {"\x1b[?63;4" + DA_PLAIN}, {}, true, false, false, 0, 0},
    {"^X typed amid an answer", {"\x1b[?63;4\x18" "d"}, {0x18, 'd'}, false, false, false, 0, 0},
    {"an endless report", {"\x1b[?" + std::string(5000, '6'), "c" "d"}, {'d'}, false, false, false, 0, 0},
    {"an endless kitty reply", {"\x1b_G" + std::string(5000, ';'), "\x1b\\" "d"}, {'d'}, false, false, false, 0, 0},
    // What a person types is a key where it cannot begin an answer; what
    // begins one waits for its rest, and the first key that cannot go on
    // with it is a key.
    {"Alt+_ alone", {"\x1b_"}, {27, '_'}, false, false, false, 0, 0},
    {"Alt+_ and G begin a kitty reply", {"\x1b_G"}, {}, false, false, false, 0, 0},
    {"Alt+_, G and Enter", {"\x1b_G\r"}, {13}, false, false, false, 0, 0},
    {"ESC [ ? begins a report", {"\x1b[?"}, {}, false, false, false, 0, 0},
    {"ESC [ ? then Enter", {"\x1b[?\r"}, {13}, false, false, false, 0, 0},
    {"ESC [ ? then a letter, later", {"\x1b[?", "x"}, {'x'}, false, false, false, 0, 0},
    {"ESC [ ? typed amid the answers", {DA_PLAIN + "\x1b[?" + "x"}, {'x'}, true, false, false, 0, 0},
    {"an Esc typed alone at the end", {DA_PLAIN + "\x1b"}, {27}, true, false, false, 0, 0},
    {"a cut off cursor key at the end", {DA_PLAIN + "\x1b["}, {27, '['}, true, false, false, 0, 0},
    {"a character of the C1 row typed", {"\xc2\xa9"}, {0xc2, 0xa9}, false, false, false, 0, 0},
};

// Feeds `parts` in turn, each in reads of `read_size` bytes at most,
// taking what is whole after each read, as bytes that come within the wait
// for the rest of a sequence (any time apart once an answer has begun);
// then no more come in time. Returns the keystrokes.
std::vector<int> keys_from(const std::vector<std::string>& parts, std::size_t read_size)
{
    terminal_reader reader{};
    std::vector<int> keys;
    auto take = [&](bool timed_out) {
        for (terminal_input in; (in = take_input(reader, timed_out)).kind != INPUT_NOTHING;)
            if (in.kind == INPUT_KEY)
                keys.push_back(in.key);
    };
    for (const std::string& part : parts) {
        for (std::size_t at = 0; at < part.size();) {
            std::size_t room = static_cast<std::size_t>(KEY_BYTES_MAX - reader.length);
            std::size_t n = std::min({read_size, room, part.size() - at});
            part.copy(reinterpret_cast<char*>(reader.bytes + reader.length), n, at);
            reader.length += static_cast<int>(n);
            at += n;
            take(false);
        }
    }
    take(true);
    return keys;
}

class terminal_answer : public testing::TestWithParam<answer_case> {};

TEST_P(terminal_answer, is_told_from_keys)
{
    const answer_case& c = GetParam();
    forget_terminal_answers();
    for (const std::size_t read_size : {std::size_t{KEY_BYTES_MAX}, std::size_t{1}}) {
        const std::string label = read_size == 1 ? "byte by byte" : "as it came";
        forget_terminal_answers();
        EXPECT_EQ(keys_from(c.parts, read_size), c.keys) << label;
        const terminal_answers& said = terminal_said();
        EXPECT_EQ(said.attributes, c.attributes) << label;
        EXPECT_EQ(said.sixel, c.sixel) << label;
        EXPECT_EQ(said.kitty, c.kitty) << label;
        EXPECT_EQ(said.graphics_width, c.width) << label;
        EXPECT_EQ(said.graphics_height, c.height) << label;
    }
}

INSTANTIATE_TEST_SUITE_P(cases, terminal_answer, testing::ValuesIn(answer_cases), case_name());

// Takes what `bytes` hold, as one read.
void read_all(const std::string& bytes)
{
    terminal_reader reader{};
    bytes.copy(reinterpret_cast<char*>(reader.bytes), bytes.size());
    reader.length = static_cast<int>(bytes.size());
    while (take_input(reader, true).kind != INPUT_NOTHING) {
    }
}

// Answers are awaited from the questions until the device attributes come,
// and the terminal has caught up with what came before a question once the
// attributes asked after it came: no other answer says so, whole or not.
TEST(terminal_answers, are_awaited_from_the_question_to_the_attributes)
{
    forget_terminal_answers();
    EXPECT_FALSE(answers_awaited());
    ask_terminal(true);
    note_attributes_asked();  // asked again, after a picture
    EXPECT_TRUE(answers_awaited());
    const std::string others[] = {KITTY_OK,
                                  "\x1b[?2;0;640;480S",
                                  "\x1b[>0;388;0c",
                                  "\x1bP>|XTerm(388)\x1b\\",
                                  "\x1b[?62;4\r",
                                  "\x1b[?62;4\x1b[A"};
    for (const std::string& other : others) {
        read_all(other);
        EXPECT_TRUE(answers_awaited()) << testing::PrintToString(other);
        EXPECT_FALSE(terminal_caught_up()) << testing::PrintToString(other);
    }
    read_all(DA_PLAIN);
    EXPECT_FALSE(terminal_caught_up()) << "one of the two asked came";
    read_all(DA_SIXEL);
    EXPECT_TRUE(terminal_caught_up());
    EXPECT_FALSE(answers_awaited());
    EXPECT_TRUE(terminal_said().kitty);
    forget_terminal_answers();
}

// The login dialogue, answers split at every byte: each part comes `gap_ms`
// after the one before, while the answers are awaited (from 1 s after the
// questions) and long after (11 s: no longer awaited). The first part of a
// split within an answer's introducer (ESC, ESC [, C2...) waits only as
// long as the start of any sequence: such splits are tried with gaps within
// that wait. Nothing reaches the name, and no attempt is counted.
struct split_answer {
    const char* what;
    std::string bytes;
    std::size_t introducer;  // the bytes before it has begun
};

const split_answer split_answers[] = {
    {"attributes", "\x1b[?62;22c", 3},
    {"attributes, 8-bit", "\x9b?62;22c", 2},
    {"attributes, 8-bit in UTF-8", "\xc2\x9b?62;22c", 2},
    {"graphics size", "\x1b[?2;0;640;384S", 3},
    {"kitty reply", KITTY_OK, 3},
    {"kitty reply, 8-bit", "\x9fGi=31;OK\x9c", 2},
    {"kitty reply, 8-bit in UTF-8", "\xc2\x9fGi=31;OK\xc2\x9c", 2},
    {"secondary attributes", "\x1b[>0;388;0c", 3},
    {"a DCS reply", "\x1bP>|XTerm(388)\x1b\\", 2},
};

constexpr long GAPS_MS[] = {100, 700, 2000, 5000};

struct split_moment {
    const char* what;
    long at_ms;          // when the answer's first part comes
    int escape_wait_ms;  // how long the start of a sequence waits then
};

const split_moment split_moments[] = {
    {"while awaited", 1000, ANSWER_ESCAPE_WAIT_MS},
    {"long after", ANSWER_PATIENCE_MS + 1000, ESCAPE_WAIT_MS},
};

const std::string QUESTIONS = std::string(KITTY_QUESTION) + ATTRIBUTES_QUESTION;
const std::string LOGIN_PROMPT = "\nKorvane Login V1.0\n\nlogin: ";

// Runs login with its questions out at 0 and `parts` typed at their
// times, then, unless `name_typed` says the parts hold it, the name "ann" a
// second after the last. True when login read the name "ann" and waits for
// its password, the first attempt's.
testing::AssertionResult name_read_alone(const std::vector<std::pair<long, std::string>>& parts,
                                         bool name_typed = false)
{
    test_drive drive{{make_record("ann", "annpass", "")}};
    start_dialogue();
    ask_terminal(true);
    for (const auto& [at, bytes] : parts)
        script_type_at(at, bytes);
    if (!name_typed)
        script_type_at(parts.back().first + 1000, "ann\r");
    try {
        run_login(false);
        return testing::AssertionFailure() << "admitted";
    } catch (const script_exhausted&) {
    }
    if (script_output() != QUESTIONS + LOGIN_PROMPT + "ann\n" || script_errors() != "Password: ")
        return testing::AssertionFailure() << testing::PrintToString(script_screen());
    return testing::AssertionSuccess();
}

TEST(terminal_answers, split_at_any_byte_reach_no_name)
{
    for (const split_moment& moment : split_moments) {
        for (const split_answer& answer : split_answers) {
            for (std::size_t cut = 1; cut < answer.bytes.size(); ++cut) {
                for (const long gap : GAPS_MS) {
                    if (cut < answer.introducer && gap >= moment.escape_wait_ms)
                        continue;
                    EXPECT_TRUE(name_read_alone({{moment.at_ms, answer.bytes.substr(0, cut)},
                                                 {moment.at_ms + gap, answer.bytes.substr(cut)}}))
                        << moment.what << ", " << answer.what << " cut after " << cut << " bytes, " << gap << " ms";
                }
            }
        }
    }
}

// What a person types that begins like an answer gives way to the first key
// that cannot go on with it: that key reaches the name.
TEST(terminal_answers, a_letter_after_an_introducer_typed_reaches_the_name)
{
    for (const split_moment& moment : split_moments) {
        for (const long gap : GAPS_MS) {
            EXPECT_TRUE(name_read_alone({{moment.at_ms, "\x1b[?"}, {moment.at_ms + gap, "ann\r"}}, true))
                << moment.what << ", " << gap << " ms";
        }
    }
}

}  // namespace
