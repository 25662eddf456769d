// Terminal bytes to PC keystrokes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/key_decoding.h"
#include "terminal/keyboard.h"
#include "terminal/terminal_answers.h"
#include "terminal/terminal_input.h"
#include "test_drive.h"

namespace {

// Every keystroke in `bytes`, decoded as a whole burst.
std::vector<int> keys_of(const std::string& bytes)
{
    std::vector<int> keys;
    auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    int length = static_cast<int>(bytes.size());
    while (length > 0) {
        int used = 0;
        int key = decode_key(data, length, true, used);
        if ((key < 0 && key != NO_KEY) || used <= 0)
            break;
        if (key != NO_KEY)
            keys.push_back(key);
        data += used;
        length -= used;
    }
    return keys;
}

constexpr int X = EXTENDED_KEY;

struct decode_case {
    const char* what;
    std::string bytes;
    std::vector<int> keys;
};

const decode_case decode_cases[] = {
    {"characters", "aZ9", {'a', 'Z', '9'}},
    {"enter as CR or LF", "\r\n", {13, 13}},
    {"backspace as DEL or BS", "\x7f\b", {8, 8}},
    {"control keys are plain keys", "\x03\x1c\x1a\x13", {3, 28, 26, 19}},
    {"Ctrl-@ (a NUL byte) is scan code 3 without a character", std::string("\0", 1), {X + 3}},
    {"high bytes", "\xe9\xff", {0xe9, 0xff}},
    {"lone escape", "\x1b", {27}},
    {"escape then a key is that key with Alt", "\x1bx", {X + 0x2d}},
    {"escape then a control key is both keys", "\x1b\x7f\x1b\r", {27, 8, 27, 13}},
    {"cursor keys, CSI", "\x1b[A\x1b[B\x1b[C\x1b[D", {X + SCAN_UP, X + SCAN_DOWN, X + SCAN_RIGHT, X + SCAN_LEFT}},
    {"cursor keys, SS3", "\x1bOA\x1bOD", {X + SCAN_UP, X + SCAN_LEFT}},
    {"home and end", "\x1b[H\x1b[F\x1b[1~\x1b[4~", {X + SCAN_HOME, X + SCAN_END, X + SCAN_HOME, X + SCAN_END}},
    {"editing keys", "\x1b[2~\x1b[3~\x1b[5~\x1b[6~", {X + SCAN_INSERT, X + SCAN_DELETE, X + SCAN_PAGE_UP, X + SCAN_PAGE_DOWN}},
    {"function keys", "\x1bOP\x1b[15~\x1b[21~\x1b[24~", {X + SCAN_F1, X + SCAN_F1 + 4, X + SCAN_F1 + 9, X + SCAN_F12}},
    {"linux console F1", "\x1b[[A", {X + SCAN_F1}},
    {"modified cursor key", "\x1b[1;5C", {X + SCAN_RIGHT}},
    {"unknown sequence is one key", "\x1b[99~a", {X, 'a'}},
    {"a cut-off introducer is Alt+[", "\x1b[", {X + 0x1a}},
    {"a sequence cut off after its parameters is one key", "\x1b[1;5", {X}},
    {"ESC O alone is Alt+O", "\x1bO", {X + 0x18}},
    {"sequence broken by a control byte", "\x1b[1\ra", {X, 13, 'a'}},
    {"modified key with parameters stays a key", "\x1b[1;5A", {X + SCAN_UP}},
    {"Alt+_ then G", "\x1b_G", {X + 130, 'G'}},
    {"Alt+Shift+P then a name", "\x1bPann", {X + 0x19, 'a', 'n', 'n'}},
    // Reports nobody asked for: one key or none, never half keys.
    {"a mode report is no key", "\x1b[?1;2$ya", {'a'}},
    {"focus reports are no keys", "\x1b[I\x1b[Oa", {'a'}},
    {"a window report is no key", "\x1b[8;24;80ta", {'a'}},
    {"a cursor position report is one key (F3 with modifiers)", "\x1b[5;7Ra", {X + SCAN_F1 + 2, 'a'}},
};

class key_decoding : public testing::TestWithParam<decode_case> {};

TEST_P(key_decoding, gives_pc_keystrokes)
{
    EXPECT_EQ(keys_of(GetParam().bytes), GetParam().keys) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(cases, key_decoding, testing::ValuesIn(decode_cases), case_name());

TEST(key_decoding, waits_for_the_rest_of_a_sequence)
{
    const unsigned char partial[] = {27, '[', '1'};
    int used = 0;
    EXPECT_EQ(decode_key(partial, 1, false, used), -1);
    EXPECT_EQ(decode_key(partial, 3, false, used), -1);
    EXPECT_EQ(decode_key(partial, 1, true, used), 27);
    EXPECT_EQ(used, 1);
    const unsigned char introducer[] = {27, '['};  // exactly held: no byte past it is read
    EXPECT_EQ(decode_key(introducer, 2, false, used), -1);
}

// A sequence that goes on past any a terminal sends (Alt+[ and digits held
// down) is cut off there and handed back: its ESC the Esc key, then keys.
TEST(key_decoding, an_endless_sequence_is_handed_back_as_keys)
{
    const std::string bytes = "\x1b[" + std::string(SEQUENCE_BYTES_MAX, '1');
    std::vector<int> keys = {27, '['};
    keys.insert(keys.end(), SEQUENCE_BYTES_MAX, '1');
    EXPECT_EQ(keys_of(bytes), keys);
    int used = 0;
    auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    EXPECT_EQ(decode_key(data, SEQUENCE_BYTES_MAX - 1, false, used), -1) << "shorter: waits for its end";
}

// Whether every byte of `reader` past its length is zero.
bool cleared_past_length(const terminal_reader& reader)
{
    for (int i = reader.length; i < KEY_BYTES_MAX; ++i)
        if (reader.bytes[i] != 0)
            return false;
    return true;
}

terminal_reader reader_of(const std::string& bytes)
{
    terminal_reader reader{};
    bytes.copy(reinterpret_cast<char*>(reader.bytes), bytes.size());
    reader.length = static_cast<int>(bytes.size());
    return reader;
}

// The keys taken from `reader` until nothing whole is left; answers give none.
std::vector<int> keys_taken(terminal_reader& reader, bool timed_out)
{
    std::vector<int> keys;
    for (terminal_input in; (in = take_input(reader, timed_out)).kind != INPUT_NOTHING;) {
        if (in.kind == INPUT_KEY)
            keys.push_back(in.key);
        EXPECT_TRUE(cleared_past_length(reader)) << "after key " << keys.size();
    }
    return keys;
}

TEST(key_reader, a_key_taken_leaves_no_byte_behind)
{
    // A password typed in one burst, with a key sent as a sequence and an
    // answer among it.
    terminal_reader reader = reader_of("Zq7\x1b[A#X\x1b[?62;4cv9!\r");
    EXPECT_EQ(keys_taken(reader, false), (std::vector<int>{'Z', 'q', '7', X + SCAN_UP, '#', 'X', 'v', '9', '!', 13}));
    EXPECT_EQ(reader.length, 0);
}

// A sequence begun waits for its time; cut off then, it is one key.
TEST(key_reader, an_unfinished_sequence_waits_for_its_time)
{
    terminal_reader reader = reader_of("\x1b[1");
    EXPECT_EQ(take_input(reader, false).kind, INPUT_NOTHING);
    EXPECT_EQ(reader.length, 3);
    EXPECT_EQ(take_input(reader, true).key, X);
    EXPECT_EQ(reader.length, 0);
}

TEST(key_reader, dropped_keys_are_cleared_and_an_answer_begun_stays)
{
    forget_terminal_answers();
    terminal_reader reader = reader_of("ann\rsecret\r");
    EXPECT_EQ(take_input(reader, false).key, 'a');
    drop_held_keys(reader, false);
    EXPECT_EQ(reader.length, 0);
    EXPECT_TRUE(cleared_past_length(reader));

    // An open question's answer begun is read on after a drop: its rest is no key.
    ask_terminal(false);
    reader = reader_of("pw\x1b_Gi=31;OK\x1b");
    drop_held_keys(reader, false);
    EXPECT_TRUE(cleared_past_length(reader));
    reader.bytes[reader.length++] = '\\';
    reader.bytes[reader.length++] = 'x';
    EXPECT_EQ(keys_taken(reader, false), std::vector<int>{'x'});

    // What may begin an open question's answer stays, else goes.
    for (const bool open : {false, true}) {
        forget_terminal_answers();
        if (open)
            ask_terminal(false);
        reader = reader_of("pw\x1b[");
        drop_held_keys(reader, false);
        EXPECT_EQ(reader.length, open ? 2 : 0) << open;
        EXPECT_TRUE(cleared_past_length(reader)) << open;
    }
    forget_terminal_answers();
}

TEST(key_reader, a_late_answer_in_parts_waits_then_goes_without_a_key)
{
    // xterm's device attributes are longer than any key's sequence.
    const std::string attributes = "\x1b[?64;1;2;6;9;15;16;17;18;21;22;28";
    const std::vector<std::string> parts = {"\x1b", "\x1b[", "\x1b[?64;", attributes, "\x1b_", "\x1b_Gi=31;OK",
                                            "\x1b_Gi=31;OK\x1b"};
    for (const std::string& first : parts) {
        forget_terminal_answers();
        ask_terminal(false);
        terminal_reader reader = reader_of(first);
        EXPECT_EQ(take_input(reader, false).kind, INPUT_NOTHING) << first;
        EXPECT_EQ(take_input(reader, true).kind, INPUT_NOTHING) << first << ": waited out its time";
        const std::string whole = first.size() > 1 && first[1] == '_' ? "\x1b_Gi=31;OK\x1b\\x" : attributes + "cx";
        const std::string rest = whole.substr(first.size());
        rest.copy(reinterpret_cast<char*>(reader.bytes + reader.length), rest.size());
        reader.length += static_cast<int>(rest.size());
        EXPECT_EQ(keys_taken(reader, true), std::vector<int>{'x'}) << first;
        EXPECT_EQ(reader.length, 0) << first;
        EXPECT_TRUE(cleared_past_length(reader)) << first;
    }
    forget_terminal_answers();
}

}  // namespace
