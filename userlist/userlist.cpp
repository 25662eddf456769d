#include "userlist/userlist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "store/scramble.h"
#include "store/user_list.h"
#include "userlist/config.h"
#include "userlist/list_check.h"

#ifndef KORVANE_VERSION
#define KORVANE_VERSION "unknown"
#endif

namespace {

// The name the program was started under, for its messages.
char program_name[64] = "userlist";

constexpr char CTRL_C = 3;

// ---- Output ---------------------------------------------------------------------

void say_to(bool to_errors, const char* format, va_list args)
{
    char text[NATIVE_PATH_MAX + 512];
    int n = std::vsnprintf(text, sizeof text, format, args);
    if (n < 0)
        return;
    std::size_t length = n < static_cast<int>(sizeof text) ? static_cast<std::size_t>(n) : sizeof text - 1;
    if (to_errors)
        write_err(std::string_view(text, length));
    else
        write_out(std::string_view(text, length));
}

// printf to standard output, with no limit short of a path's length.
__attribute__((format(printf, 1, 2))) void say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    say_to(false, format, args);
    va_end(args);
}

// One line "<program>: <message>" on standard error; returns `status`.
__attribute__((format(printf, 2, 3))) int refuse(int status, const char* format, ...)
{
    char message[NATIVE_PATH_MAX + 256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    write_err(program_name);
    write_err(": ");
    write_err(message);
    write_err("\n");
    return status;
}

// ---- The list file ----------------------------------------------------------------

enum list_state { LIST_READ, LIST_MISSING, LIST_UNREADABLE };

// The user list's bytes as they are on disk (as far as LIST_BYTES_MAX).
struct list_file {
    native_path_buffer path;
    unsigned char bytes[LIST_BYTES_MAX];
    int length;
    long long size;  // bytes the file holds
    unsigned mode;   // its permission bits
};

// Reads the list like the loader opens it: no links, nothing but a plain
// file. Refuses with a message when it cannot be read; a missing list is
// left to the caller.
list_state read_list_file(list_file& file, int& status)
{
    int fd = ::open(file.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        status = EXIT_NO_LIST;
        return LIST_MISSING;
    }
    if (fd < 0 && errno == ELOOP) {
        status = refuse(EXIT_CANNOT_USE, "%s is a symbolic link: the programs never read it", file.path);
        return LIST_UNREADABLE;
    }
    if (fd < 0) {
        status = refuse(EXIT_CANNOT_USE, "cannot read %s: %s", file.path, std::strerror(errno));
        return LIST_UNREADABLE;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        status = refuse(EXIT_CANNOT_USE, "%s is not a plain file: the programs never read it", file.path);
        return LIST_UNREADABLE;
    }
    file.size = info.st_size;
    file.mode = info.st_mode & 07777;
    file.length = 0;
    while (file.length < LIST_BYTES_MAX) {
        ssize_t n = ::read(fd, file.bytes + file.length, static_cast<std::size_t>(LIST_BYTES_MAX - file.length));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            status = refuse(EXIT_CANNOT_USE, "cannot read %s: %s", file.path, std::strerror(error));
            return LIST_UNREADABLE;
        }
        if (n == 0)
            break;
        file.length += static_cast<int>(n);
    }
    ::close(fd);
    status = EXIT_DONE;
    return LIST_READ;
}

// The native path of the user list; refuses when drive C cannot hold it.
bool list_path(native_path_buffer& path, int& status)
{
    if (native_path(USER_LIST_PATH, path))
        return true;
    status = refuse(EXIT_CANNOT_USE, "cannot place the user list: the folder in KORVANE_DRIVE_C is too long");
    return false;
}

// Reads and checks the list for show and check, which need one. The check's
// table is what the programs' loader reads.
bool read_checked_list(list_file& file, list_check& check, int& status)
{
    if (!list_path(file.path, status))
        return false;
    list_state state = read_list_file(file, status);
    if (state == LIST_MISSING)
        status = refuse(EXIT_NO_LIST, "there is no user list %s; create it with '%s init'", file.path,
                        program_name);
    if (state != LIST_READ)
        return false;
    check_list_bytes(file.bytes, file.length, check);
    return true;
}

// ---- init -------------------------------------------------------------------------------

