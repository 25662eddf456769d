// The terminal's answers told from keys by the one reader of the terminal:
// only the answers to the questions asked, each known by its whole prefix,
// whole or in parts however far apart, in their 8-bit forms; the device
// attributes closing the questions before them; what a person types that
// only looks like one (Alt keys, characters whose UTF-8 bytes hold C1
// values); the reports a terminal sends unasked. Then, on the scripted
// clock, the keys read through the reader's own waits, and the login
// dialogue with answers split at every byte.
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
const std::string WAIT = "";  // in a case's parts: no byte comes within the wait for a sequence's rest

// A device attributes answer of `length` bytes listing sixel (4).
std::string long_attributes(std::size_t length) { return "\x1b[?64;" + std::string(length - 8, '0') + "4c"; }

// A graphics size answer of `length` bytes, 640x480.
std::string long_graphics_size(std::size_t length)
{
    return "\x1b[?2;0;" + std::string(length - 15, '0') + "640;480S";
}

// The keys that `bytes` typed one by one give (printable, ESC, high bytes).
std::vector<int> bytes_as_keys(const std::string& bytes)
{
    std::vector<int> keys;
    for (char c : bytes)
        keys.push_back(static_cast<unsigned char>(c));
    return keys;
}

std::vector<int> operator+(std::vector<int> a, const std::vector<int>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct answer_case {
    const char* what;
    std::vector<std::string> parts;  // as they come
    std::vector<int> keys;           // the keystrokes left over, in order
    bool attributes, sixel, kitty;
    int width, height;
    bool asked = true;  // the questions are out: kitty, graphics size, device attributes
    bool utf8 = false;  // a UTF-8 locale
};

const answer_case answer_cases[] = {
    {"sixel", {DA_SIXEL}, {}, true, true, false, 0, 0},
    {"kitty, then attributes", {KITTY_OK + DA_PLAIN}, {}, true, false, true, 0, 0},
    {"kitty refused", {"\x1b_Gi=31;ENOTSUPPORTED:no\x1b\\" + DA_PLAIN}, {}, true, false, false, 0, 0},
    {"the class 4 is no attribute", {"\x1b[?4;6c"}, {}, true, false, false, 0, 0},
    {"graphics size", {"\x1b[?2;0;480;312S" + DA_SIXEL}, {}, true, true, false, 480, 312},
    {"graphics size refused", {"\x1b[?2;3;0S" + DA_SIXEL}, {}, true, true, false, 0, 0},
    {"keys around the answers", {"a\x1b[A" + KITTY_OK + "b" + DA_SIXEL + "\x1b[15~c"}, {'a', X + SCAN_UP, 'b', X + SCAN_F1 + 4, 'c'}, true,
     true, true, 0, 0},
    // The attributes close the questions before them: their prefixes are keys again.
    {"kitty after the attributes is keys", {DA_PLAIN + KITTY_OK},
     std::vector<int>{X + 130} + bytes_as_keys("Gi=31;OK") + std::vector<int>{X + 0x2b}, true, false, false, 0, 0},
    {"graphics size after the attributes is no key", {DA_PLAIN + "\x1b[?2;0;480;312Sd"}, {'d'}, true, false, false, 0, 0},
    // Asked nothing, the answers are reports nobody asked for: no keys, nothing noted.
    {"attributes unasked", {DA_SIXEL + "d"}, {'d'}, false, false, false, 0, 0, false},
    {"kitty unasked is keys", {"\x1b_Gi"}, {X + 130, 'G', 'i'}, false, false, false, 0, 0, false},
    // Cut by a wait, even inside the introducer: the rest comes later and is no key.
    {"attributes cut before 2c", {"\x1b[?62;1;4;2", WAIT, "2c"}, {}, true, true, false, 0, 0},
    {"graphics size cut before 480S", {"\x1b[?2;0;640;", WAIT, "480S" + DA_PLAIN}, {}, true, false, false, 640, 480},
    {"kitty cut before its terminator's last byte", {"\x1b_Gi=31;OK\x1b", WAIT, "\\" + DA_PLAIN}, {}, true, false,
     true, 0, 0},
    {"kitty cut after its introducer", {"\x1b_", WAIT, "Gi=31;OK\x1b\\", DA_PLAIN}, {}, true, false, true, 0, 0},
    {"attributes cut after ESC", {"\x1b", WAIT, "[?62;4c", "d"}, {'d'}, true, true, false, 0, 0},
    {"attributes cut after ESC [", {"\x1b[", WAIT, "?62;4c", "d"}, {'d'}, true, true, false, 0, 0},
    {"8-bit attributes in UTF-8 cut after C2", {"\xc2", WAIT, "\x9b?62;4c", "d"}, {'d'}, true, true, false, 0, 0,
     true, true},
    // Longer than a key's sequence, up to the bound; past it no answer:
    // what goes on is handed back as keys.
    {"attributes of 61 bytes", {long_attributes(61) + "x"}, {'x'}, true, true, false, 0, 0},
    {"attributes as long as the bound", {long_attributes(ANSWER_BYTES_MAX) + "x"}, {'x'}, true, true, false, 0, 0},
    {"graphics size as long as the bound", {long_graphics_size(ANSWER_BYTES_MAX) + "x"}, {'x'}, false, false, false,
     640, 480},
    {"attributes past the bound", {long_attributes(ANSWER_BYTES_MAX + 1) + "x"},
     std::vector<int>{27} + bytes_as_keys(long_attributes(ANSWER_BYTES_MAX + 1).substr(1) + "x"), false, false, false,
     0, 0},
    {"kitty reply past the bound", {"\x1b_Gi=31;" + std::string(1000, 'E') + "\x1b\\x"},
     std::vector<int>{X + 130} + bytes_as_keys("Gi=31;" + std::string(1000, 'E')) + std::vector<int>{X + 0x2b, 'x'},
     false, false, false, 0, 0},
    // The 8-bit forms, as bytes and UTF-8 encoded.
    {"8-bit attributes", {"\x9b?62;4c" "d"}, {'d'}, true, true, false, 0, 0},
    {"8-bit attributes in a UTF-8 locale", {"\x9b?62;4c" "d"}, {'d'}, true, true, false, 0, 0, true, true},
    {"8-bit attributes in UTF-8", {"\xc2\x9b?62;4c" "d"}, {'d'}, true, true, false, 0, 0, true, true},
    {"8-bit kitty reply", {"\x9fGi=31;OK\x9c" + DA_PLAIN}, {}, true, false, true, 0, 0},
    {"8-bit kitty reply in UTF-8", {"\xc2\x9fGi=31;OK\xc2\x9c" + DA_PLAIN}, {}, true, false, true, 0, 0, true, true},
    {"8-bit graphics size in UTF-8", {"\xc2\x9b?2;0;640;480S"}, {}, false, false, false, 640, 480, true, true},
    // A byte inside a UTF-8 character is never a C1 control.
    {"Cyrillic A and more", {"\xd0\x90secre\r"}, bytes_as_keys("\xd0\x90secre") + std::vector<int>{13}, false, false,
     false, 0, 0, true, true},
    {"Cyrillic A, its bytes apart", {"\xd0", WAIT, "\x90?62;4c"}, bytes_as_keys("\xd0\x90?62;4c"), false, false, false,
     0, 0, true, true},
    {"a character ending in 9B, then what an answer holds", {"\xe2\x80\x9b?62;4c"}, bytes_as_keys("\xe2\x80\x9b?62;4c"),
     false, false, false, 0, 0, true, true},
    {"an emoji's 9F, then G", {"\xf0\x9f\x98\x80Gi=31;OK\x9c"}, bytes_as_keys("\xf0\x9f\x98\x80Gi=31;OK\x9c"), false,
     false, false, 0, 0, true, true},
    {"a character of the C1 row typed", {"\xc2\xa9"}, {0xc2, 0xa9}, false, false, false, 0, 0, true, true},
    // An answer ends where a byte cannot go on with it: a report nobody asked
    // for is read to its final byte; a control byte cuts it off, and the
    // report begun is no key; a kitty reply garbled is dropped up to it.
    {"a letter typed amid an answer", {"\x1b[?63;4x;1c" + DA_PLAIN}, {';', '1', 'c'}, true, false, false, 0, 0},
    {"NUL typed amid an answer", {std::string("\x1b[?62;\0004c", 9) + "d"}, {X + SCAN_CTRL_AT, '4', 'c', 'd'},
     false, false, false, 0, 0},
    {"^C typed amid an answer", {"\x1b[?62;\x03" "4c" "d"}, {3, '4', 'c', 'd'}, false, false, false, 0, 0},
    {"^C typed amid a kitty reply", {std::string("\x1b_Gi=31;\x03OK\x1b\\", 13) + "d"},
     std::vector<int>{3} + bytes_as_keys("OK") + std::vector<int>{X + 0x2b, 'd'}, false, false, false,
     0, 0},
    {"kitty broken off by the attributes", {"\x1b_Gi=31;OK" + DA_PLAIN}, {}, true, false, false, 0, 0},
    {"attributes broken off by the next answer", {"\x1b[?63;4" + DA_PLAIN}, {}, true, false, false, 0, 0},
    {"^X typed amid an answer", {"\x1b[?63;4\x18" "d"}, {0x18, 'd'}, false, false, false, 0, 0},
    // What a person types is a key where it cannot begin an open question's
    // answer; what begins one waits for its rest, and is the keys typed when
    // what follows it later cannot go on with it.
    {"Alt+_ alone, nothing asked", {"\x1b_", WAIT}, {X + 130}, false, false, false, 0, 0, false},
    {"Alt+_ alone, kitty asked", {"\x1b_", WAIT}, {}, false, false, false, 0, 0},
    {"Alt+_, then x later", {"\x1b_", WAIT, "x"}, {X + 130, 'x'}, false, false, false, 0, 0},
    {"Alt+_, G and Enter", {"\x1b_G\r"}, {X + 130, 'G', 13}, false, false, false, 0, 0},
    {"Alt+Shift+P, then a name", {"\x1bP", WAIT, "ann\r"}, {X + 0x19, 'a', 'n', 'n', 13}, false, false, false, 0, 0},
    {"Alt+Shift+P, then 300 letters", {"\x1bP" + std::string(300, 'a')},
     std::vector<int>{X + 0x19} + bytes_as_keys(std::string(300, 'a')), false, false, false, 0, 0},
    {"ESC [ ? waits for its rest", {"\x1b[?", WAIT}, {}, false, false, false, 0, 0},
    {"ESC [ ? then Enter", {"\x1b[?\r"}, {13}, false, false, false, 0, 0},
    {"ESC [ ? then a letter, later", {"\x1b[?", WAIT, "x"}, {'x'}, false, false, false, 0, 0},
    {"Alt+[ then a letter, later", {"\x1b[", WAIT, "x"}, {X + 0x1a, 'x'}, false, false, false, 0, 0},
    {"Esc, then a cursor key, later", {"\x1b", WAIT, "\x1b[A"}, {27, X + SCAN_UP}, false, false, false, 0, 0},
    {"an Esc typed alone at the end", {DA_PLAIN + "\x1b", WAIT}, {27}, true, false, false, 0, 0},
    {"a cut off cursor key at the end", {DA_PLAIN + "\x1b[", WAIT}, {X + 0x1a}, true, false, false, 0, 0},
};

// Feeds `parts` in turn, each in reads of `read_size` bytes at most,
// taking what is whole after each read, as bytes that come within the wait
// for the rest of a sequence; WAIT is a wait in vain, as is the end.
// Returns the keystrokes.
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
        if (part.empty())
            take(true);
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
    for (const std::size_t read_size : {std::size_t{KEY_BYTES_MAX}, std::size_t{1}}) {
        const std::string label = read_size == 1 ? "byte by byte" : "as it came";
        script_reset();
        script_utf8(c.utf8);
        if (c.asked)
            ask_terminal(false);
        EXPECT_EQ(keys_from(c.parts, read_size), c.keys) << label;
        const terminal_answers& said = terminal_said();
        EXPECT_EQ(said.attributes, c.attributes) << label;
        EXPECT_EQ(said.sixel, c.sixel) << label;
        EXPECT_EQ(said.kitty, c.kitty) << label;
        EXPECT_EQ(said.graphics_width, c.width) << label;
        EXPECT_EQ(said.graphics_height, c.height) << label;
    }
    script_reset();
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
    script_reset();
    EXPECT_FALSE(answers_awaited());
    ask_terminal(false);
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
    EXPECT_FALSE(questions_open().kitty);
    EXPECT_FALSE(questions_open().graphics_size);
    read_all(DA_PLAIN);
    EXPECT_FALSE(terminal_caught_up()) << "one of the two asked came";
    EXPECT_EQ(questions_open().attributes, 1);
    read_all(DA_SIXEL);
    EXPECT_TRUE(terminal_caught_up());
    EXPECT_FALSE(answers_awaited());
    EXPECT_TRUE(terminal_said().kitty);
    EXPECT_EQ(terminal_said().graphics_width, 640);
    script_reset();
}

