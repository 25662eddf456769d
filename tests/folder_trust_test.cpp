// Root and the list's folder: the path checked from / as StrictModes checks
// it, the owner become with their own groups only, and a list that stays
// read-only; root's debug files judged along the same path. Who owns the
// lock file is list_lock_test.cpp.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "graphics/debug_files.h"
#include "platform/files.h"
#include "platform/program.h"
#include "store/drive_c.h"
#include "terminal/scripted.h"
#include "recorded_calls.h"
#include "store/list_folder.h"
#include "store/list_lock.h"
#include "store/list_owner.h"
#include "store/list_read.h"
#include "store/list_save.h"
#include "store/user_table.h"
#include "test_drive.h"

namespace {

// Runs `body` in a child process; true when it exits 0.
bool in_child(const std::function<bool()>& body)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(body() ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

constexpr uid_t OWNER = 4242;  // the list's owner
constexpr uid_t OTHER = 4343;  // another user

// ---- The path from / ------------------------------------------------------------

// A tree under the test drive's folder: drive/a/b/list, every part root's
// 0755 but the last (the owner's, 0700), then one part spoilt.
struct path_case {
    const char* what;
    std::function<void(const std::string& a, const std::string& b)> spoil;
    const char* part;     // the part refused, below the drive; nullptr: accepted
    const char* because;  // what the refusal says of it
};

const path_case path_cases[] = {
    {"every part root's or the owner's, none writable by others", [](auto&, auto&) {}, nullptr, ""},
    {"a part of the owner's own", [](const std::string& a, const std::string&) { ASSERT_EQ(::chown(a.c_str(), OWNER, OWNER), 0); },
     nullptr, ""},
    {"a part the group may write", [](const std::string& a, const std::string&) { ::chmod(a.c_str(), 0775); }, "/a",
     "can be written by others than its owner (mode 0775)"},
    {"a part anyone may write, sticky as /tmp",
     [](const std::string& a, const std::string&) { ::chmod(a.c_str(), 01777); }, "/a",
     "can be written by others than its owner (mode 1777)"},
    {"a part of another user", [](const std::string& a, const std::string&) { ASSERT_EQ(::chown(a.c_str(), OTHER, OTHER), 0); },
     "/a", "belongs to uid 4343, neither root nor the list's owner (uid 4242)"},
    {"a part that is a link",
     [](const std::string& a, const std::string&) {
         std::filesystem::rename(a, a + "-real");
         std::filesystem::create_directory_symlink(a + "-real", a);
     },
     "/a", "is a symbolic link"},
    {"the list's folder a link",
     [](const std::string&, const std::string& b) {
         std::filesystem::rename(b, b + "-real");
         std::filesystem::create_directory_symlink(b + "-real", b);
     },
     "/a/b", "is a symbolic link"},
    {"the list's folder writable by its group",
     [](const std::string&, const std::string& b) { ::chmod(b.c_str(), 0770); }, "/a/b",
     "can be written by others than its owner (mode 0770)"},
};

TEST(safe_path, root_opens_the_folder_only_along_a_path_nobody_else_can_change)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the path is checked for root";
    for (const path_case& c : path_cases) {
        SCOPED_TRACE(c.what);
        test_drive drive;
        std::string a = drive.folder + "/a", b = a + "/b";
        ASSERT_EQ(::mkdir(a.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(b.c_str(), 0700), 0);
        ASSERT_EQ(::chown(b.c_str(), OWNER, OWNER), 0);
        c.spoil(a, b);
        list_folder folder;
        bool opened = open_list_folder((b + "/user.lis").c_str(), folder);
        if (c.part == nullptr) {
            EXPECT_TRUE(opened) << folder.trouble;
            EXPECT_EQ(folder.owner, OWNER);
            continue;
        }
        EXPECT_FALSE(opened);
        EXPECT_TRUE(folder.unsafe);
        std::string part = drive.folder + c.part;
        std::string said = folder.trouble;
        EXPECT_TRUE(said == "the folder " + part + " " + c.because || said == part + " " + c.because) << said;
    }
}

TEST(safe_path, a_way_up_or_a_path_not_from_the_root_is_refused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the path is checked for root";
    test_drive drive;
    for (const std::string& path : {drive.folder + "/../" + drive.folder.substr(drive.folder.rfind('/') + 1) + "/user.lis",
                                    std::string("relative/user.lis")}) {
        SCOPED_TRACE(path);
        list_folder folder;
        EXPECT_FALSE(open_list_folder(path.c_str(), folder));
        EXPECT_TRUE(folder.unsafe) << folder.trouble;
    }
}

// The whole program refuses in one line naming the part, before it reads
// anything.
TEST(safe_path, the_program_refuses_in_one_line_naming_the_part)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the path is checked for root";
    test_drive drive;
    std::string a = drive.folder + "/a";
    ASSERT_EQ(::mkdir(a.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(a.c_str(), 01777), 0);
    setenv("KORVANE_DRIVE_C", a.c_str(), 1);
    forget_list_folder();
    script_reset();
    set_invoked_name("login", "login");
    EXPECT_FALSE(become_list_owner());
    EXPECT_EQ(script_errors(), "login: user list " + a + "/user.lis: the folder " + a +
                                   " can be written by others than its owner (mode 1777); root uses a list only "
                                   "where nobody but root and the list's owner can change the folders above it: "
                                   "nothing done\n");
    forget_list_folder();
}

// ---- Root's debug files ---------------------------------------------------------------

// A debug file drive/a/b/c/stats, every folder root's 0755, then one part
// spoilt by an ordinary user: a link of theirs at each depth (to the same
// folder, moved aside: followed, the file would be made there), a folder of
// theirs, a folder anyone may write. Root makes nothing and says why in one
// line.
struct debug_case {
    const char* what;
    const char* part;     // the part spoilt, below the drive
    const char* spoil;    // "link", "user's" or "anyone's"; nullptr: none
    const char* refusal;  // what the line says after "refused: ", {part} and {uid} filled in; "": made
};

const debug_case debug_cases[] = {
    {"every folder root's own", "/a", nullptr, ""},
    {"a link at the first depth", "/a", "link", "{part} is a symbolic link"},
    {"a link at the second depth", "/a/b", "link", "{part} is a symbolic link"},
    {"a link as the last folder", "/a/b/c", "link", "{part} is a symbolic link"},
    {"a link at the file's name", "/a/b/c/stats", "link", "the name is taken (remove it first)"},
    {"a folder of the user's above", "/a/b", "user's", "the folder {part} belongs to uid {uid}, not to root"},
    {"a folder anyone may write, as /tmp", "/a", "anyone's",
     "the folder {part} can be written by others than its owner (mode 1777)"},
};

// `text` with every `name` in it replaced by `value`.
std::string filled(std::string text, const std::string& name, const std::string& value)
{
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
        text.replace(at, name.size(), value);
    return text;
}

TEST(root_s_debug_files, are_made_only_along_a_path_of_root_s_own)
{
    made_user user;
    if (!user.made)
        GTEST_SKIP() << "the path is judged for root, with a user made here";
    set_invoked_name("/usr/bin/korvane-login", "login");
    for (const debug_case& c : debug_cases) {
        SCOPED_TRACE(c.what);
        test_drive drive;
        const std::string c_folder = drive.folder + "/a/b/c", stats = c_folder + "/stats";
        std::filesystem::create_directories(c_folder);
        for (const std::string& part : {drive.folder + "/a", drive.folder + "/a/b", c_folder})
            ASSERT_EQ(::chmod(part.c_str(), 0755), 0);
        const std::string spoilt = drive.folder + c.part;
        const std::string spoil = c.spoil != nullptr ? c.spoil : "";
        if (spoil == "link") {
            if (spoilt == stats)
                write_file(stats, "root's own");
            ASSERT_EQ(::rename(spoilt.c_str(), (spoilt + "-real").c_str()), 0);
            ASSERT_EQ(::symlink((spoilt + "-real").c_str(), spoilt.c_str()), 0);
            ASSERT_EQ(::lchown(spoilt.c_str(), user.uid, user.gid), 0);
        } else if (spoil == "user's") {
            ASSERT_EQ(::chown(spoilt.c_str(), user.uid, user.gid), 0);
        } else if (spoil == "anyone's") {
            ASSERT_EQ(::chmod(spoilt.c_str(), 01777), 0);
        }
        const std::string before = read_file(stats);  // through the links
        script_reset();
        setenv("KORVANE_STATS", stats.c_str(), 1);
        debug_outputs made = open_debug_outputs();
        unsetenv("KORVANE_STATS");
        const bool refused = made.stats < 0;
        close_debug_outputs(made);
        if (spoil.empty()) {
            EXPECT_FALSE(refused) << script_errors();
            EXPECT_EQ(read_file(stats), "");
            EXPECT_EQ(script_errors(), "");
            continue;
        }
        EXPECT_TRUE(refused);
        EXPECT_EQ(read_file(stats), before) << "made or changed through what the user spoilt";
        EXPECT_EQ(script_errors(), "korvane-login: KORVANE_STATS=" + stats + " refused: " +
                                       filled(filled(c.refusal, "{part}", spoilt), "{uid}", std::to_string(user.uid)) +
                                       "\n");
    }
    set_invoked_name("korvane", "korvane");
}

// Anyone but root opens the list's folder at once, but never through a
// link at its last step: the link is refused, not followed.
TEST(safe_path, anyone_else_never_opens_the_folder_through_a_link)
{
    test_drive drive;
    std::string real = drive.folder + "/real", linked = drive.folder + "/linked";
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(::chown(real.c_str(), OTHER, OTHER), 0);
    ASSERT_EQ(::symlink(real.c_str(), linked.c_str()), 0);
    ASSERT_EQ(::chmod(drive.folder.c_str(), 0755), 0);
    EXPECT_TRUE(in_child([&] {
        if (::geteuid() == 0 && (::setgid(OTHER) != 0 || ::setuid(OTHER) != 0))
            return false;
        list_folder folder;
        bool opened = open_list_folder((linked + "/user.lis").c_str(), folder);
        return !opened && std::string(folder.trouble) == linked + ": a symbolic link";
    })) << "the folder was opened through a link";
}

// A folder made for `userlist init` is opened through its parent, never
// through a link put at its name between its making and its opening.
TEST(safe_path, a_folder_made_is_never_opened_through_a_link_put_in_its_place)
{
    test_drive drive;
    std::string made_path = drive.folder + "/made", elsewhere = drive.folder + "/elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    auto swap = [&] {
        ::rmdir(made_path.c_str());
        ASSERT_EQ(::symlink(elsewhere.c_str(), made_path.c_str()), 0);
    };
    // The first opening is the look that finds it missing; the second
    // follows its making.
    before_next_call("open made", [&] { before_next_call("open made", swap); });
    list_folder folder;
    bool made = false;
    bool opened = make_list_folder((made_path + "/user.lis").c_str(), 0700, folder, made);
    forget_call_hooks();
    EXPECT_FALSE(opened) << "opened through the link";
    EXPECT_EQ(std::string(folder.trouble), made_path + ": not a folder");
}

// ---- Becoming the owner ------------------------------------------------------------

// Root's supplementary groups stay behind: the owner's own are taken.
TEST(list_owner, is_become_with_their_own_groups_and_none_of_root_s)
{
    made_user user;
    if (!user.made)
        GTEST_SKIP() << "cannot make a user here";
    test_drive drive;
    ASSERT_EQ(::chown(drive.folder.c_str(), user.uid, user.gid), 0);
    EXPECT_TRUE(in_child([&] {
        const gid_t roots[] = {0, 4242};
        if (::setgroups(2, roots) != 0 || !become_list_owner())
            return false;
        gid_t groups[64];
        int count = ::getgroups(64, groups);
        std::vector<gid_t> have(groups, groups + std::max(count, 0));
        return ::getuid() == user.uid && ::geteuid() == user.uid && ::getgid() == user.gid &&
               have == std::vector<gid_t>{user.gid};
    })) << "root's supplementary groups were kept";
}

// The folder held open is the folder of the whole run: swapped for another
// after the open, the run goes on in the one it opened.
TEST(list_owner, a_folder_swapped_after_the_open_changes_nothing_for_the_run)
{
    test_drive drive({make_record("ann", "annpass", "")});
    ASSERT_NE(user_list_folder(), nullptr);
    std::string moved = drive.folder + "-moved";
    ASSERT_EQ(::rename(drive.folder.c_str(), moved.c_str()), 0);
    ASSERT_EQ(::mkdir(drive.folder.c_str(), 0700), 0);
    write_file(drive.folder + "/user.lis", list_lines({make_record("eve", "evepass", "")}));

    user_table table = load_user_list();
    list_lock lock = lock_user_list();
    ASSERT_TRUE(lock.held());
    ASSERT_TRUE(save_user_list(lock, table, NO_UPDATE));

    ASSERT_EQ(table.count, 1);
    EXPECT_STREQ(table.records[0].name, "ann");
    EXPECT_EQ(read_file(moved + "/user.lis"), list_lines({make_record("ann", "annpass", "")}));
    EXPECT_EQ(read_file(drive.folder + "/user.lis"), list_lines({make_record("eve", "evepass", "")}));
    EXPECT_FALSE(std::filesystem::exists(drive.folder + "/user.lis.lock"));
    std::filesystem::remove_all(drive.folder);
    ASSERT_EQ(::rename(moved.c_str(), drive.folder.c_str()), 0);
    forget_list_folder();
}

// ---- A list that stays read-only -----------------------------------------------------

TEST(read_only_list, loses_every_write_bit_its_group_s_too)
{
    test_drive drive;
    for (mode_t mode : {0660, 0620, 0606, 0622}) {
        SCOPED_TRACE(std::to_string(mode));
        drive.write_list("ann;P;x\r\n");
        ASSERT_EQ(::chmod(drive.list_path.c_str(), mode), 0);
        set_attributes(USER_LIST_PATH, ATTR_READ_ONLY | ATTR_HIDDEN);
        EXPECT_EQ(drive.list_mode() & 0222, 0u) << std::oct << drive.list_mode();
        EXPECT_EQ(drive.list_mode(), mode & 0555);
    }
}

// The live list is never made writable, not for a moment to take its
// attribute: a read-only list without it is left alone, or given it by
// root (who needs no write permission).
TEST(read_only_list, is_never_made_writable_to_take_its_attribute)
{
    test_drive drive;
    if (!drive.keeps_user_attributes())
        GTEST_SKIP() << "the file system keeps no user extended attributes";
    drive.write_list("ann;P;x\r\n");
    ASSERT_EQ(::chmod(drive.list_path.c_str(), 0400), 0);
    start_recording_calls();
    set_attributes(USER_LIST_PATH, ATTR_READ_ONLY | ATTR_HIDDEN);
    std::vector<std::string> calls = stop_recording_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "fchmod user.lis"), 0) << "the list was made writable";
    EXPECT_EQ(drive.list_mode(), 0400u);
    if (::geteuid() == 0) {
        EXPECT_EQ(drive.dos_attribute(), "0x3");
    }
}

}  // namespace
