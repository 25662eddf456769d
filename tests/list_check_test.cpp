// The list checker: its findings on a table of lists, each checked against
// the store's own loader and saver, and its judgements of fields.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "dialogue_fixture.h"
#include "platform/messages.h"
#include "store/list_format.h"
#include "store/list_read.h"
#include "store/scramble.h"
#include "store/user_table.h"
#include "test_drive.h"
#include "userlist/config.h"
#include "userlist/list_check.h"
#include "userlist/record_check.h"
#include "userlist_lines.h"

namespace {

using namespace userlist_lines;

// The text the catch-all finding carries: a change of the list that no
// other finding explains. It must never be needed.
const char* const UNEXPLAINED = "writes this line differently";

// Runs the checker over `bytes` into one static result reused by every call, and returns a copy of
// it, so each caller's copy stays as it was after later calls.
list_check check_of(const std::string& bytes)
{
    static list_check result;
    check_list_bytes(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), result);
    return result;
}

std::string findings_text(const list_check& result)
{
    std::string text;
    for (int i = 0; i < result.count; ++i)
        text += std::to_string(result.findings[i].line) + ": " + result.findings[i].text + "\n";
    return text;
}

// A list that the next save changes (to `saved`) has a finding that says
// why: the catch-all is never needed.
void expect_every_change_explained(const std::string& bytes, const std::string& saved, const list_check& result)
{
    // Only a list the save rewrites must have a finding; a list it leaves byte for byte may still
    // carry findings.
    if (saved != bytes) {
        EXPECT_GT(result.count, 0) << "the next save changes the list, and nothing says so";
    }
    // The joined text is searched, so the catch-all fails the test whichever line it sits on.
    EXPECT_EQ(findings_text(result).find(UNEXPLAINED), std::string::npos) << findings_text(result);
}

// The checker's table is what the loader reads from the file, and every
// change of the next save is explained.
void expect_agreement_with_the_store(const std::string& bytes, const list_check& result, const std::string& folder)
{
    std::string path = folder + "/list";
    write_file(path, bytes);
    // The table is read back by the store's own loader from a real file, so the checker is judged
    // against the loader and not against its own reading.
    user_table loaded = load_user_list_from(path.c_str());
    // Asserted, so a count mismatch stops here before the loop indexes records the loaded table
    // does not have.
    ASSERT_EQ(result.table.count, loaded.count) << findings_text(result);
    for (int i = 0; i < loaded.count; ++i) {
        EXPECT_STREQ(result.table.records[i].name, loaded.records[i].name) << "record " << i;
        EXPECT_STREQ(result.table.records[i].password, loaded.records[i].password) << "record " << i;
        EXPECT_STREQ(result.table.records[i].last_login, loaded.records[i].last_login) << "record " << i;
    }
    std::string saved = folder + "/saved";
    // The loaded table is saved with no record updated (NO_UPDATE), and that file's bytes are
    // taken as what the next save writes.
    ASSERT_TRUE(save_locked(loaded, NO_UPDATE, saved));
    expect_every_change_explained(bytes, read_file(saved), result);
}

// ---- The checker, on a table of lists ------------------------------------------------

struct check_case {
    // Shown for the case by PrintTo and turned into the test's name at instantiation.
    const char* what;
    std::string file;
    std::vector<std::pair<int, std::string>> expected;  // line, part of a finding there; none: clean
};