// Makes the folder that stands for drive C when it is missing (one level,
// owner only), saying so. Refuses when there is no such folder to be had.
bool ensure_drive_folder(const char* path, int& status)
{
    native_path_buffer folder;
    std::snprintf(folder, sizeof folder, "%s", path);
    char* slash = std::strrchr(folder, '/');
    if (slash != nullptr && slash != folder)
        *slash = '\0';
    struct stat info;
    if (::stat(folder, &info) == 0 && S_ISDIR(info.st_mode))
        return true;
    if (::stat(folder, &info) == 0) {
        status = refuse(EXIT_CANNOT_USE, "%s, the folder for the user list, is not a folder", folder);
        return false;
    }
    if (::mkdir(folder, DRIVE_FOLDER_MODE) != 0) {
        status = refuse(EXIT_CANNOT_USE, "cannot create the folder %s for the user list: %s", folder,
                        std::strerror(errno));
        return false;
    }
    say("Created the folder %s (owner only).\n", folder);
    return true;
}

// Refuses a list that already holds something: init only ever starts a list.
bool list_is_free(list_file& file, int& status)
{
    list_state state = read_list_file(file, status);
    if (state == LIST_MISSING)
        return true;
    if (state == LIST_UNREADABLE)
        return false;
    if (file.length == 0)
        return true;
    static list_check check;
    check_list_bytes(file.bytes, file.length, check);
    if (check.table.count > 0)
        status = refuse(EXIT_PROBLEMS,
                        "%s already holds %d record%s: init changes nothing (the administrator sets "
                        "passwords and adds accounts with master)",
                        file.path, check.table.count, check.table.count == 1 ? "" : "s");
    else
        status = refuse(EXIT_PROBLEMS, "%s holds no record but is not empty: init changes nothing; see '%s check'",
                        file.path, program_name);
    return false;
}

// Whether the typed name holds a zero byte (Ctrl-@), which would cut it
// short unseen: read_line leaves nothing but zeros behind the name's end.
bool holds_zero_byte(const char (&name)[NAME_MAX + 1])
{
    for (std::size_t i = std::strlen(name); i < sizeof name; ++i)
        if (name[i] != '\0')
            return true;
    return false;
}

// Refuses a name that the list cannot hold soundly.
bool name_is_sound(const char (&name)[NAME_MAX + 1], int& status)
{
    if (std::strchr(name, CTRL_C) != nullptr)
        status = refuse(EXIT_PROBLEMS, "cancelled: nothing written");
    else if (name[0] == '\0')
        status = refuse(EXIT_PROBLEMS, "an empty name is refused: nothing written");
    else if (std::strchr(name, ';') != nullptr)
        status = refuse(EXIT_PROBLEMS, "a name cannot hold ';', the separator of the list: nothing written");
    else if (holds_zero_byte(name))
        status = refuse(EXIT_PROBLEMS, "a name cannot hold a control character: nothing written");
    else {
        for (const char* c = name; *c != '\0'; ++c) {
            unsigned char u = static_cast<unsigned char>(*c);
            if (u < 32 || u == 127) {
                status = refuse(EXIT_PROBLEMS, "a name cannot hold a control character: nothing written");
                return false;
            }
        }
        return true;
    }
    return false;
}

// Reads one entry of the new password; false (cancelled) when it holds Ctrl-C.
bool read_entry(const char* prompt, password_buffer& entry, int& status)
{
    read_password(prompt, entry);
    if (std::memchr(entry, CTRL_C, PASSWORD_LENGTH) == nullptr)
        return true;
    status = refuse(EXIT_PROBLEMS, "cancelled: nothing written");
    return false;
}

// Turns both entries into stored forms under `name`; the first is kept in
// `form` when the two agree and are not empty.
bool agreeing_forms(password_buffer& first, password_buffer& second, char* name, password_buffer& form,
                    int& status)
{
    bool empty = first[0] == '\0';
    scramble_password(first, name);
    scramble_password(second, name);
    if (std::memcmp(first, second, PASSWORD_LENGTH) != 0)
        status = refuse(EXIT_PROBLEMS, "Verify error: the two entries differ; nothing written");
    else if (empty)
        status = refuse(EXIT_PROBLEMS, "an empty password is refused: nothing written");
    else {
        std::memcpy(form, first, sizeof form);
        return true;
    }
    return false;
}