// The device attributes close the questions before them: a terminal that
// answered neither the kitty query nor the graphics size never will.
TEST(terminal_answers, the_attributes_close_the_questions_before_them)
{
    script_reset();
    ask_terminal(false);
    EXPECT_TRUE(questions_open().kitty);
    EXPECT_TRUE(questions_open().graphics_size);
    read_all(DA_PLAIN);
    EXPECT_FALSE(questions_open().kitty);
    EXPECT_FALSE(questions_open().graphics_size);
    EXPECT_EQ(questions_open().attributes, 0);
    script_reset();
}

// Alt with every printable key, a key on its own: the ESC and the key are
// one keystroke (the scan code a PC gives), whether or not questions are
// open, and the key typed after it comes as typed.
TEST(terminal_answers, alt_with_every_printable_key_is_one_key)
{
    const struct {
        char key;
        int scan;
    } known[] = {{'x', 0x2d}, {'X', 0x2d}, {'P', 0x19}, {'_', 130}, {'-', 130}, {'[', 0x1a}, {'1', 120}, {' ', 0x39}};
    for (const bool asked : {false, true}) {
        for (int c = 0x20; c <= 0x7e; ++c) {
            script_reset();
            if (asked)
                ask_terminal(false);
            const std::string label = testing::PrintToString(std::string(1, static_cast<char>(c))) +
                                      (asked ? ", questions open" : "");
            const std::vector<int> keys = keys_from({"\x1b" + std::string(1, static_cast<char>(c)), WAIT, "a"}, KEY_BYTES_MAX);
            ASSERT_EQ(keys.size(), 2u) << label << ": " << testing::PrintToString(keys);
            EXPECT_GT(keys[0], X) << label;
            EXPECT_EQ(keys[1], 'a') << label;
            for (const auto& k : known) {
                if (k.key == c) {
                    EXPECT_EQ(keys[0], X + k.scan) << label;
                }
            }
        }
    }
    script_reset();
}

