// The userlist program: its list checker against the store's own loader and
// saver, and its commands on the scripted console with a real drive C.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/scripted.h"
#include "store/scramble.h"
#include "store/user_list.h"
#include "test_drive.h"
#include "userlist/config.h"
#include "userlist/list_check.h"
#include "userlist/userlist.h"

namespace {

const std::string TIME = "Mon Jan 02 03:04:05 2026";
const std::string ANN_FORM = stored_form("ann", "annpass");
const std::string BOB_FORM = stored_form("bob", "bobpass");
const std::string ANN = "ann;" + ANN_FORM + ";" + TIME + "\r\n";
const std::string BOB = "bob;" + BOB_FORM + ";\r\n";

// The text the catch-all finding carries: a change of the list that no
// other finding explains. It must never be needed.
const char* const UNEXPLAINED = "writes this line differently";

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

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The checker's reading must be the loader's, and a list without findings
// must come back from a save byte for byte.
void expect_agreement_with_the_store(const std::string& bytes, const list_check& result, const std::string& folder)
{
    std::string path = folder + "/list";
    std::string saved = folder + "/saved";
    write_file(path, bytes);
    user_table loaded = load_user_list_from(path.c_str());
    ASSERT_EQ(result.table.count, loaded.count) << findings_text(result);
    for (int i = 0; i < loaded.count; ++i) {
        EXPECT_STREQ(result.table.records[i].name, loaded.records[i].name) << "record " << i;
        EXPECT_STREQ(result.table.records[i].password, loaded.records[i].password) << "record " << i;
        EXPECT_STREQ(result.table.records[i].last_login, loaded.records[i].last_login) << "record " << i;
    }
    ASSERT_TRUE(save_user_list_to(saved.c_str(), loaded, NO_UPDATE));
    if (read_file(saved) != bytes) {
        EXPECT_GT(result.count, 0) << "the next save changes the list, and nothing says so";
    }
    EXPECT_EQ(findings_text(result).find(UNEXPLAINED), std::string::npos) << findings_text(result);
}

// ---- The checker, on a table of lists ------------------------------------------------

struct check_case {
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

void PrintTo(const check_case& c, std::ostream* out) { *out << c.what; }

class list_checker : public testing::TestWithParam<check_case> {};

TEST_P(list_checker, reports_each_problem_and_agrees_with_the_store)
{
    const check_case& c = GetParam();
    list_check result = check_of(c.file);

    if (c.expected.empty()) {
        EXPECT_EQ(result.count, 0) << findings_text(result);
    }
    for (const auto& [line, part] : c.expected) {
        bool found = false;
        for (int i = 0; i < result.count; ++i)
            found |= result.findings[i].line == line && std::strstr(result.findings[i].text, part.c_str()) != nullptr;
        EXPECT_TRUE(found) << "no finding on line " << line << " with \"" << part << "\" in\n" << findings_text(result);
    }
    for (int i = 1; i < result.count; ++i)
        EXPECT_LE(result.findings[i - 1].line, result.findings[i].line) << "findings out of line order";
    test_drive drive;
    expect_agreement_with_the_store(c.file, result, drive.folder);
}

INSTANTIATE_TEST_SUITE_P(cases, list_checker, testing::ValuesIn(check_cases),
                         [](const testing::TestParamInfo<check_case>& param) {
                             std::string name;
                             for (char ch : std::string(param.param.what))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// Lists put together from whole records and odd pieces: the checker must
// read each as the loader does, and no save may change one without a finding.
TEST(list_checker_at_large, agrees_with_the_store_on_generated_lists)
{
    const std::string pieces[] = {";", "\r\n", "\n", "\r", "\x1a", "ann", "abcdefghijkl", ANN_FORM, TIME,
                                  "\x01", "\xe9", ";;", std::string(31, 'x')};
    std::mt19937 random(20260102);
    test_drive drive;
    for (int round = 0; round < 1500; ++round) {
        std::string file;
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
        expect_agreement_with_the_store(file, result, drive.folder);
        if (testing::Test::HasFailure())
            return;
    }
}

TEST(list_checker_at_large, every_scrambled_password_is_a_stored_form)
{
    std::mt19937 random(7);
    for (int round = 0; round < 2000; ++round) {
        char password[9] = {};
        char name[NAME_MAX + 2] = {};
        int length = static_cast<int>(random() % 9);
        for (int i = 0; i < length; ++i)
            password[i] = static_cast<char>(1 + random() % 255);
        int name_length = static_cast<int>(random() % (NAME_MAX + 1));
        for (int i = 0; i < name_length; ++i)
            name[i] = static_cast<char>(1 + random() % 255);
        scramble_password(password, name);
        ASSERT_TRUE(is_stored_form(password)) << testing::PrintToString(std::string(password));
    }
}

TEST(list_checker_at_large, every_time_text_is_a_time_text)
{
    setenv("TZ", "UTC", 1);
    tzset();
    for (std::time_t t = 0; t < 4102444800; t += 86400 * 37 + 3671) {  // 1970 to 2100
        time_text_buffer text;
        time_text(t, text);
        text[TIME_TEXT_LENGTH - 1] = '\0';  // as read from the list: without its line feed
        ASSERT_TRUE(is_time_text(text)) << text;
    }
    for (const char* not_one : {"", "Mon Jan 02 03:04:05 202", "Mon Jan 02 03:04:05 2026\n", "Mon Jnu 02 03:04:05 2026",
                                "Xyz Jan 02 03:04:05 2026", "Mon Jan 02 03-04-05 2026", "Mon Jan  2 03:04:05 2026"})
        EXPECT_FALSE(is_time_text(not_one)) << not_one;
}

TEST(list_checker_at_large, escaped_texts_print_safely)
{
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
    char small[6];
    escape_text("ab\x01", small, sizeof small);
    EXPECT_STREQ(small, "ab") << "an escape is cut whole, never in half";
}

// ---- The commands, on the scripted console -----------------------------------------------

class userlist_command : public testing::Test {
protected:
    test_drive drive;

    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        script_reset(1767323045);  // Fri Jan 02 03:04:05 2026
    }

    // Runs `userlist` with `arguments`; -1 when it waited for more keys
    // than were typed.
    static int run(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), "userlist");
        std::vector<char*> argv;
        for (std::string& a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        try {
            return run_userlist(static_cast<int>(arguments.size()), argv.data());
        } catch (const script_exhausted&) {
            return -1;
        }
    }

    // The answers to init: each typed once its prompt has come.
    static void type_answers(const std::string& name, const std::string& first, const std::string& second)
    {
        script_type_at(0, name);
        script_type_at(1, first);
        script_type_at(2, second);
    }

    // The messages on standard error, prompts left out.
    static std::string messages()
    {
        std::string errors = script_errors();
        for (const char* prompt : {"Password: ", "Verify  : "})
            for (std::size_t at; (at = errors.find(prompt)) != std::string::npos;)
                errors.erase(at, std::strlen(prompt));
        return errors;
    }
};

TEST_F(userlist_command, init_writes_the_administrator_when_there_is_no_list)
{
    type_answers("admin\r", "s3cret\r", "s3cret\r");

    ASSERT_EQ(run({"init"}), EXIT_DONE) << script_screen();

    EXPECT_EQ(drive.read_list(), "admin;" + stored_form("admin", "s3cret") + ";Fri Jan 02 03:04:05 2026\r\n");
    EXPECT_EQ(drive.list_mode(), 0400u);
    EXPECT_EQ(drive.dos_attribute(), "0x3");
    EXPECT_NE(script_output().find("Administrator name: admin\n"), std::string::npos) << script_output();
    EXPECT_NE(script_output().find("Wrote " + drive.list_path), std::string::npos) << script_output();
    EXPECT_EQ(script_errors(), "Password: Verify  : ");
    EXPECT_EQ(script_screen().find("s3cret"), std::string::npos) << "password echoed";
    EXPECT_EQ(run({"check"}), EXIT_DONE) << script_output();
}

TEST_F(userlist_command, init_takes_an_empty_file_and_makes_a_missing_folder)
{
    drive.write_list("");
    type_answers("admin\r", "pw\r", "pw\r");
    ASSERT_EQ(run({"init"}), EXIT_DONE) << script_screen();
    EXPECT_EQ(drive.read_list().substr(0, 6), "admin;");

    std::string folder = drive.folder + "/korvane";
    setenv("KORVANE_DRIVE_C", folder.c_str(), 1);
    script_reset(1767323045);
    type_answers("root\r", "pw\r", "pw\r");
    ASSERT_EQ(run({"init"}), EXIT_DONE) << script_screen();
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_NE(script_output().find("Created the folder " + folder), std::string::npos) << script_output();
    EXPECT_EQ(read_file(folder + "/user.lis").substr(0, 5), "root;");
}

struct init_refusal {
    const char* what;
    std::string name;
    const char* first;  // nullptr: no password is asked for
    const char* second; // nullptr: the second entry is not asked for
    const char* message;
};

const init_refusal init_refusals[] = {
    {"empty name", "\r", nullptr, nullptr, "an empty name is refused: nothing written"},
    {"separator in the name", "a;b\r", nullptr, nullptr, "a name cannot hold ';'"},
    {"control character in the name", "a\x01" "b\r", nullptr, nullptr, "a name cannot hold a control character"},
    // Ctrl-@ is a key without a character code: ignored, the name is "admin".
    {"Ctrl-@ in the name is ignored", std::string("ad\0min\r", 7), "one\r", "two\r", "Verify error"},
    {"Ctrl-C at the name", "ad\x03\r", nullptr, nullptr, "cancelled: nothing written"},
    {"Ctrl-C at the password", "admin\r", "\x03\r", nullptr, "cancelled: nothing written"},
    {"entries differ", "admin\r", "one\r", "two\r", "Verify error: the two entries differ; nothing written"},
    {"entries differ in the 8th character", "admin\r", "12345678", "12345670", "Verify error"},
    {"empty password", "admin\r", "\r", "\r", "an empty password is refused: nothing written"},
};

TEST_F(userlist_command, init_refuses_with_one_message_and_writes_nothing)
{
    for (const init_refusal& r : init_refusals) {
        SCOPED_TRACE(r.what);
        script_reset(1767323045);
        script_type_at(0, r.name);
        if (r.first != nullptr)
            script_type_at(1, r.first);
        if (r.second != nullptr)
            script_type_at(2, r.second);

        EXPECT_EQ(run({"init"}), EXIT_PROBLEMS);

        std::string message = messages();
        EXPECT_EQ(message.rfind(std::string("userlist: ") + r.message, 0), 0u) << message;
        EXPECT_EQ(message.find('\n'), message.size() - 1) << "one line: " << message;
        EXPECT_EQ(script_errors().find("Password: ") != std::string::npos, r.first != nullptr);
        EXPECT_EQ(script_errors().find("Verify  : ") != std::string::npos, r.second != nullptr);
        EXPECT_FALSE(drive.list_exists());
    }
}

TEST_F(userlist_command, init_refuses_a_list_that_holds_anything)
{
    const std::pair<std::string, std::string> lists[] = {
        {ANN, "already holds 1 record: init changes nothing"},
        {ANN + BOB, "already holds 2 records"},
        {";;\r\n", "already holds 1 record"},
        {"\x1a" "ann;x;y\r\n", "holds no record but is not empty"},
    };
    for (const auto& [list, message] : lists) {
        SCOPED_TRACE(message);
        script_reset(1767323045);
        drive.write_list(list);
        ::chmod(drive.list_path.c_str(), 0400);

        EXPECT_EQ(run({"init"}), EXIT_PROBLEMS);

        EXPECT_NE(messages().find(message), std::string::npos) << messages();
        EXPECT_EQ(script_output(), "") << "no dialogue for a list that exists";
        EXPECT_EQ(drive.read_list(), list);
        EXPECT_EQ(drive.list_mode(), 0400u);
    }
}

TEST_F(userlist_command, show_prints_a_table_and_never_a_stored_form)
{
    drive.write_list(ANN + BOB + "eve;" + stored_form("eve", "x").substr(0, 5) + ";long ago\r\n");

    EXPECT_EQ(run({"show"}), EXIT_PROBLEMS);

    EXPECT_EQ(script_output(), "User list " + drive.list_path + ": 3 records\n\n"
                               "No.  Name        Password  Last login                Role\n"
                               "  1  ann         set       Mon Jan 02 03:04:05 2026  administrator\n"
                               "  2  bob         set       never\n"
                               "  3  eve         unusable  (not a time text)\n");
    EXPECT_EQ(messages(), "userlist: the list has 2 problems: see 'userlist check'\n");
    for (const std::string& form : {ANN_FORM, BOB_FORM, stored_form("eve", "x").substr(0, 5)})
        EXPECT_EQ(script_screen().find(form), std::string::npos) << form;
}

TEST_F(userlist_command, show_hides_a_stored_form_shifted_into_another_field)
{
    // The overlong name pushes the stored form into the last login.
    drive.write_list("abcdefghijk;" + ANN_FORM + ";" + TIME + "\r\n");
    EXPECT_EQ(run({"show"}), EXIT_PROBLEMS);
    EXPECT_EQ(script_screen().find(ANN_FORM), std::string::npos) << script_screen();
    EXPECT_NE(script_output().find("abcdefghi"), std::string::npos);

    script_reset();
    drive.write_list("a\x01\xe9;" + ANN_FORM + ";\r\n");
    EXPECT_EQ(run({"show"}), EXIT_PROBLEMS);
    EXPECT_NE(script_output().find("  1  a\\x01\\xe9  "), std::string::npos) << script_output();
}

TEST_F(userlist_command, check_reports_by_path_and_line_and_sets_the_status)
{
    drive.write_list(ANN + BOB);
    ::chmod(drive.list_path.c_str(), 0400);
    EXPECT_EQ(run({"check"}), EXIT_DONE);
    EXPECT_EQ(script_output(), drive.list_path + ": 2 records, no problems\n");

    script_reset();
    drive.write_list(ANN + "\r\n" + BOB + "\x1a");
    ::chmod(drive.list_path.c_str(), 0400);
    EXPECT_EQ(run({"check"}), EXIT_PROBLEMS);
    EXPECT_EQ(script_output(), drive.list_path +
                                   ":2: blank line: the next load reads its line break into the name of record 2 "
                                   "instead of as a line of its own\n" +
                                   drive.list_path +
                                   ":4: end-of-file mark (code 26): the next load stops here and the next save "
                                   "drops it\n" +
                                   drive.list_path + ": 2 records read, 2 problems\n");

    script_reset();
    drive.write_list(ANN);
    ::chmod(drive.list_path.c_str(), 0644);
    EXPECT_EQ(run({"check"}), EXIT_PROBLEMS);
    EXPECT_NE(script_output().find(": other users may read or write the list (mode 0644)"), std::string::npos)
        << script_output();
}

TEST_F(userlist_command, missing_and_unreadable_lists_have_their_own_status)
{
    for (const char* command : {"show", "check"}) {
        SCOPED_TRACE(command);
        std::filesystem::remove_all(drive.list_path);
        script_reset();
        EXPECT_EQ(run({command}), EXIT_NO_LIST);
        EXPECT_EQ(messages(), "userlist: there is no user list " + drive.list_path +
                                  "; create it with 'userlist init'\n");

        std::filesystem::create_directory(drive.list_path);
        script_reset();
        EXPECT_EQ(run({command}), EXIT_CANNOT_USE);
        EXPECT_EQ(messages(), "userlist: " + drive.list_path + " is not a plain file: the programs never read it\n");
        std::filesystem::remove(drive.list_path);

        std::filesystem::create_symlink("/etc/hostname", drive.list_path);
        script_reset();
        EXPECT_EQ(run({command}), EXIT_CANNOT_USE);
        EXPECT_NE(messages().find("is a symbolic link"), std::string::npos) << messages();
        std::filesystem::remove(drive.list_path);
    }
    std::filesystem::create_symlink("/etc/hostname", drive.list_path);
    script_reset();
    EXPECT_EQ(run({"init"}), EXIT_CANNOT_USE) << "a link in the list's place";
    EXPECT_TRUE(std::filesystem::is_symlink(drive.list_path));
    std::string deep = drive.folder + "/no/such";
    setenv("KORVANE_DRIVE_C", deep.c_str(), 1);
    script_reset();
    EXPECT_EQ(run({"init"}), EXIT_CANNOT_USE);
    EXPECT_NE(messages().find("cannot create the folder " + deep), std::string::npos) << messages();
}

TEST_F(userlist_command, command_line)
{
    const std::pair<std::vector<std::string>, int> runs[] = {
        {{}, EXIT_USAGE},          {{"bogus"}, EXIT_USAGE},      {{"show", "check"}, EXIT_USAGE},
        {{"--help"}, EXIT_DONE},   {{"-h"}, EXIT_DONE},          {{"--version"}, EXIT_DONE},
    };
    for (const auto& [arguments, status] : runs) {
        script_reset();
        EXPECT_EQ(run(arguments), status) << testing::PrintToString(arguments);
    }
    script_reset();
    run({"--help"});
    EXPECT_NE(script_output().find("The user list: " + drive.list_path + "\n"), std::string::npos) << script_output();
    script_reset();
    run({"--version"});
    EXPECT_EQ(script_output(), "userlist (Korvane) " KORVANE_VERSION "\n");
    script_reset();
    run({"bogus"});
    EXPECT_EQ(messages(), "userlist: unknown command \"bogus\"; try 'userlist --help'\n");
}

}  // namespace
