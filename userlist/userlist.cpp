// userlist's command line and its init and passwd commands; show and check
// are in report.cpp.
#include "userlist/userlist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/auth_log.h"
#include "platform/files.h"
#include "platform/messages.h"
#include "platform/program.h"
#include "store/drive_c.h"
#include "store/list_format.h"
#include "store/list_edit.h"
#include "store/list_read.h"
#include "store/scramble.h"
#include "store/typed_twice.h"
#include "store/user_table.h"
#include "terminal/backend.h"
#include "terminal/keyboard.h"
#include "userlist/commands.h"
#include "userlist/config.h"
#include "userlist/list_check.h"

namespace {

constexpr char CTRL_C = 3;

// ---- init -------------------------------------------------------------------------------

// Refuses a list that already holds something: init only ever starts a list.
int list_is_free(list_file& file)
{
    int status = read_list_file(file);
    if (status == EXIT_NO_LIST)
        return EXIT_DONE;
    if (status != EXIT_DONE || file.length == 0)
        return status;
    static list_check check;
    check_list_bytes(file.bytes, file.length, check);
    if (check.table.count > 0)
        return refuse(EXIT_PROBLEMS,
                      "%s already holds %d record%s: init changes nothing (the administrator sets "
                      "passwords and adds accounts with %s)",
                      file.path, check.table.count, check.table.count == 1 ? "" : "s", master_name());
    return refuse(EXIT_PROBLEMS, "%s holds no record but is not empty: init changes nothing; see '%s check'",
                  file.path, invoked_name());
}

// Refuses a name that the list cannot hold soundly.
int name_is_sound(const char (&name)[USER_NAME_MAX + 1])
{
    if (std::strchr(name, CTRL_C) != nullptr)
        return refuse(EXIT_PROBLEMS, "cancelled: nothing written");
    switch (check_name(name, sizeof name).problem) {
    case NAME_SOUND:
        return EXIT_DONE;
    case NAME_EMPTY:
        return refuse(EXIT_PROBLEMS, "an empty name is refused: nothing written");
    case NAME_SEPARATOR:
        return refuse(EXIT_PROBLEMS, "a name cannot hold ';', the separator of the list: nothing written");
    case NAME_TOO_LONG:  // read_line keeps no more than the list holds
    case NAME_CONTROL:
        break;
    }
    return refuse(EXIT_PROBLEMS, "a name cannot hold a control character: nothing written");
}

// Reads one entry of the new password; refuses (cancelled) when it holds
// Ctrl-C, and when it is longer than a password can be.
int read_entry(const char* prompt, password_buffer& entry)
{
    bool fits = read_password(prompt, entry);
    if (std::memchr(entry, CTRL_C, PASSWORD_MAX) != nullptr)
        return refuse(EXIT_PROBLEMS, "cancelled: nothing written");
    if (!fits)
        return refuse(EXIT_PROBLEMS,
                      "a password has at most %d bytes (a character outside ASCII takes 2 to 4): nothing written",
                      PASSWORD_MAX);
    return EXIT_DONE;
}

// Keeps the stored form under `name` of the first entry in `form` when the
// two agree (the one rule, store/typed_twice.h) and are not empty.
int agreeing_forms(password_buffer& first, const password_buffer& second, char* name, password_buffer& form)
{
    if (!entries_agree(first, second))
        return refuse(EXIT_PROBLEMS, "Verify error: the two entries differ; nothing written");
    if (first[0] == '\0')
        return refuse(EXIT_PROBLEMS, "an empty password is refused: nothing written");
    scramble_password(first, name);
    std::memcpy(form, first, sizeof form);
    return EXIT_DONE;
}

// Asks for the new password twice and makes its stored form under `name`.
// The typed entries are wiped before it returns.
int read_new_password(char* name, password_buffer& form)
{
    password_buffer first{};
    password_buffer second{};
    int status = read_entry("Password: ", first);
    if (status == EXIT_DONE)
        status = read_entry("Verify  : ", second);
    if (status == EXIT_DONE)
        status = agreeing_forms(first, second, name, form);
    explicit_bzero(first, sizeof first);
    explicit_bzero(second, sizeof second);
    return status;
}

// Says why an edit of the list wrote nothing, or not for sure: one line,
// in the auth log too.
int edit_failed(const char* path, const edit_result& edit)
{
    if (edit.outcome == EDIT_BUSY) {
        auth_log(AUTH_ERR, "%s is busy: another program is writing it; nothing written", path);
        return refuse(EXIT_CANNOT_USE, "%s is busy: another program is writing it; nothing written", path);
    }
    if (edit.outcome == EDIT_NO_LOCK) {
        auth_log(AUTH_ERR, "cannot lock %s: %s", path, edit_reason(edit));
        return refuse(EXIT_CANNOT_USE, "cannot lock %s: %s", path, edit_reason(edit));
    }
    if (edit.outcome == EDIT_UNREADABLE) {
        auth_log(AUTH_ERR, "cannot read %s: %s", path, edit_reason(edit));
        return refuse(EXIT_CANNOT_USE, "cannot read %s: %s", path, edit_reason(edit));
    }
    if (edit.outcome == EDIT_NOT_FLUSHED) {
        auth_log(AUTH_ERR, "cannot flush the folder of %s: %s; %s", path, edit_reason(edit), edit_meaning(edit));
        return refuse(EXIT_CANNOT_USE, "cannot flush the folder of %s: %s; %s", path, edit_reason(edit),
                      edit_meaning(edit));
    }
    auth_log(AUTH_ERR, "cannot write %s: %s; %s", path, edit_reason(edit), edit_meaning(edit));
    return refuse(EXIT_CANNOT_USE, "cannot write %s: %s; %s", path, edit_reason(edit), edit_meaning(edit));
}

// The change's refusals.
constexpr int CHANGE_NOT_FREE = 1;  // init: the list holds something by now
constexpr int CHANGE_GONE = 2;      // passwd: the account left the list

// Writes the one-record list in one edit of the list (store/list_edit.h),
// read-only and hidden as it is written; refuses when the list holds
// anything by then.
int write_administrator(list_file& file, const char* name, const password_buffer& form)
{
    user_record administrator{};
    std::snprintf(administrator.name, sizeof administrator.name, "%s", name);
    set_stored_form(administrator, form);
    time_text_buffer now;
    time_text(current_time(), now);
    std::snprintf(administrator.last_login, sizeof administrator.last_login, "%s", now);
    edit_result edit = edit_user_list_in(file.folder, [administrator](list_now& list) {
        // Only a list the folder says is not there, or one read as empty:
        // never one that could not be read.
        if (!list_missing(list.read) && !(list.read.how == LIST_OPENED && list.read.length == 0))
            return CHANGE_NOT_FREE;
        list.table = user_table{};
        list.table.records[0] = administrator;
        list.table.count = 1;
        list.updated = 0;
        return 0;
    });
    explicit_bzero(&administrator, sizeof administrator);
    const char* path = file.path;
    if (edit.outcome == EDIT_REFUSED) {
        int status = list_is_free(file);  // says what it holds now
        return status != EXIT_DONE ? status : refuse(EXIT_PROBLEMS, "%s is no longer free: nothing written", path);
    }
    if (!edit.saved())
        return edit_failed(path, edit);
    auth_log(AUTH_NOTICE, "USER LIST CREATED (%s) WITH ADMINISTRATOR %s", path, name);
    unsigned achieved = edit.attributes;  // said as they are, not as asked for
    print("\nWrote %s: its one record is the administrator \"%s\" (owner only%s%s).\n", path, name,
          (achieved & ATTR_READ_ONLY) != 0 ? ", read-only" : ", still writable",
          (achieved & ATTR_HIDDEN) != 0 ? ", hidden" : "; not hidden: the attribute user.DOSATTRIB could not be set");
    return EXIT_DONE;
}

// ---- passwd ------------------------------------------------------------------------------

// Refuses unless this program runs as the list's owner: a list saved by
// anyone else would belong to them, and its owner could no longer read it.
int run_by_owner(const list_file& file)
{
    if (file.owner == ::geteuid())
        return EXIT_DONE;
    return refuse(EXIT_CANNOT_USE, "only the owner of %s (uid %u) can set passwords in it: nothing changed",
                  file.path, file.owner);
}

// Refuses a name no record of the list as read now bears.
int account_exists(const list_file& file, const char* name, const char* shown)
{
    static list_check check;
    check_list_bytes(file.bytes, file.length, check);
    if (check.table.count > 0 && last_record_named(check.table, name) >= 0)
        return EXIT_DONE;
    return refuse(EXIT_PROBLEMS, "%s holds no account named \"%s\": nothing changed (see '%s show')", file.path,
                  shown, invoked_name());
}

// Gives the last record named `name` the stored form `form` in the list as
// it is now, in one edit of the list; nothing else of the list changes.
int save_password(const list_file& file, const char* name, const char* shown, const password_buffer& form)
{
    struct password_change {
        char name[USER_NAME_MAX + 1];
        password_buffer form;
    } change{};
    std::snprintf(change.name, sizeof change.name, "%s", name);
    std::memcpy(change.form, form, sizeof change.form);
    edit_result edit = edit_user_list_in(file.folder, [change](list_now& list) {
        int slot = last_record_named(list.table, change.name);
        if (slot < 0)
            return CHANGE_GONE;
        set_stored_form(list.table.records[slot], change.form);
        return 0;
    });
    explicit_bzero(&change, sizeof change);
    if (edit.outcome == EDIT_REFUSED)
        return refuse(EXIT_PROBLEMS, "the account \"%s\" left %s meanwhile: nothing changed", shown, file.path);
    if (edit.maybe_changed() && edit.outcome != EDIT_UNKNOWN)
        auth_log(AUTH_NOTICE, "PASSWORD CHANGED FOR %s BY THE LIST'S OWNER (uid %u)", shown,
                 static_cast<unsigned>(::geteuid()));
    return edit.saved() ? EXIT_DONE : edit_failed(file.path, edit);
}

void print_usage()
{
    native_path_buffer path;
    path_for_help(USER_LIST_PATH, path);
    print("Usage: %s COMMAND\n"
          "Sets up and checks the Korvane user list, the accounts of login and master.\n"
          "\n"
          "Commands:\n"
          "  init       create the list with its administrator (asks for the name and\n"
          "             the password twice); only when there is no list or an empty one\n"
          "  show       list the accounts: number, name, password state, last login, and\n"
          "             which one is the administrator\n"
          "  check      report, line by line, what the programs would read differently\n"
          "             from the file or lose at their next save\n"
          "  passwd NAME  set the password of the account NAME (asks for it twice);\n"
          "             for the list's owner, also when the administrator's is forgotten\n"
          "  --help     show this help\n"
          "  --version  show the version\n"
          "\n"
          "The user list: %s\n"
          "(the folder named by KORVANE_DRIVE_C, else the one fixed at build time).\n"
          "\n"
          "Exit status: 0 done (check: the list is clean), 1 problems found or init\n"
          "refused, 2 wrong command line, 3 no user list, 4 the list or its folder\n"
          "cannot be read or written.\n",
          invoked_name(), path);
}

}  // namespace