// The reports a terminal may send unasked: read whole, each is one key or
// none, and no byte of it is a character key.
const char* const UNASKED_REPORTS[] = {
    "\x1b[?1;2$y",     "\x1b[?2004;1$y",  "\x1b[1;2$y",      "\x1b[I",        "\x1b[O",
    "\x1b[8;24;80t",   "\x1b[4;384;640t", "\x1b[6;16;8t",    "\x1b[3;0;0t",   "\x1b[1t",
    "\x1b[2t",         "\x1b[5;7R",       "\x1b[12;1R",      "\x1b[?12;1;1R", "\x1b[0n",
    "\x1b[3n",         "\x1b[?997;1n",    "\x1b[?1u",        "\x1b[>0;388;0c", "\x1b[?64;4c",
    "\x1b[?2;0;640;480S", "\x1b[=1;2;3c", "\x1b[2;1;1;112;112;1;0x", "\x1b[200~",
};

TEST(terminal_answers, an_unasked_report_is_one_key_or_none)
{
    for (const bool asked : {false, true}) {
        for (const std::string report : UNASKED_REPORTS) {
            for (const std::size_t read_size : {std::size_t{KEY_BYTES_MAX}, std::size_t{1}}) {
                script_reset();
                if (asked)
                    ask_terminal(false);
                const std::string label = testing::PrintToString(report) + (asked ? ", questions open" : "") +
                                          (read_size == 1 ? ", byte by byte" : "");
                std::vector<int> keys = keys_from({report + "ann\r"}, read_size);
                const long extended = std::count_if(keys.begin(), keys.end(), [](int k) { return k >= X; });
                EXPECT_LE(extended, 1) << label;
                keys.erase(std::remove_if(keys.begin(), keys.end(), [](int k) { return k >= X; }), keys.end());
                EXPECT_EQ(keys, (std::vector<int>{'a', 'n', 'n', 13})) << label;
            }
        }
    }
    script_reset();
}

