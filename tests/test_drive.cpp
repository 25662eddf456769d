/*
 * Gives each test its own drive folder and the user list inside it, and builds list contents from
 * accounts. The constructor makes a fresh folder, points KORVANE_DRIVE_C at it and calls
 * forget_list_folder; the destructor reverses each of those steps and deletes the folder.
 * block_saves and unblock_saves freeze and thaw the folder with the immutable flag. make_record
 * stores each password in its scrambled form, and list_lines joins records into the file's text.
 */
#include "test_drive.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "store/list_folder.h"
#include "store/list_lock.h"
#include "store/list_save.h"
#include "store/scramble.h"

namespace {

// Where the drives are made: root uses a list only along a path that no
// one but root and the list's owner can change, which /tmp is not.
std::string drives_folder()
{
    // Only root needs the protected folder; other users' drives go under /tmp.
    if (::geteuid() != 0)
        return "/tmp";
    const char* folder = "/run/korvane-test-drives";
    ::mkdir(folder, 0755);
    struct stat info {};
    // lstat rather than stat, so a symbolic link at this path fails the directory check. The
    // result of mkdir is not checked, because a folder that already exists passes if it is root's
    // and not writable by group or others.
    if (::lstat(folder, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0 || (info.st_mode & 022) != 0)
        throw std::runtime_error("/run/korvane-test-drives is not root's own folder");
    return folder;
}

// Sets or clears the immutable flag of the folder `path`.
bool set_immutable(const std::string& path, bool on)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    // The current flags are read first so that only the immutable bit changes; if reading fails,
    // no set is tried.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

test_drive::test_drive()
{
    std::string pattern = drives_folder() + "/korvane-drive-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    folder = pattern;
    list_path = folder + "/user.lis";
    setenv("KORVANE_DRIVE_C", folder.c_str(), 1);
    // The variable is set before this call.
    forget_list_folder();
}

bool test_drive::block_saves() const
{
    // The lock file is made first: only new files are refused.
    int lock = ::open((list_path + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0)
        return false;
    ::close(lock);
    // Once the folder is immutable, no entry in it can be created, renamed or removed, but the
    // lock file already exists.
    return set_immutable(folder, true);
}

void test_drive::unblock_saves() const { set_immutable(folder, false); }

test_drive::test_drive(const std::vector<user_record>& accounts) : test_drive() { write_list(list_lines(accounts)); }

test_drive::~test_drive()
{
    unblock_saves();
    forget_list_folder();
    std::error_code ignored;
    // The folder's permissions are restored before removal so that remove_all can enter it and
    // delete its files; every error here is ignored.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(folder, ignored);
    unsetenv("KORVANE_DRIVE_C");
}

void test_drive::write_list(const std::string& bytes) const
{
    ::chmod(list_path.c_str(), 0600);
    write_file(list_path, bytes);
}

std::string test_drive::read_list() const { return read_file(list_path); }

bool test_drive::list_exists() const { return std::filesystem::exists(list_path); }

unsigned test_drive::list_mode() const
{
    struct stat info {};
    if (::lstat(list_path.c_str(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

std::string test_drive::dos_attribute() const
{
    char text[32];
    // An attribute longer than 32 bytes makes the call fail, and a negative n gives an empty
    // string.
    ssize_t n = ::lgetxattr(list_path.c_str(), "user.DOSATTRIB", text, sizeof text);
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

void test_drive::set_dos_attribute(const std::string& text) const
{
    if (text.empty())
        ::lremovexattr(list_path.c_str(), "user.DOSATTRIB");
    else
        ::lsetxattr(list_path.c_str(), "user.DOSATTRIB", text.data(), text.size(), 0);
}

void test_drive::seal_list() const
{
    ::chmod(list_path.c_str(), 0600);
    // The attribute is set while the file is still writable, and only then is the file made
    // read-only.
    set_dos_attribute("0x3");
    ::chmod(list_path.c_str(), 0400);
}

bool test_drive::keeps_user_attributes() const
{
    std::string probe = folder + "/probe";
    std::ofstream(probe).put('x');
    // A failed set shows that this file system does not keep user attributes.
    bool kept = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    ::unlink(probe.c_str());
    return kept;
}

bool save_locked(const user_table& table, int updated, const std::string& path)
{
    // An empty path locks the list at its usual place.
    list_lock lock = path.empty() ? lock_user_list() : lock_user_list_at(path.c_str());
    return lock.held() && save_user_list(lock, table, updated);
}

std::string stored_form(const char* name, const char* password)
{
    char name_buffer[USER_NAME_MAX + 2] = {};
    char form[9] = {};
    std::strncpy(name_buffer, name, USER_NAME_MAX);
    // The zeroed 9-byte buffer keeps at most 8 characters plus a terminator: "annpass" fits whole,
    // while "longpassword" becomes "longpass".
    std::strncpy(form, password, 8);
    scramble_password(form, name_buffer);
    return form;
}

user_record make_record(const char* name, const char* password, const char* last_login)
{
    user_record record{};
    // The record starts zeroed, and copying at most size - 1 bytes leaves the final byte as a
    // terminator.
    std::strncpy(record.name, name, sizeof record.name - 1);
    std::strncpy(record.password, stored_form(name, password).c_str(), sizeof record.password - 1);
    std::strncpy(record.last_login, last_login, sizeof record.last_login - 1);
    return record;
}

std::string list_line(const user_record& record)
{
    // Each line is three fields joined by semicolons, with a CRLF ending.
    return std::string(record.name) + ";" + record.password + ";" + record.last_login + "\r\n";
}

std::string list_lines(const std::vector<user_record>& records)
{
    std::string file;
    for (const user_record& r : records)
        file += list_line(r);
    return file;
}