int run_init()
{
    static list_file file;
    if (int status = take_list_folder(file, true); status != EXIT_DONE)
        return status;
    if (int status = list_is_free(file); status != EXIT_DONE)
        return status;

    print("Creating the user list %s.\n"
          "Its first account is the administrator: only that one can use %s.\n\n",
          file.path, master_name());
    ignore_break();  // keys one by one, nothing echoed at the password prompts
    char name[USER_NAME_MAX + 1] = {};
    print("Administrator name: ");
    read_line(name, USER_NAME_MAX);
    print("\n");
    if (int status = name_is_sound(name); status != EXIT_DONE)
        return status;
    password_buffer form{};
    if (int status = read_new_password(name, form); status != EXIT_DONE)
        return status;
    int status = write_administrator(file, name, form);  // looked at again under the lock: one writer at a time
    explicit_bzero(form, sizeof form);
    return status;
}

int run_passwd(const char* name)
{
    static list_file file;
    if (int status = read_existing_list(file); status != EXIT_DONE)
        return status;
    if (int refused = run_by_owner(file); refused != EXIT_DONE)
        return refused;
    char shown[4 * USER_NAME_MAX + 1];  // the name as typed may hold anything
    escape_text(name, shown, sizeof shown);
    if (int refused = account_exists(file, name, shown); refused != EXIT_DONE)
        return refused;

    print("Setting the password of \"%s\" in %s.\n", shown, file.path);
    ignore_break();  // keys one by one, nothing echoed at the password prompts
    char salt[USER_NAME_MAX + 1] = {};
    std::snprintf(salt, sizeof salt, "%s", name);
    password_buffer form{};
    int status = read_new_password(salt, form);
    if (status == EXIT_DONE)
        status = save_password(file, name, shown, form);
    explicit_bzero(form, sizeof form);
    if (status == EXIT_DONE)
        print("\nPassword of \"%s\" updated.\n", shown);
    return status;
}

int run_userlist(int argc, char** argv)
{
    if (argc > 0 && argv[0] != nullptr)
        set_program_name(argv[0]);
    if (argc == 3 && std::strcmp(argv[1], "passwd") == 0)
        return run_passwd(argv[2]);
    if (argc == 2 && std::strcmp(argv[1], "passwd") == 0)
        return refuse(EXIT_USAGE, "passwd needs the name of an account; try '%s --help'", invoked_name());
    if (argc != 2)
        return refuse(EXIT_USAGE, "%s; try '%s --help'", argc < 2 ? "no command given" : "one command at a time",
                      invoked_name());
    const char* command = argv[1];
    if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0) {
        print_usage();
        return EXIT_DONE;
    }
    if (std::strcmp(command, "--version") == 0) {
        print_version();
        return EXIT_DONE;
    }
    if (std::strcmp(command, "init") == 0)
        return run_init();
    if (std::strcmp(command, "show") == 0)
        return run_show();
    if (std::strcmp(command, "check") == 0)
        return run_check();
    return refuse(EXIT_USAGE, "unknown command \"%s\"; try '%s --help'", command, invoked_name());
}
