#include "test_drive.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "store/scramble.h"

test_drive::test_drive()
{
    char pattern[] = "/tmp/korvane-drive-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    folder = pattern;
    list_path = folder + "/user.lis";
    setenv("KORVANE_DRIVE_C", folder.c_str(), 1);
}

test_drive::test_drive(const std::vector<user_record>& accounts) : test_drive() { write_list(list_lines(accounts)); }

test_drive::~test_drive()
{
    std::error_code ignored;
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
    set_dos_attribute("0x3");
    ::chmod(list_path.c_str(), 0400);
}

bool test_drive::keeps_user_attributes() const
{
    std::string probe = folder + "/probe";
    std::ofstream(probe).put('x');
    bool kept = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    ::unlink(probe.c_str());
    return kept;
}

bool save_locked(const user_table& table, int updated, const std::string& path)
{
    list_lock lock;
    if (path.empty())
        return lock_user_list(lock) == LOCK_HELD && save_user_list(lock, table, updated);
    return lock_user_list_at(path.c_str(), lock) == LOCK_HELD && save_user_list_to(lock, path.c_str(), table, updated);
}

std::string stored_form(const char* name, const char* password)
{
    char name_buffer[NAME_MAX + 2] = {};
    char password_buffer[9] = {};
    std::strncpy(name_buffer, name, NAME_MAX);
    std::strncpy(password_buffer, password, 8);
    scramble_password(password_buffer, name_buffer);
    return password_buffer;
}

user_record make_record(const char* name, const char* password, const char* last_login)
{
    user_record record{};
    std::strncpy(record.name, name, sizeof record.name - 1);
    std::strncpy(record.password, stored_form(name, password).c_str(), sizeof record.password - 1);
    std::strncpy(record.last_login, last_login, sizeof record.last_login - 1);
    return record;
}

std::string list_line(const user_record& record)
{
    return std::string(record.name) + ";" + record.password + ";" + record.last_login + "\r\n";
}

std::string list_lines(const std::vector<user_record>& records)
{
    std::string file;
    for (const user_record& r : records)
        file += list_line(r);
    return file;
}