const check_case check_cases[] = {
    {"clean list", ANN + BOB, {}},
    {"clean list with a name of 9 characters and bytes above 127",
     "abcdefghi;" + stored_form("abcdefghi", "x") + ";" + TIME + "\r\n\xe9ric;" + stored_form("\xe9ric", "y") + ";\r\n",
     {}},
    {"bare line feeds", "ann;" + ANN_FORM + ";" + TIME + "\nbob;" + BOB_FORM + ";\n",
     {{1, "bare line feed"}, {2, "bare line feed"}}},
    {"no line break at the end", ANN + "bob;" + BOB_FORM + ";", {{2, "no line break at the end"}}},
    {"carriage return inside a line", "a\rnn;" + ANN_FORM + ";" + TIME + "\r\n" + BOB,
     {{1, "carriage return that ends no line"}}},
    {"two carriage returns before a line feed", ANN + "bob;" + BOB_FORM + ";\r\r\n",
     {{2, "carriage return that ends no line"}}},
    {"end-of-file mark after the last line", ANN + BOB + "\x1a", {{3, "end-of-file mark"}}},
    {"end-of-file mark inside a line", ANN + "bob;" + BOB_FORM + "\x1a;\r\n" + ANN,
     {{2, "end-of-file mark"}, {2, "bytes after it"}, {2, "ends inside the stored form"}}},
    {"blank line between two lines", ANN + "\r\n" + BOB, {{2, "blank line"}}},
    {"blank line at the end", ANN + BOB + "\r\n", {{3, "blank line at the end"}}},
    {"name holding ';'", "a;n;" + ANN_FORM + ";" + TIME + "\r\n" + BOB,
     {{1, "holds 3 ';'"}, {1, "record 1's stored form is not one the scrambler makes"}}},
    {"overlong name", "abcdefghijk;" + ANN_FORM + ";" + TIME + "\r\n" + BOB,
     {{1, "name longer than 9 characters: the next load keeps \"abcdefghi\", drops \"j\""},
      {1, "last login longer than 29"}}},
    {"overlong stored form", "ann;" + ANN_FORM + "X;" + TIME + "\r\n", {{1, "stored form longer than 8"}}},
    {"overlong last login shifts the next line", "ann;" + ANN_FORM + ";" + TIME + " and later\r\n" + BOB,
     {{1, "last login longer than 29"}, {2, "no record begins on this line"}}},
    {"more than seven records", ANN + BOB + ANN + BOB + ANN + BOB + ANN + BOB + BOB,
     {{8, "follows the seventh record"}, {8, "to line 9"}}},
    {"line without separators", ANN + "bob\r\n" + BOB,
     {{2, "has 0 ';'"}, {3, "no record begins on this line"}}},
    {"line with one separator and a full stored form", "ann;" + ANN_FORM + "\r\n" + BOB,
     {{1, "has 1 ';'"}, {2, "no record begins on this line"}}},
    {"name of 9 characters without separators", "abcdefghi\r\n" + BOB,
     {{1, "has 0 ';'"}, {2, "no record begins on this line"}}},
    {"list cut short in a name", ANN + "bo", {{2, "ends inside the name"}}},
    {"list cut short in a stored form", ANN + "bob;" + BOB_FORM.substr(0, 3), {{2, "ends inside the stored form"}}},
    {"control character in a name", "a\x01n;" + ANN_FORM + ";\r\n", {{1, "control character (code 1)"}}},
    {"empty name", ";" + ANN_FORM + ";\r\n", {{1, "empty name"}}},
    {"only the separators", ";;\r\n", {{1, "empty name"}, {1, "stored form is not one the scrambler makes"}}},
    {"stored form too short", "ann;abc;" + TIME + "\r\n", {{1, "stored form is not one the scrambler makes"}}},
    {"stored form with a character the scrambler never makes", "ann;" + ANN_FORM.substr(0, 7) + " ;\r\n",
     {{1, "stored form is not one the scrambler makes"}}},
    {"last login not a time text", "ann;" + ANN_FORM + ";yesterday\r\n", {{1, "not a time text"}}},
    {"two records with one name", ANN + BOB + "ann;" + BOB_FORM + ";\r\n", {{3, "record 3 has the name of record 1"}}},
    {"empty file", "", {{0, "no records"}}},
    {"only an end-of-file mark", "\x1a", {{1, "end-of-file mark"}, {0, "no records"}}},
    {"only carriage returns", "\r\r", {{1, "carriage return that ends no line"}, {0, "no records"}}},
    {"a whole buffer of carriage returns in a name", "a" + std::string(LIST_BYTES_MAX - 1, '\r'),
     {{1, "carriage return that ends no line"}, {1, "ends inside the name"}}},
};

// Makes GoogleTest print a case by its `what` instead of by its bytes.
void PrintTo(const check_case& c, std::ostream* out) { *out << c.what; }

class list_checker : public testing::TestWithParam<check_case> {};

TEST_P(list_checker, reports_each_problem_and_agrees_with_the_store)
{
    const check_case& c = GetParam();
    list_check result = check_of(c.file);

    // Only a case with no expectations demands that there be no findings at all; a case with
    // expectations may produce more findings than it lists.
    if (c.expected.empty()) {
        EXPECT_EQ(result.count, 0) << findings_text(result);
    }
    // A finding matches when its line is equal and its text holds the part, found by strstr; the
    // order of the expectations does not matter.
    for (const auto& [line, part] : c.expected) {
        bool found = false;
        for (int i = 0; i < result.count; ++i)
            found |= result.findings[i].line == line && std::strstr(result.findings[i].text, part.c_str()) != nullptr;
        EXPECT_TRUE(found) << "no finding on line " << line << " with \"" << part << "\" in\n" << findings_text(result);
    }
    // Findings must come in nondecreasing line order, so in "only an end-of-file mark" the line-0
    // "no records" comes before the line-1 finding.
    for (int i = 1; i < result.count; ++i)
        EXPECT_LE(result.findings[i - 1].line, result.findings[i].line) << "findings out of line order";
    test_drive drive;
    expect_agreement_with_the_store(c.file, result, drive.folder);
}

