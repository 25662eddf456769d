// Whether this run's user list lets someone log in, and the refusal login
// and master give when it does not. Other programs word their own.
#include "store/list_usable.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/messages.h"
#include "platform/program.h"
#include "store/config.h"
#include "store/drive_c.h"
#include "store/scramble.h"

namespace {

// A list that was read: whether one of the records that may log in admits
// a password.
list_usability judge_records(const user_table& table, list_admitting who)
{
    // A list read with no records at all can admit nobody, whichever records may log in.
    if (table.count == 0)
        return LIST_NO_RECORDS;
    // Only record 0 is looked at for FIRST_RECORD_ADMITS, every record otherwise. Example: three
    // records, where only the third holds a stored form, are LIST_USABLE for ANY_RECORD_ADMITS but
    // LIST_NO_PASSWORD for FIRST_RECORD_ADMITS.
    const int admitting = who == FIRST_RECORD_ADMITS ? 1 : table.count;
    for (int i = 0; i < admitting; ++i)
        if (is_stored_form(table.records[i].password))
            return LIST_USABLE;
    return LIST_NO_PASSWORD;
}

}  // namespace

// The verdict is settled in the enum's order: naming, then the folder, then the reading, then the
// records. `read` stays zeroed unless the folder opened.
list_judgement judge_user_list(list_admitting who)
{
    list_judgement judged{};
    if (!native_path(USER_LIST_PATH, judged.path)) {
        judged.verdict = LIST_UNNAMED;
        return judged;
    }
    // Being static, the LIST_READ_MAX bytes are not taken from the stack on each call.
    static unsigned char bytes[LIST_READ_MAX];
    const list_folder* folder = user_list_folder();
    if (folder == nullptr) {
        judged.verdict = LIST_NO_FOLDER;
        return judged;
    }
    judged.read = read_list_in(*folder, bytes, sizeof bytes);
    if (judged.read.how != LIST_OPENED)
        judged.verdict = LIST_NOT_READ;
    else
        judged.verdict = judge_records(table_of_bytes(bytes, judged.read.length), who);
    return judged;
}

// A folder refused as unsafe is never taken for a timeout, even when its error would say so.
bool server_not_answering(const list_judgement& judged)
{
    if (judged.verdict == LIST_NO_FOLDER)
        return !held_list_folder().unsafe && held_list_folder().error == LIST_NO_ANSWER_ERRNO;
    return judged.verdict == LIST_NOT_READ && judged.read.how == LIST_NO_ANSWER;
}

bool user_list_usable(list_admitting who) { return usable_or_said(judge_user_list(who), who); }

// LIST_UNNAMED is handled first because `path` is not filled then, and the message below prints
// it.
bool usable_or_said(const list_judgement& judged, list_admitting who)
{
    if (judged.verdict == LIST_UNNAMED) {
        say_error("the user list cannot be named: KORVANE_DRIVE_C is too long");
        return false;
    }
    const list_folder& held = held_list_folder();
    const list_read& read = judged.read;
    char why[LIST_TROUBLE_MAX + 32];
    char remedy[96] = "";
    // When the folder itself is absent, its own ENOENT counts as missing. Otherwise only
    // list_missing does, and only then is the userlist program beside this one suggested with
    // "init".
    if (judged.verdict == LIST_NO_FOLDER ? held.error == ENOENT
                                         : list_missing(read)) {
        std::snprintf(why, sizeof why, "missing");
        program_name_buffer userlist;
        name_beside("userlist", userlist);
        std::snprintf(remedy, sizeof remedy, "; create it with '%s init'", userlist);
    } else if (judged.verdict == LIST_NO_FOLDER)
        std::snprintf(why, sizeof why, "unreadable (%s)",
                      held.unsafe                           ? held.trouble
                      : held.error == LIST_NO_ANSWER_ERRNO ? "the list's file server is not answering"
                                                           : std::strerror(held.error));
    else if (read.how == LIST_LINK || read.how == LIST_NOT_PLAIN)
        std::snprintf(why, sizeof why, "unreadable (not a plain file)");
    else if (read.how != LIST_OPENED)
        std::snprintf(why, sizeof why, "unreadable (%s)", unreadable_because(read));
    else if (judged.verdict == LIST_NO_RECORDS)
        std::snprintf(why, sizeof why, "no records");
    else if (judged.verdict == LIST_NO_PASSWORD)
        std::snprintf(why, sizeof why, "%s",
                      who == FIRST_RECORD_ADMITS ? "its first record (the administrator) has no usable password"
                                                 : "no record with a usable password");
    else
        return true;
    // Example: "user list <path>: missing; nobody could log in; create it with '<userlist> init'".
    // `remedy` stays empty for every other reason.
    say_error("user list %s: %s; nobody could log in%s", judged.path, why, remedy);
    return false;
}
