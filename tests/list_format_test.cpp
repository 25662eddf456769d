// The list format's reader, as a judge of the list sees it: where each field
// stood and what was dropped, the same from a file as from memory; and the
// one rule for names.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/list_format.h"
#include "test_drive.h"

namespace {

// A field as {first, length, dropped, dropped_at}.
using place = std::vector<int>;

struct places_case {
    const char* what;
    std::string text;
    std::vector<std::vector<place>> records;  // the places of each record's three fields
    int end_mark;
    int stop;
    bool ended;
};

const places_case places_cases[] = {
    {"one line", "ab;P;x\r\n", {{{0, 2, ';', 2}, {3, 1, ';', 4}, {5, 1, '\n', 7}}}, -1, 8, true},
    {"empty fields", ";;\n", {{{-1, 0, ';', 0}, {-1, 0, ';', 1}, {-1, 0, '\n', 2}}}, -1, 3, true},
    {"carriage returns are passed over, not counted", "a\r\rb;;\r\n",
     {{{0, 2, ';', 4}, {-1, 0, ';', 5}, {-1, 0, '\n', 7}}}, -1, 8, true},
    // 9 characters kept, the 10th dropped, the 11th starts the stored form;
    // the second ';' is the last login.
    {"overlong name", "abcdefghijk;;\n", {{{0, 9, 'j', 9}, {10, 1, ';', 11}, {12, 1, '\n', 13}}}, -1, 14, true},
    {"text ends inside the stored form", "ann;PP", {{{0, 3, ';', 3}, {4, 2, -1, -1}, {-1, 0, -1, -1}}}, -1, 6, true},
    {"end-of-file mark ends the text", "a;b;c\r\n\x1a" "d;e;f\r\n", {{{0, 1, ';', 1}, {2, 1, ';', 3}, {4, 1, '\n', 6}}},
     7, 8, true},
    {"nothing but an end-of-file mark", "\x1a", {}, 0, 1, true},
    {"nothing read after the seventh record", "a;;\nb;;\nc;;\nd;;\ne;;\nf;;\ng;;\nh;;\n",
     {{{0, 1, ';', 1}, {-1, 0, ';', 2}, {-1, 0, '\n', 3}}, {}, {}, {}, {}, {},
      {{24, 1, ';', 25}, {-1, 0, ';', 26}, {-1, 0, '\n', 27}}}, -1, 28, false},
};

void PrintTo(const places_case& c, std::ostream* out) { *out << c.what; }

void expect_places(const places_case& c, const user_table& table, const list_places& places)
{
    ASSERT_EQ(table.count, static_cast<int>(c.records.size()));
    for (int r = 0; r < table.count; ++r) {
        if (c.records[r].empty())
            continue;  // not looked at
        for (int f = 0; f < LIST_FIELDS; ++f) {
            const field_place& seen = places.fields[r][f];
            EXPECT_EQ((place{seen.first, seen.length, seen.dropped, seen.dropped_at}), c.records[r][f])
                << "record " << r << ", field " << f;
        }
    }
    EXPECT_EQ(places.end_mark, c.end_mark);
    EXPECT_EQ(places.stop, c.stop);
    EXPECT_EQ(places.ended, c.ended);
}

class list_reader : public testing::TestWithParam<places_case> {};

TEST_P(list_reader, tells_where_each_field_stood_from_memory_and_from_a_file)
{
    const places_case& c = GetParam();
    list_source in;
    user_table table;
    list_places places;
    open_list_source(in, reinterpret_cast<const unsigned char*>(c.text.data()), static_cast<int>(c.text.size()));
    read_user_list(in, table, &places);
    expect_places(c, table, places);

    test_drive drive;
    drive.write_list(c.text);
    int fd = ::open(drive.list_path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    open_list_source(in, fd);
    read_user_list(in, table, &places);
    ::close(fd);
    expect_places(c, table, places);
}

INSTANTIATE_TEST_SUITE_P(cases, list_reader, testing::ValuesIn(places_cases), case_name());

TEST(list_reader, counts_offsets_across_the_file_buffer)
{
    // 5000 carriage returns: the record starts in the file's second buffer.
    test_drive drive;
    drive.write_list(std::string(5000, '\r') + "ann;P;x\r\n");
    int fd = ::open(drive.list_path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    list_source in;
    user_table table;
    list_places places;
    open_list_source(in, fd);
    read_user_list(in, table, &places);
    ::close(fd);
    ASSERT_EQ(table.count, 1);
    EXPECT_STREQ(table.records[0].name, "ann");
    EXPECT_EQ(places.fields[0][0].first, 5000);
    EXPECT_EQ(places.fields[0][2].dropped_at, 5008);
    EXPECT_EQ(places.stop, 5009);
}

TEST(list_formatter, fills_the_room_or_refuses)
{
    user_table table{};
    table.count = 1;
    table.records[0] = make_record("ann", "pw", "x");
    char out[64];
    EXPECT_EQ(format_user_list(table, NO_UPDATE, out, 16), 16);  // "ann;" + 8 + ";x\r\n"
    EXPECT_EQ(std::string(out, 16), list_line(table.records[0]));
    EXPECT_EQ(format_user_list(table, NO_UPDATE, out, 15), -1);
    EXPECT_EQ(format_user_list(table, 0, out, 15), 14) << "the updated record brings its own line feed";
}

TEST(list_names, one_rule_for_the_names_the_list_can_hold)
{
    struct name_case {
        std::string buffer;  // 10 bytes, as read_line leaves a name
        name_problem problem;
        int at;
    };
    const name_case cases[] = {
        {"ann", NAME_SOUND, -1},
        {"abcdefghi", NAME_SOUND, -1},     // 9 characters, the most a name holds
        {"\xe9ric", NAME_SOUND, -1},       // bytes above 127 are plain bytes
        {"~ !", NAME_SOUND, -1},
        {"", NAME_EMPTY, -1},
        {"abcdefghij", NAME_TOO_LONG, -1}, // no terminator in the buffer
        {"a;b", NAME_SEPARATOR, 1},
        {";\x01", NAME_SEPARATOR, 0},      // the separator is named first
        {"a\x01", NAME_CONTROL, 1},
        {"ab\x1f", NAME_CONTROL, 2},
        {"a\x7f", NAME_CONTROL, 1},
        {"a\x1a", NAME_CONTROL, 1},        // the end-of-file mark
        {"a\n", NAME_CONTROL, 1},
        {std::string("ad\0min", 6), NAME_CONTROL, 3},  // Ctrl-@ cut it short: "min" lies behind
    };
    for (const name_case& c : cases) {
        char buffer[USER_NAME_MAX + 1] = {};
        c.buffer.copy(buffer, sizeof buffer);
        name_check verdict = check_name(buffer, sizeof buffer);
        EXPECT_EQ(verdict.problem, c.problem) << testing::PrintToString(c.buffer);
        EXPECT_EQ(verdict.at, c.at) << testing::PrintToString(c.buffer);
    }
}

}  // namespace