// ---- On the scripted clock, through the reader's own waits -------------------

// The keys read, waiting for ever for each, from `typed` bytes at their
// times, until the script ends.
std::vector<int> keys_read(const std::vector<std::pair<long, std::string>>& typed, bool asked, bool utf8 = true)
{
    script_reset();
    script_utf8(utf8);
    if (asked)
        ask_terminal(false);
    for (const auto& [at, bytes] : typed)
        script_type_at(at, bytes);
    std::vector<int> keys;
    try {
        for (;;)
            keys.push_back(read_key(-1));
    } catch (const script_exhausted&) {
    }
    return keys;
}

// A sequence begun does not wait for ever when the caller does: a lone ESC
// is the Esc key once ESCAPE_WAIT_MS passed without a byte, however long
// the next key takes, or if none comes.
TEST(terminal_reader, a_lone_esc_is_a_key_after_its_wait_when_the_caller_waits_for_ever)
{
    script_reset();
    script_type_at(100, "\x1b");
    script_type_at(60000, "a");
    EXPECT_EQ(read_key(-1), 27);
    EXPECT_EQ(script_clock_ms(), 100 + ESCAPE_WAIT_MS);
    EXPECT_EQ(read_key(-1), 'a');
    EXPECT_EQ(keys_read({{100, "\x1b"}}, false), std::vector<int>{27});
    script_reset();
}

