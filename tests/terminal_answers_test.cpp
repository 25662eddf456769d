// The terminal's answers told from keys by the one reader beside the
// keyboard decoder: whole, in parts however far apart, too long, in their
// 8-bit forms, malformed; and what a person types that only looks like one.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "terminal/key_decoding.h"
#include "terminal/keyboard.h"
#include "terminal/terminal_answers.h"
#include "test_helpers.h"

namespace {

constexpr int X = EXTENDED_KEY;
const std::string DA_SIXEL = "\x1b[?63;1;2;4;6;9;15;16;22;28c", DA_PLAIN = "\x1b[?62;1;6;22c";
const std::string KITTY_OK = "\x1b_Gi=31;OK\x1b\\";

// A device attributes answer of `length` bytes listing sixel (4).
std::string long_attributes(std::size_t length)
{
    std::string answer = "\x1b[?64;4";
    while (answer.size() + 3 < length)
        answer += ";1";
    return answer + (answer.size() + 2 == length ? "2c" : "c");
}

struct answer_case {
    const char* what;
    std::vector<std::string> parts;  // as they come, any time apart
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
    // Longer than a key's sequence, longer than 60 and 64 bytes, too long to hold.
    {"attributes of 61 bytes", {long_attributes(61) + "x"}, {'x'}, true, true, false, 0, 0},
    {"attributes of 65 bytes", {long_attributes(65) + "x"}, {'x'}, true, true, false, 0, 0},
    {"attributes too long to hold", {long_attributes(1000) + "x"}, {'x'}, false, false, false, 0, 0},
    {"kitty reply too long to hold", {"\x1b_Gi=31;" + std::string(1000, 'E') + "\x1b\\x"}, {'x'}, false, false, false,
     0, 0},
    {"kitty reply too long, its terminator cut", {"\x1b_G" + std::string(1000, 'E') + "\x1b", "\\x"}, {'x'}, false,
     false, false, 0, 0},
    // The 8-bit forms, as bytes and UTF-8 encoded.
    {"8-bit attributes", {"\x9b?62;4c" "d"}, {'d'}, true, true, false, 0, 0},
    {"8-bit attributes in UTF-8", {"\xc2\x9b?62;4c" "d"}, {'d'}, true, true, false, 0, 0},
    {"8-bit kitty reply", {"\x9fGi=31;OK\x9c" + DA_PLAIN}, {}, true, false, true, 0, 0},
    {"8-bit kitty reply in UTF-8", {"\xc2\x9fGi=31;OK\xc2\x9c" + DA_PLAIN}, {}, true, false, true, 0, 0},
    {"8-bit graphics size in UTF-8", {"\xc2\x9b?2;0;640;480S"}, {}, false, false, false, 640, 480},
    // Malformed: used up whole, whatever is inside.
    {"attributes with keys inside", {"\x1b[?63;4x;1c" + DA_PLAIN}, {}, true, false, false, 0, 0},
    {"attributes with NUL inside", {std::string("\x1b[?62;\0004c", 9) + "d"}, {'d'}, true, false, false, 0, 0},
    {"attributes with ^C inside", {"\x1b[?62;\x03" "4c" "d"}, {'d'}, true, false, false, 0, 0},
    {"kitty reply with ^C and NUL inside", {std::string("\x1b_Gi=31;\x03\0OK\x1b\\", 14) + "d"}, {'d'}, false, false,
     false, 0, 0},
    {"attributes broken off by the next answer", {"\x1b[?63;4" + DA_PLAIN}, {}, true, false, false, 0, 0},
    {"attributes cancelled", {"\x1b[?63;4\x18" "d"}, {'d'}, false, false, false, 0, 0},
    {"an endless report", {"\x1b[?" + std::string(5000, '6'), "c" "d"}, {'d'}, false, false, false, 0, 0},
    {"an endless kitty reply", {"\x1b_G" + std::string(5000, ';'), "\x1b\\" "d"}, {'d'}, false, false, false, 0, 0},
    // What a person types is a key, also where an answer might begin.
    {"Alt+_ alone", {"\x1b_"}, {27, '_'}, false, false, false, 0, 0},
    {"Alt+_ then G", {"\x1b_G"}, {27, '_', 'G'}, false, false, false, 0, 0},
    {"Alt+_ then G and Enter", {"\x1b_G\r"}, {27, '_', 'G', 13}, false, false, false, 0, 0},
    {"ESC [ ? typed", {"\x1b[?"}, {27, '[', '?'}, false, false, false, 0, 0},
    {"ESC [ ? typed, then Enter", {"\x1b[?\r"}, {X, 13}, false, false, false, 0, 0},
    {"ESC [ ? typed amid the answers", {DA_PLAIN + "\x1b[?" + "x"}, {X}, true, false, false, 0, 0},
    {"an Esc typed alone at the end", {DA_PLAIN + "\x1b"}, {27}, true, false, false, 0, 0},
    {"a cut off cursor key at the end", {DA_PLAIN + "\x1b["}, {27, '['}, true, false, false, 0, 0},
    {"a character of the C1 row typed", {"\xc2\xa9"}, {0xc2, 0xa9}, false, false, false, 0, 0},
};

// Feeds `parts` in turn, each in reads of `read_size` bytes at most (as
// much as the pending bytes have room for), taking keys after each read
// with more to come (any gap while answers are awaited); then the burst
// ends. Returns the keystrokes.
std::vector<int> keys_from(const std::vector<std::string>& parts, std::size_t read_size)
{
    key_bytes pending{};
    std::vector<int> keys;
    auto take = [&](bool complete) {
        for (int key; (key = take_decoded_key(pending, complete)) >= 0;)
            keys.push_back(key);
    };
    for (const std::string& part : parts) {
        for (std::size_t at = 0; at < part.size();) {
            std::size_t room = static_cast<std::size_t>(KEY_BYTES_MAX - pending.length);
            std::size_t n = std::min({read_size, room, part.size() - at});
            part.copy(reinterpret_cast<char*>(pending.bytes + pending.length), n, at);
            pending.length += static_cast<int>(n);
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

// While answers are awaited, a lone Esc and an answer begun wait for what
// follows; once they are in, the Esc is a key again at once.
TEST(terminal_answers, are_awaited_from_the_question_to_the_attributes)
{
    forget_terminal_answers();
    EXPECT_FALSE(answers_awaited());
    ask_terminal(true);
    EXPECT_TRUE(answers_awaited());
    key_bytes pending{};
    const std::string kitty = KITTY_OK;
    kitty.copy(reinterpret_cast<char*>(pending.bytes), kitty.size());
    pending.length = static_cast<int>(kitty.size());
    EXPECT_EQ(take_decoded_key(pending, false), -1);
    EXPECT_TRUE(answers_awaited()) << "the kitty reply is not the last answer";
    const std::string attributes = DA_PLAIN;
    attributes.copy(reinterpret_cast<char*>(pending.bytes), attributes.size());
    pending.length = static_cast<int>(attributes.size());
    EXPECT_EQ(take_decoded_key(pending, false), -1);
    EXPECT_FALSE(answers_awaited());
    EXPECT_TRUE(terminal_said().kitty);
    forget_terminal_answers();
}

}  // namespace
