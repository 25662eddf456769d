// Fuzzes the one reader of the terminal against a model of it: keys as a
// person types them (ASCII, characters of many scripts in UTF-8 or bytes of
// an 8-bit set, control keys, Alt keys, cursor and function keys, pastes)
// and the answers of a terminal to the questions asked, in the order asked,
// interleaved at random and split at random with random gaps, read through
// the program's own waits on the scripted clock, must give exactly the keys
// typed. The model is each key's keystrokes as a PC gives them; it keeps to
// what a person does: after a key that begins a sequence (Esc, Alt+[, Alt+O,
// Alt+_) the next comes later than a sequence's bytes lie apart, and does
// not go on with an answer's prefix.
// Not the reader's bounds on any bytes at all (fuzz_keyboard.cpp).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "terminal/config.h"
#include "terminal/keyboard.h"
#include "terminal/scripted.h"
#include "terminal/terminal_answers.h"
#include "terminal/terminal_input.h"

namespace {

constexpr int X = EXTENDED_KEY;

// Characters people type, in UTF-8: Latin-1, Latin Extended-A, Cyrillic,
// Greek, Hebrew, Arabic, Devanagari, CJK, Hangul, emoji, a combining mark,
// box drawing; many of them hold bytes 0x80-0x9F.
const char* const CHARACTERS[] = {
    "\xc3\xa9", "\xc3\x9f", "\xc2\xa9", "\xc5\x90", "\xc5\x91", "\xc5\x82", "\xd0\x90", "\xd0\x9f", "\xd1\x8f",
    "\xce\x90", "\xce\x9b", "\xcf\x89", "\xd7\x90", "\xd7\x9b", "\xd8\x9b", "\xd9\x85", "\xe0\xa4\x9b",
    "\xe0\xa4\x95", "\xe6\x97\xa5", "\xe4\xb8\x9f", "\xea\xb0\x80", "\xed\x9f\x9f", "\xf0\x9f\x98\x80",
    "\xf0\x9f\x90\x9b", "\xcc\x81", "\xe2\x94\x80", "\xe2\x80\x9b", "\xe2\x82\xac",
};

const struct {
    const char* bytes;
    int key;
} SEQUENCE_KEYS[] = {
    {"\x1b[A", X + SCAN_UP},        {"\x1b[D", X + SCAN_LEFT},      {"\x1bOP", X + SCAN_F1},
    {"\x1b[15~", X + SCAN_F1 + 4},  {"\x1b[3~", X + SCAN_DELETE},   {"\x1b[1;5C", X + SCAN_RIGHT},
    {"\x1b[24~", X + SCAN_F12},     {"\x1b[[A", X + SCAN_F1},       {"\x1b[H", X + SCAN_HOME},
};

// The scan code a PC gives for Alt plus the key that types `c` (US layout).
int alt_scan(char c)
{
    const char* const rows[][2] = {{"1234567890-=", "!@#$%^&*()_+"}, {"qwertyuiop[]", "QWERTYUIOP{}"},
                                   {"asdfghjkl;'`", "ASDFGHJKL:\"~"}, {"\\zxcvbnm,./", "|ZXCVBNM<>?"}};
    const int first[] = {120, 0x10, 0x1e, 0x2b};
    if (c == ' ')
        return 0x39;
    for (int r = 0; r < 4; ++r)
        for (int i = 0; rows[r][0][i] != '\0'; ++i)
            if (rows[r][0][i] == c || rows[r][1][i] == c)
                return first[r] + i;
    return 0;
}

struct typed_key {
    std::string bytes;
    std::vector<int> keys;
    std::string not_next;  // first bytes the next key may not have: they would go on with this one
};

typed_key printable_key(FuzzedDataProvider& in)
{
    const char c = static_cast<char>(in.ConsumeIntegralInRange<int>(0x20, 0x7e));
    return {std::string(1, c), {static_cast<unsigned char>(c)}, ""};
}

typed_key generated_key(FuzzedDataProvider& in, bool utf8)
{
    switch (in.ConsumeIntegralInRange(0, 9)) {
    case 0: case 1: case 2:
        return printable_key(in);
    case 3: {  // a character beyond ASCII
        std::string bytes = utf8 ? CHARACTERS[in.ConsumeIntegralInRange<std::size_t>(0, std::size(CHARACTERS) - 1)]
                                 : std::string(1, static_cast<char>(in.ConsumeIntegralInRange<int>(0xa0, 0xff)));
        std::vector<int> keys;
        for (char b : bytes)
            keys.push_back(static_cast<unsigned char>(b));
        return {bytes, keys, ""};
    }
    case 4: {  // a control key
        const int c = in.ConsumeIntegralInRange(0, 32);
        if (c == 0)
            return {std::string(1, '\0'), {X + SCAN_CTRL_AT}, ""};
        if (c == 27 || c == 32)
            return {"\x7f", {8}, ""};
        return {std::string(1, static_cast<char>(c)), {c == '\n' ? 13 : c}, ""};
    }
    case 5: {  // Alt with a printable key
        const char c = static_cast<char>(in.ConsumeIntegralInRange<int>(0x20, 0x7e));
        const std::string not_next = c == '[' ? "?" : c == '_' ? "G" : c == 'O' ? "" : "";
        return {std::string("\x1b") + c, {X + alt_scan(c)}, not_next};
    }
    case 6:  // Esc alone
        return {"\x1b", {27}, "[_"};
    case 7: {
        const auto& k = SEQUENCE_KEYS[in.ConsumeIntegralInRange<std::size_t>(0, std::size(SEQUENCE_KEYS) - 1)];
        return {k.bytes, {k.key}, ""};
    }
    default: {  // a paste of printable text, in one write
        typed_key paste = printable_key(in);
        for (int n = in.ConsumeIntegralInRange(0, 30); n > 0; --n) {
            const typed_key more = printable_key(in);
            paste.bytes += more.bytes;
            paste.keys.push_back(more.keys[0]);
        }
        return paste;
    }
    }
}

// An answer's introducer in one of its forms.
std::string introducer(FuzzedDataProvider& in, bool utf8, char kind)
{
    const char eight = kind == '[' ? '\x9b' : kind == '_' ? '\x9f' : '\x9c';
    switch (in.ConsumeIntegralInRange(0, utf8 ? 2 : 1)) {
    case 0: return std::string("\x1b") + kind;
    case 1: return std::string(1, eight);
    default: return std::string("\xc2") + eight;
    }
}

// The answers of the terminal played, in the order asked.
std::vector<std::string> terminal_answers_to(FuzzedDataProvider& in, bool utf8, bool size_asked)
{
    std::vector<std::string> answers;
    const int terminal = in.ConsumeIntegralInRange(0, 3);  // 0: answers nothing
    if (terminal == 0)
        return answers;
    if (terminal >= 2) {
        const char* bodies[] = {"OK", "ENOTSUPPORTED:no", "EINVAL:bad"};
        answers.push_back(introducer(in, utf8, '_') + "Gi=31;" + bodies[in.ConsumeIntegralInRange(0, 2)] +
                          introducer(in, utf8, '\\'));
    }
    if (terminal == 3 && size_asked)
        answers.push_back(introducer(in, utf8, '[') + (in.ConsumeBool() ? "?2;0;640;384S" : "?2;3;0S"));
    const char* attributes[] = {"?62;22c", "?63;1;2;4;6;9;15;16;22;28c", "?6c", "?65;1;4;6;9;15;22;28;29c"};
    answers.push_back(introducer(in, utf8, '[') + attributes[in.ConsumeIntegralInRange(0, 3)]);
    return answers;
}

// Gaps between the parts of an answer, and between keys: none, within a
// sequence's wait, past it, and long (a slow link, a slow person).
long gap_ms(FuzzedDataProvider& in, bool at_least_the_wait)
{
    const long gaps[] = {0, 5, 20, ESCAPE_WAIT_MS + 5, 100, 700, 3000, 11000};
    long gap = gaps[in.ConsumeIntegralInRange<std::size_t>(0, std::size(gaps) - 1)];
    return at_least_the_wait && gap <= ESCAPE_WAIT_MS ? ESCAPE_WAIT_MS + 5 : gap;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const bool utf8 = in.ConsumeBool();
    const bool size_known = in.ConsumeBool();
    script_reset();
    script_utf8(utf8);
    ask_terminal(size_known);
    const std::vector<std::string> answers = terminal_answers_to(in, utf8, !size_known);

    std::vector<int> expected;
    std::size_t answered = 0;
    long at = in.ConsumeIntegralInRange(0, 2000);
    typed_key last{"", {}, ""};
    bool last_begins_a_sequence = false;
    for (int keys = in.ConsumeIntegralInRange(0, 40); keys >= 0; --keys) {
        while (answered < answers.size() && in.ConsumeBool()) {
            const std::string& answer = answers[answered++];
            std::size_t from = 0;
            at += gap_ms(in, false);
            for (int cuts = in.ConsumeIntegralInRange(0, 3); cuts > 0 && from + 1 < answer.size(); --cuts) {
                const std::size_t cut = in.ConsumeIntegralInRange<std::size_t>(from + 1, answer.size() - 1);
                script_type_at(at, answer.substr(from, cut - from));
                at += gap_ms(in, false);
                from = cut;
            }
            script_type_at(at, answer.substr(from));
        }
        typed_key key = keys == 0 ? typed_key{"\r", {13}, ""} : generated_key(in, utf8);
        if (!last.not_next.empty() && last.not_next.find(key.bytes[0]) != std::string::npos)
            key = {"x", {'x'}, ""};
        at += gap_ms(in, last_begins_a_sequence || keys == 0);
        script_type_at(at, key.bytes);
        expected.insert(expected.end(), key.keys.begin(), key.keys.end());
        last_begins_a_sequence = key.bytes[0] == '\x1b' && key.keys.size() == 1 &&
                                 (key.keys[0] == 27 || key.keys[0] == X + alt_scan('[') ||
                                  key.keys[0] == X + alt_scan('O') || key.keys[0] == X + alt_scan('_'));
        last = key;
    }

    std::vector<int> got;
    try {
        for (;;)
            got.push_back(read_key(-1));
    } catch (const script_exhausted&) {
    }
    if (got != expected)
        abort();
    return 0;
}