// Every character whose UTF-8 bytes hold a value 0x80-0x9F: every two-byte
// one but the C1 controls themselves, and of the longer ones each lead byte
// with each such value in each place.
std::vector<std::string> c1_valued_characters()
{
    auto encode = [](unsigned cp) {
        std::string s;
        if (cp < 0x800) {
            s += static_cast<char>(0xc0 | cp >> 6);
        } else if (cp < 0x10000) {
            s += static_cast<char>(0xe0 | cp >> 12);
            s += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
        } else {
            s += static_cast<char>(0xf0 | cp >> 18);
            s += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
            s += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
        }
        s += static_cast<char>(0x80 | (cp & 0x3f));
        return s;
    };
    auto c1_valued = [](const std::string& s) {
        return std::any_of(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xe0) == 0x80; });
    };
    std::vector<std::string> all;
    for (unsigned cp = 0xa0; cp < 0x800; ++cp)
        if (c1_valued(encode(cp)))
            all.push_back(encode(cp));
    // Longer: each place of each lead byte's characters takes each value.
    for (unsigned lead_bits = 0; lead_bits < 16 + 5; ++lead_bits) {
        const int places = lead_bits < 16 ? 2 : 3;
        for (int place = 0; place < places; ++place) {
            for (unsigned value = 0; value < 0x20; ++value) {
                unsigned cp = lead_bits < 16 ? lead_bits << 12 | 0x20 << 6 | 0x20 : (lead_bits - 16) << 18 | 0x20 << 12 | 0x20 << 6 | 0x20;
                const int shift = 6 * (places - 1 - place);
                cp = (cp & ~(0x3fu << shift)) | value << shift;
                const bool valid = cp >= (lead_bits < 16 ? 0x800u : 0x10000u) && cp <= 0x10ffff &&
                                   (cp < 0xd800 || cp > 0xdfff);
                if (valid && c1_valued(encode(cp)))
                    all.push_back(encode(cp));
            }
        }
    }
    return all;
}