// Asks for the new password twice and makes its stored form under `name`.
// The typed entries are wiped before it returns.
bool read_new_password(char* name, password_buffer& form, int& status)
{
    password_buffer first{};
    password_buffer second{};
    bool made = read_entry("Password: ", first, status) && read_entry("Verify  : ", second, status) &&
                agreeing_forms(first, second, name, form, status);
    explicit_bzero(first, sizeof first);
    explicit_bzero(second, sizeof second);
    return made;
}

// Writes the one-record list and leaves it read-only and hidden.
int write_administrator(const char* path, const char* name, const password_buffer& form)
{
    user_table table{};
    user_record& administrator = table.records[0];
    table.count = 1;
    std::snprintf(administrator.name, sizeof administrator.name, "%s", name);
    std::memcpy(administrator.password, form, PASSWORD_LENGTH);
    time_text_buffer now;
    time_text(current_time(), now);
    std::snprintf(administrator.last_login, sizeof administrator.last_login, "%s", now);
    bool saved = save_user_list(table, 0);
    int error = errno;
    explicit_bzero(administrator.password, sizeof administrator.password);
    if (!saved)
        return refuse(EXIT_CANNOT_USE, "cannot write %s: %s", path, std::strerror(error));
    set_attributes(USER_LIST_PATH, ATTR_READ_ONLY | ATTR_HIDDEN);
    unsigned achieved = file_attributes(USER_LIST_PATH);  // said as they are, not as asked for
    say("\nWrote %s: its one record is the administrator \"%s\" (owner only%s%s).\n", path, name,
        (achieved & ATTR_READ_ONLY) != 0 ? ", read-only" : ", still writable",
        (achieved & ATTR_HIDDEN) != 0 ? ", hidden" : "; not hidden: the attribute user.DOSATTRIB could not be set");
    return EXIT_DONE;
}

// Takes the list's lock, as login and master do before they write;
// refuses when another program keeps it or it cannot be had.
bool lock_list(const char* path, list_lock& lock, int& status)
{
    lock_result locked = lock_user_list(lock);
    if (locked == LOCK_BUSY)
        status = refuse(EXIT_CANNOT_USE, "%s is busy: another program is writing it; nothing written", path);
    else if (locked != LOCK_HELD)
        status = refuse(EXIT_CANNOT_USE, "cannot lock %s: %s", path, std::strerror(errno));
    return locked == LOCK_HELD;
}

void print_usage()
{
    native_path_buffer path;
    if (!native_path(USER_LIST_PATH, path))
        std::snprintf(path, sizeof path, "(none: KORVANE_DRIVE_C is too long)");
    say("Usage: %s COMMAND\n"
        "Sets up and checks the Korvane user list, the accounts of login and master.\n"
        "\n"
        "Commands:\n"
        "  init       create the list with its administrator (asks for the name and\n"
        "             the password twice); only when there is no list or an empty one\n"
        "  show       list the accounts: number, name, password state, last login, and\n"
        "             which one is the administrator\n"
        "  check      report, line by line, what the programs would read differently\n"
        "             from the file or lose at their next save\n"
        "  --help     show this help\n"
        "  --version  show the version\n"
        "\n"
        "The user list: %s\n"
        "(the folder named by KORVANE_DRIVE_C, else the one fixed at build time).\n"
        "\n"
        "Exit status: 0 done (check: the list is clean), 1 problems found or init\n"
        "refused, 2 wrong command line, 3 no user list, 4 the list or its folder\n"
        "cannot be read or written.\n",
        program_name, path);
}

}  // namespace

int run_init()
{
    int status = EXIT_DONE;
    static list_file file;
    if (!list_path(file.path, status) || !ensure_drive_folder(file.path, status) || !list_is_free(file, status))
        return status;

    say("Creating the user list %s.\n"
        "Its first account is the administrator, the only one that can use master.\n\n",
        file.path);
    ignore_break();  // keys one by one, nothing echoed at the password prompts
    char name[NAME_MAX + 1] = {};
    print("Administrator name: ");
    read_line(name, NAME_MAX);
    print("\n");
    if (!name_is_sound(name, status))
        return status;
    password_buffer form{};
    if (!read_new_password(name, form, status))
        return status;
    list_lock lock;  // from the second look at the list to its save: one writer at a time
    if (lock_list(file.path, lock, status) && list_is_free(file, status))
        status = write_administrator(file.path, name, form);
    explicit_bzero(form, sizeof form);
    return status;
}