// Every character that is not a letter or digit becomes '_', so "bare line feeds" names its test
// "bare_line_feeds"; the cast to unsigned char keeps isalnum defined for bytes above 127.
INSTANTIATE_TEST_SUITE_P(cases, list_checker, testing::ValuesIn(check_cases),
                         [](const testing::TestParamInfo<check_case>& param) {
                             std::string name;
                             for (char ch : std::string(param.param.what))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// Lists put together from whole records and odd pieces: no save may change
// one without a finding that says why.
TEST(list_checker_at_large, explains_every_change_of_generated_lists)
{
    // The pieces cover each line break, the end-of-file mark, a name longer than nine, a control
    // byte, a byte above 127, and 31 x's, which is longer than the 29 a last login holds.
    const std::string pieces[] = {";", "\r\n", "\n", "\r", "\x1a", "ann", "abcdefghijkl", ANN_FORM, TIME,
                                  "\x01", "\xe9", ";;", std::string(31, 'x')};
    // A fixed seed gives every run the same 1500 lists, so a failure repeats.
    std::mt19937 random(20260102);
    for (int round = 0; round < 1500; ++round) {
        std::string file;
        // Each list has 0 to 9 lines. Two in three of them are whole records, and the rest are 1
        // to 5 random pieces.
        int lines = static_cast<int>(random() % 10);
        for (int line = 0; line < lines; ++line) {
            if (random() % 3 != 0) {
                file += random() % 2 ? ANN : BOB;
                continue;
            }
            int count = 1 + static_cast<int>(random() % 5);
            for (int i = 0; i < count; ++i)
                file += pieces[random() % std::size(pieces)];
        }
        list_check result = check_of(file);
        SCOPED_TRACE(testing::PrintToString(file));
        char saved[LIST_TEXT_MAX];  // what the save writes, made by the save's own formatter
        // The save's formatter returns the length it wrote, or -1 when the text does not fit in
        // the room given; asserting on it catches a table whose text is larger than LIST_TEXT_MAX.
        int length = format_user_list(result.table, NO_UPDATE, saved, sizeof saved);
        ASSERT_GE(length, 0);
        expect_every_change_explained(file, std::string(saved, static_cast<std::size_t>(length)), result);
        // Stops at the first list that fails, EXPECT failures included, so one list is reported
        // and not every later one.
        if (testing::Test::HasFailure())
            return;
    }
}

// Every scrambled password must pass the checker's is_stored_form, which ties the checker's
// judgement of stored forms to the scrambler.
TEST(list_checker_at_large, every_scrambled_password_is_a_stored_form)
{
    std::mt19937 random(7);
    for (int round = 0; round < 2000; ++round) {
        // Zero-filled and one byte longer than the 8 bytes written, so the password always ends in
        // a terminator; its bytes run from 1 to 255 and are never 0, so the length stays as
        // chosen.
        char password[9] = {};
        char name[USER_NAME_MAX + 2] = {};
        int length = static_cast<int>(random() % 9);
        for (int i = 0; i < length; ++i)
            password[i] = static_cast<char>(1 + random() % 255);
        // Names run from empty up to USER_NAME_MAX bytes, within a buffer two bytes longer than
        // that.
        int name_length = static_cast<int>(random() % (USER_NAME_MAX + 1));
        for (int i = 0; i < name_length; ++i)
            name[i] = static_cast<char>(1 + random() % 255);
        scramble_password(password, name);
        ASSERT_TRUE(is_stored_form(password)) << testing::PrintToString(std::string(password));
    }
}

TEST(list_checker_at_large, every_time_text_is_a_time_text)
{
    use_utc();
    // Each step is 86400*37+3671 = 3,200,471 seconds, which is 37 days, 1 hour, 1 minute and 11
    // seconds, so the weekday, month, hour, minute and second all vary over about 1282 steps.
    for (std::time_t t = 0; t < 4102444800; t += 86400 * 37 + 3671) {  // 1970 to 2100
        time_text_buffer text;
        time_text(t, text);
        text[TIME_TEXT_LENGTH - 1] = '\0';  // as read from the list: without its line feed
        ASSERT_TRUE(is_time_text(text)) << text;
    }
    // The texts turned away are an empty text, a three-digit year, a trailing line feed, an
    // unknown month, an unknown weekday, '-' between the time's parts, and a day padded with a
    // space instead of a zero.
    for (const char* not_one : {"", "Mon Jan 02 03:04:05 202", "Mon Jan 02 03:04:05 2026\n", "Mon Jnu 02 03:04:05 2026",
                                "Xyz Jan 02 03:04:05 2026", "Mon Jan 02 03-04-05 2026", "Mon Jan  2 03:04:05 2026"})
        EXPECT_FALSE(is_time_text(not_one)) << not_one;
}

TEST(list_checker_at_large, escaped_texts_print_safely)
{
    // Quotes and backslashes gain a backslash, and line feed, carriage return and tab get their
    // letter escapes. Other control bytes, 0x7f and bytes above 127 become \x and two lowercase
    // hex digits.
    const std::pair<const char*, const char*> cases[] = {
        {"ann", "ann"},
        {"a\"b\\c", "a\\\"b\\\\c"},
        {"\n\r\t", "\\n\\r\\t"},
        {"\x01\x1b\x7f\xe9", "\\x01\\x1b\\x7f\\xe9"},
    };
    for (const auto& [text, escaped] : cases) {
        char out[64];
        escape_text(text, out, sizeof out);
        EXPECT_STREQ(out, escaped);
    }
    // "ab" plus the four-character "\x01" needs 7 bytes with its terminator, one more than the 6
    // given, so the escape is left out whole and "ab" remains.
    char small[6];
    escape_text("ab\x01", small, sizeof small);
    EXPECT_STREQ(small, "ab") << "an escape is cut whole, never in half";
}

}  // namespace
