// show and check: what the programs read from the list, and every problem
// the checker finds in it.
#include <cerrno>
#include <cstdio>

#include "platform/program.h"
#include "store/config.h"
#include "store/list_folder.h"
#include "store/list_format.h"
#include "store/list_lock.h"
#include "store/list_names.h"
#include "store/scramble.h"
#include "store/user_table.h"
#include "userlist/commands.h"
#include "userlist/config.h"
#include "userlist/list_check.h"
#include "userlist/record_check.h"
#include "userlist/userlist.h"

namespace {

// What lies beside the list: a lock file that is not a plain file (no
// writer can take the lock, so every save fails), and what a save cut short
// left behind (the next writer removes such files once it holds the lock;
// a folder at such a name stops nothing but stays).
void find_what_stops_a_save(const list_file& file, list_check& check)
{
    const list_folder& folder = file.folder;
    const int folder_length = static_cast<int>(folder.name - folder.path - 1);
    static beside_list found;
    if (!look_beside_list(folder, found)) {
        if (errno == LIST_NO_ANSWER_ERRNO)
            add_finding(check, 0, "the folder of %s could not be read: the list's file server is not answering",
                        file.path);
        return;
    }
    native_path_buffer beside;
    if (found.lock_kind != 0 && lock_file_path(file.path, beside, sizeof beside))
        add_finding(check, 0, "its lock file %s is %s, not a plain file: every save fails until it is removed", beside,
                    file_kind(found.lock_kind));
    for (int i = 0; i < found.leftovers && i < LEFTOVERS_KEPT; ++i) {
        if (found.leftover_is_folder[i])
            add_finding(check, 0, "%.*s/%s, named as a save's temporary file, is a folder: no save uses it, but nothing removes it",
                        folder_length, folder.path, found.leftover[i]);
        else
            add_finding(check, 0, "%.*s/%s was left by a save cut short: the next writer removes it", folder_length,
                        folder.path, found.leftover[i]);
    }
    if (found.leftovers > LEFTOVERS_KEPT)
        add_finding(check, 0, "%d more files were left by saves cut short: the next writer removes them",
                    found.leftovers - LEFTOVERS_KEPT);
}

// Reads and checks the list for show and check, which need one, so that
// both count the same problems: those of the lines and those of the file
// as a whole. The check's table is what the programs' loader reads.
int read_checked_list(list_file& file, list_check& check)
{
    if (int status = read_existing_list(file); status != EXIT_DONE)
        return status;
    check_list_bytes(file.bytes, file.length, check);
    if (file.size > LIST_BYTES_MAX)
        add_finding(check, 0, "the file holds %lld bytes, far more than seven records take: only the first %d are checked",
                    file.size, LIST_BYTES_MAX);
    if ((file.mode & 077) != 0)
        add_finding(check, 0, "other users may read or write the list (mode %04o): the programs keep it owner-only",
                    file.mode);
    if ((file.attributes & ATTR_READ_ONLY) == 0)
        add_finding(check, 0, "the list is writable (mode %04o): the programs keep it read-only, since every save replaces it",
                    file.mode);
    if ((file.attributes & ATTR_HIDDEN) == 0)
        add_finding(check, 0, "the list is not hidden (no hidden bit in its attribute user.DOSATTRIB): the programs keep it hidden");
    find_what_stops_a_save(file, check);
    return EXIT_DONE;
}

}  // namespace

int run_show()
{
    static list_file file;
    static list_check check;
    if (int status = read_checked_list(file, check); status != EXIT_DONE)
        return status;
    const user_table& table = check.table;
    if (table.count == 0)
        return refuse(EXIT_PROBLEMS, "%s holds no record: nobody can log in; create the administrator with '%s init'",
                      file.path, invoked_name());

    print("User list %s: %d record%s\n\n", file.path, table.count, table.count == 1 ? "" : "s");
    print("No.  %-10s  %-8s  %-24s  %s\n", "Name", "Password", "Last login", "Role");
    for (int i = 0; i < table.count; ++i) {
        const user_record& record = table.records[i];
        char name[4 * USER_NAME_MAX + 1];
        escape_text(record.name, name, sizeof name);
        const char* last_login = record.last_login[0] == '\0'          ? "never"
                                 : is_time_text(record.last_login) ? record.last_login
                                                                   : "(not a time text)";
        const char* password = is_stored_form(record.password) ? "set" : "unusable";
        if (i == 0)
            print("%3d  %-10s  %-8s  %-24s  administrator\n", i + 1, name, password, last_login);
        else
            print("%3d  %-10s  %-8s  %s\n", i + 1, name, password, last_login);
    }
    int problems = check.count + check.not_listed;
    if (problems > 0)
        return refuse(EXIT_PROBLEMS, "the list has %d problem%s: see '%s check'", problems, problems == 1 ? "" : "s",
                      invoked_name());
    return EXIT_DONE;
}

int run_check()
{
    static list_file file;
    static list_check check;
    if (int status = read_checked_list(file, check); status != EXIT_DONE)
        return status;
    for (int i = 0; i < check.count; ++i) {
        const finding& f = check.findings[i];
        if (f.line > 0)
            print("%s:%d: %s\n", file.path, f.line, f.text);
        else
            print("%s: %s\n", file.path, f.text);
    }
    if (check.not_listed > 0)
        print("%s: %d more problems not listed\n", file.path, check.not_listed);
    int problems = check.count + check.not_listed;
    int records = check.table.count;
    if (problems == 0) {
        print("%s: %d record%s, no problems\n", file.path, records, records == 1 ? "" : "s");
        return EXIT_DONE;
    }
    print("%s: %d record%s read, %d problem%s\n", file.path, records, records == 1 ? "" : "s", problems,
          problems == 1 ? "" : "s");
    return EXIT_PROBLEMS;
}