int run_show()
{
    int status = EXIT_DONE;
    static list_file file;
    static list_check check;
    if (!read_checked_list(file, check, status))
        return status;
    const user_table& table = check.table;
    if (table.count == 0)
        return refuse(EXIT_PROBLEMS, "%s holds no record: nobody can log in; create the administrator with '%s init'",
                      file.path, program_name);

    say("User list %s: %d record%s\n\n", file.path, table.count, table.count == 1 ? "" : "s");
    say("No.  %-10s  %-8s  %-24s  %s\n", "Name", "Password", "Last login", "Role");
    for (int i = 0; i < table.count; ++i) {
        const user_record& record = table.records[i];
        char name[4 * NAME_MAX + 1];
        escape_text(record.name, name, sizeof name);
        const char* last_login = record.last_login[0] == '\0'          ? "never"
                                 : is_time_text(record.last_login) ? record.last_login
                                                                   : "(not a time text)";
        const char* password = is_stored_form(record.password) ? "set" : "unusable";
        if (i == 0)
            say("%3d  %-10s  %-8s  %-24s  administrator\n", i + 1, name, password, last_login);
        else
            say("%3d  %-10s  %-8s  %s\n", i + 1, name, password, last_login);
    }
    int problems = check.count + check.not_listed;
    if (problems > 0)
        return refuse(EXIT_PROBLEMS, "the list has %d problem%s: see '%s check'", problems, problems == 1 ? "" : "s",
                      program_name);
    return EXIT_DONE;
}

int run_check()
{
    int status = EXIT_DONE;
    static list_file file;
    static list_check check;
    if (!read_checked_list(file, check, status))
        return status;
    if (file.size > LIST_BYTES_MAX)
        add_finding(check, 0, "the file holds %lld bytes, far more than seven records take: only the first %d are checked",
                    file.size, LIST_BYTES_MAX);
    if ((file.mode & 077) != 0)
        add_finding(check, 0, "other users may read or write the list (mode %04o): the programs keep it owner-only",
                    file.mode);

    for (int i = 0; i < check.count; ++i) {
        const finding& f = check.findings[i];
        if (f.line > 0)
            say("%s:%d: %s\n", file.path, f.line, f.text);
        else
            say("%s: %s\n", file.path, f.text);
    }
    if (check.not_listed > 0)
        say("%s: %d more problems not listed\n", file.path, check.not_listed);
    int problems = check.count + check.not_listed;
    int records = check.table.count;
    if (problems == 0) {
        say("%s: %d record%s, no problems\n", file.path, records, records == 1 ? "" : "s");
        return EXIT_DONE;
    }
    say("%s: %d record%s read, %d problem%s\n", file.path, records, records == 1 ? "" : "s", problems,
        problems == 1 ? "" : "s");
    return EXIT_PROBLEMS;
}

int run_userlist(int argc, char** argv)
{
    if (argc > 0 && argv[0] != nullptr) {
        const char* slash = std::strrchr(argv[0], '/');
        std::snprintf(program_name, sizeof program_name, "%s", slash != nullptr ? slash + 1 : argv[0]);
    }
    if (argc != 2)
        return refuse(EXIT_USAGE, "%s; try '%s --help'", argc < 2 ? "no command given" : "one command at a time",
                      program_name);
    const char* command = argv[1];
    if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0) {
        print_usage();
        return EXIT_DONE;
    }
    if (std::strcmp(command, "--version") == 0) {
        say("%s (Korvane) %s\n", program_name, KORVANE_VERSION);
        return EXIT_DONE;
    }
    if (std::strcmp(command, "init") == 0)
        return run_init();
    if (std::strcmp(command, "show") == 0)
        return run_show();
    if (std::strcmp(command, "check") == 0)
        return run_check();
    return refuse(EXIT_USAGE, "unknown command \"%s\"; try '%s --help'", command, program_name);
}
