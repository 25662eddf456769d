// Whether this run's user list lets someone log in, and the refusal login
// and master give when it does not. Other programs word their own.
#include "store/list_usable.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/messages.h"
#include "platform/program.h"
#include "store/config.h"

list_judgement judge_user_list()
{
    list_judgement judged{};
    if (!native_path(USER_LIST_PATH, judged.path)) {
        judged.verdict = LIST_UNNAMED;
        return judged;
    }
    static unsigned char bytes[LIST_READ_MAX];
    const list_folder* folder = user_list_folder();
    if (folder == nullptr) {
        judged.verdict = LIST_NO_FOLDER;
        return judged;
    }
    judged.read = read_list_in(*folder, bytes, sizeof bytes);
    if (judged.read.how != LIST_OPENED)
        judged.verdict = LIST_NOT_READ;
    else if (table_of_bytes(bytes, judged.read.length).count == 0)
        judged.verdict = LIST_NO_RECORDS;
    else
        judged.verdict = LIST_USABLE;
    return judged;
}

bool user_list_usable()
{
    const list_judgement judged = judge_user_list();
    if (judged.verdict == LIST_UNNAMED) {
        say_error("the user list cannot be named: KORVANE_DRIVE_C is too long");
        return false;
    }
    const list_folder& held = held_list_folder();
    const list_read& read = judged.read;
    char why[LIST_TROUBLE_MAX + 32];
    char remedy[96] = "";
    if (judged.verdict == LIST_NO_FOLDER ? held.error == ENOENT
                                         : read.how == LIST_UNREADABLE && read.error == ENOENT) {
        std::snprintf(why, sizeof why, "missing");
        program_name_buffer userlist;
        name_beside("userlist", userlist);
        std::snprintf(remedy, sizeof remedy, "; create it with '%s init'", userlist);
    } else if (judged.verdict == LIST_NO_FOLDER)
        std::snprintf(why, sizeof why, "unreadable (%s)",
                      held.unsafe || held.error == LIST_NO_ANSWER_ERRNO ? held.trouble : std::strerror(held.error));
    else if (read.how == LIST_LINK || read.how == LIST_NOT_PLAIN)
        std::snprintf(why, sizeof why, "unreadable (not a plain file)");
    else if (read.how != LIST_OPENED)
        std::snprintf(why, sizeof why, "unreadable (%s)", unreadable_because(read));
    else if (judged.verdict == LIST_NO_RECORDS)
        std::snprintf(why, sizeof why, "no records");
    else
        return true;
    say_error("user list %s: %s; nobody could log in%s", judged.path, why, remedy);
    return false;
}