TEST(terminal_reader, every_character_with_c1_valued_bytes_is_its_bytes)
{
    const std::vector<std::string> characters = c1_valued_characters();
    ASSERT_GT(characters.size(), 1500u);
    std::string all;
    for (const std::string& c : characters)
        all += c;
    const std::vector<int> expected = bytes_as_keys(all);
    for (const bool asked : {false, true}) {
        const std::string label = asked ? "questions open" : "nothing asked";
        EXPECT_EQ(keys_read({{100, all}}, asked), expected) << label << ", in one write";
        std::vector<std::pair<long, std::string>> one_a_write, split;
        long at = 100;
        for (const std::string& c : characters) {
            one_a_write.push_back({at += 40, c});
            for (char byte : c)
                split.push_back({at += 100, std::string(1, byte)});
        }
        EXPECT_EQ(keys_read(one_a_write, asked), expected) << label << ", one character a write";
        EXPECT_EQ(keys_read(split, asked), expected) << label << ", a byte every 100 ms";
    }
    script_reset();
}

// Each question's answer, split at every byte, with gaps, early and late,
// amid characters typed: the keys come out exactly as typed.
struct split_answer {
    const char* what;
    std::string bytes;
    bool utf8_only;  // in a UTF-8 locale only
};

const split_answer split_answers[] = {
    {"attributes", "\x1b[?62;22c", false},
    {"attributes, 8-bit", "\x9b?62;22c", false},
    {"attributes, 8-bit in UTF-8", "\xc2\x9b?62;22c", true},
    {"graphics size", "\x1b[?2;0;640;384S", false},
    {"graphics size, 8-bit in UTF-8", "\xc2\x9b?2;0;640;384S", true},
    {"kitty reply", KITTY_OK, false},
    {"kitty reply, 8-bit", "\x9fGi=31;OK\x9c", false},
    {"kitty reply, 8-bit in UTF-8", "\xc2\x9fGi=31;OK\xc2\x9c", true},
};

constexpr long GAPS_MS[] = {10, 100, 700, 5000};
constexpr long MOMENTS_MS[] = {0, 11000};  // at the start, and long after the questions

TEST(terminal_reader, answers_split_at_every_byte_amid_typing_leave_the_keys_typed)
{
    // Cyrillic А, Hebrew א, Hungarian Ő, Greek ΐ, a CJK character, an emoji,
    // a combining mark, box drawing, Devanagari, Arabic, and ASCII.
    const std::vector<std::string> before = {"\xd0\x90", "\xd7\x90", "\xc5\x90", "\xce\x90", "s", "\xe6\x97\xa5"};
    const std::vector<std::string> after = {"\xf0\x9f\x98\x80", "\xcc\x81", "\xe2\x94\x80", "\xe0\xa4\x9b",
                                            "\xd8\x9b", "e", "\r"};
    std::string typed;
    for (const auto& c : before)
        typed += c;
    for (const auto& c : after)
        typed += c;
    const std::vector<int> expected = bytes_as_keys(typed.substr(0, typed.size() - 1)) + std::vector<int>{13};
    for (const bool utf8 : {true, false}) {
        for (const split_answer& answer : split_answers) {
            if (answer.utf8_only && !utf8)
                continue;
            for (const long moment : MOMENTS_MS) {
                for (std::size_t cut = 1; cut < answer.bytes.size(); ++cut) {
                    for (const long gap : GAPS_MS) {
                        std::vector<std::pair<long, std::string>> events;
                        long at = moment;
                        for (const auto& c : before)
                            events.push_back({at += 40, c});
                        events.push_back({at += 40, answer.bytes.substr(0, cut)});
                        events.push_back({at += gap, answer.bytes.substr(cut)});
                        for (const auto& c : after)
                            events.push_back({at += 40, c});
                        // In an 8-bit locale the characters are bytes of some 8-bit set: the same keys.
                        EXPECT_EQ(keys_read(events, true, utf8), expected)
                            << answer.what << " cut after " << cut << " bytes, " << gap << " ms, at " << moment
                            << " ms" << (utf8 ? "" : ", 8-bit locale");
                    }
                }
            }
        }
    }
    script_reset();
}

// ---- The login dialogue --------------------------------------------------------

const std::string QUESTIONS = std::string(KITTY_QUESTION) + GRAPHICS_SIZE_QUESTION + ATTRIBUTES_QUESTION;
const std::string LOGIN_PROMPT = "\nKorvane Login V1.0\n\nlogin: ";

// Runs login with its questions out at 0 (unless `asked` is false) and
// `parts` typed at their times, then, unless `name_typed` says the parts
// hold it, the name "ann" a second after the last. True when login read the
// name "ann" and waits for its password, the first attempt's.
testing::AssertionResult name_read_alone(const std::vector<std::pair<long, std::string>>& parts,
                                         bool name_typed = false, bool asked = true, bool utf8 = false)
{
    test_drive drive{{make_record("ann", "annpass", "")}};
    start_dialogue();
    script_utf8(utf8);
    if (asked)
        ask_terminal(false);
    for (const auto& [at, bytes] : parts)
        script_type_at(at, bytes);
    if (!name_typed)
        script_type_at(parts.back().first + 1000, "ann\r");
    try {
        run_login(false);
        return testing::AssertionFailure() << "admitted";
    } catch (const script_exhausted&) {
    }
    if (script_output() != (asked ? QUESTIONS : "") + LOGIN_PROMPT + "ann\n" || script_errors() != "Password: ")
        return testing::AssertionFailure() << testing::PrintToString(script_screen());
    return testing::AssertionSuccess();
}

// Split at every byte, inside the introducer too, each part coming `gap`
// after the one before, a second after the questions and long after
// (11 s): nothing reaches the name, and no attempt is counted.
TEST(terminal_answers, split_at_any_byte_reach_no_name)
{
    for (const long moment : {1000L, 11000L}) {
        for (const split_answer& answer : split_answers) {
            for (std::size_t cut = 1; cut < answer.bytes.size(); ++cut) {
                for (const long gap : GAPS_MS) {
                    EXPECT_TRUE(name_read_alone({{moment, answer.bytes.substr(0, cut)},
                                                 {moment + gap, answer.bytes.substr(cut)}},
                                                false, true, answer.utf8_only))
                        << answer.what << " cut after " << cut << " bytes, " << gap << " ms, at " << moment;
                }
            }
        }
    }
}

// What a person types that begins like an answer gives way to the first key
// that cannot go on with it: that key reaches the name.
TEST(terminal_answers, a_letter_after_an_introducer_typed_reaches_the_name)
{
    for (const long moment : {1000L, 11000L}) {
        for (const long gap : GAPS_MS) {
            if (gap < ESCAPE_WAIT_MS)
                continue;  // typed within a sequence's wait: one sequence
            EXPECT_TRUE(name_read_alone({{moment, "\x1b[?"}, {moment + gap, "ann\r"}}, true))
                << moment << " ms, " << gap << " ms";
        }
    }
}

// Alt with every printable key, and every report a terminal may send
// unasked, whole or a byte at a time: no byte of either reaches the name.
TEST(terminal_answers, alt_keys_and_unasked_reports_leave_the_name_alone)
{
    std::vector<std::string> typed(std::begin(UNASKED_REPORTS), std::end(UNASKED_REPORTS));
    for (int c = 0x20; c <= 0x7e; ++c)
        typed.push_back("\x1b" + std::string(1, static_cast<char>(c)));
    for (const bool asked : {false, true}) {
        for (const std::string& bytes : typed) {
            EXPECT_TRUE(name_read_alone({{1000, bytes}}, false, asked)) << testing::PrintToString(bytes) << asked;
            std::vector<std::pair<long, std::string>> apart;
            for (std::size_t i = 0; i < bytes.size(); ++i)
                apart.push_back({1000 + 10 * static_cast<long>(i), bytes.substr(i, 1)});
            EXPECT_TRUE(name_read_alone(apart, false, asked)) << testing::PrintToString(bytes) << asked << ", apart";
        }
    }
}

}  // namespace
