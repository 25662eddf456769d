// The one edit of the user list: lock, read, change, save, in one process of
// its own within one deadline. Not its parts (list_lock, list_read,
// list_save), nor any program's words around it.
#include "store/list_edit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/abandonable.h"
#include "platform/files.h"
#include "platform/monotonic.h"
#include "store/config.h"
#include "store/list_lock.h"

namespace {

// The whole edit, in a process of its own, which holds the lock from its
// first step to its end. What it uses is its own: a copy of the folder
// (its descriptor duplicated), the change, the bytes read; its result
// comes back in its answer.
struct list_editing : abandonable_work {
    list_folder place;
    list_change change;
    long long deadline = 0;
    edit_result result{};
    list_now now{};
    unsigned char bytes[LIST_READ_MAX];

    int descriptor_used() const override { return place.fd; }
    void send_answer(work_answer& answer) override { answer.put_value(result); }
    void take_answer(work_answer& answer) override
    {
        if (!answer.get_value(result)) {
            result = edit_result{};
            result.outcome = EDIT_UNKNOWN;
            result.error = EIO;
        }
    }

    void run() override
    {
        result.outcome = EDIT_NOT_WRITTEN;
        if (!enter_step(EDIT_LOCKING))
            return;
        // 1. The lock, what saves cut short left removed.
        list_lock lock = lock_user_list_in(place);
        if (!lock.held()) {
            result.outcome = lock.result() == LOCK_BUSY ? EDIT_BUSY : EDIT_NO_LOCK;
            result.error = lock.error();
            if (result.outcome == EDIT_NO_LOCK)
                lock_trouble(lock, result.trouble, sizeof result.trouble);
            return;
        }
        // 2. The list as it is now, under the lock; none at all is an
        //    empty table, for the change to judge.
        if (!enter_step(EDIT_READING))
            return;
        now.read = read_list_now(place.fd, place.name, bytes, LIST_READ_MAX, deadline);
        bool missing = list_missing(now.read);
        if (now.read.how != LIST_OPENED && !missing) {
            result.outcome = EDIT_UNREADABLE;
            result.error = now.read.error;
            std::snprintf(result.trouble, sizeof result.trouble, "%s", unreadable_because(now.read));
            return;
        }
        now.table = missing ? user_table{} : table_of_bytes(bytes, now.read.length);
        // 3. The caller's change.
        if (!enter_step(EDIT_CHANGING))
            return;
        result.refusal = change(now);
        result.note = now.note;
        result.updated = now.updated;
        if (result.refusal != 0) {
            result.outcome = EDIT_REFUSED;
            return;
        }
        // 4. Only the seal, when the change asks for it: the list's bytes
        //    stay as they are, its attributes become read-only and hidden
        //    (the others kept), under the lock.
        if (now.seal_only) {
            explicit_bzero(&now.table, sizeof now.table);
            if (!enter_step(EDIT_SEALING))
                return;
            unsigned sealed = now.read.attributes | ATTR_READ_ONLY | ATTR_HIDDEN;
            errno = 0;
            if (set_attributes_at(place.fd, place.name, sealed)) {
                result.outcome = EDIT_SAVED;
                result.attributes = sealed;
            } else {
                result.error = errno != 0 ? errno : EIO;
            }
            return;
        }
        // 5. The save, each of its steps entered only while still waited for.
        save_result saved = save_user_list(lock, now.table, now.updated, this);
        explicit_bzero(&now.table, sizeof now.table);
        result.error = saved.error;
        result.attributes = saved.attributes;
        switch (saved.outcome) {
        case SAVE_DONE:
            result.outcome = EDIT_SAVED;
            break;
        case SAVE_NOT_WRITTEN:
            result.outcome = EDIT_NOT_WRITTEN;
            break;
        case SAVE_NOT_FLUSHED:
            result.outcome = EDIT_NOT_FLUSHED;
            break;
        case SAVE_UNKNOWN:
            result.outcome = EDIT_UNKNOWN;
            break;
        }
    }
};

// Says the result in words, once.
void word(edit_result& result)
{
    if (result.outcome == EDIT_NO_LOCK || result.outcome == EDIT_UNREADABLE)
        return;  // worded by the step that failed
    const char* why = result.outcome == EDIT_BUSY                 ? "another program is writing it"
                      : result.outcome == EDIT_SAVED              ? ""
                      : result.outcome == EDIT_REFUSED            ? "refused by the change"
                      : result.error == LIST_NO_ANSWER_ERRNO      ? "the list's file server is not answering"
                                                                  : std::strerror(result.error);
    std::snprintf(result.trouble, sizeof result.trouble, "%s", why);
}

edit_result failed_before_start(int error)
{
    edit_result result{};
    result.outcome = EDIT_NO_LOCK;
    result.error = error;
    std::snprintf(result.trouble, sizeof result.trouble, "its folder: %s",
                  error == LIST_NO_ANSWER_ERRNO ? "the list's file server is not answering" : std::strerror(error));
    return result;
}

}  // namespace

edit_result edit_user_list_in(const list_folder& folder, const list_change& change)
{
    auto editing = std::make_shared<list_editing>();
    editing->change = change;
    editing->place.fd = ::fcntl(folder.fd, F_DUPFD_CLOEXEC, 0);
    if (editing->place.fd < 0)
        return failed_before_start(errno);
    std::memcpy(editing->place.path, folder.path, sizeof editing->place.path);
    editing->place.name = editing->place.path + (folder.name - folder.path);
    editing->place.owner = folder.owner;
    editing->place.group = folder.group;
    // The one deadline of the whole edit; what the work reads is bounded by
    // it too (a handle that keeps going stale).
    editing->deadline = now_us() + LIST_EDIT_WAIT_MS * 1000LL;
    edit_result result{};
    if (run_until(editing->deadline, editing)) {
        result = editing->result;
        result.step = static_cast<edit_step>(editing->step_reached());
    } else {
        // Given up: the work enters no further step, so the one it is in
        // says what it leaves; before the rename, it removes its new file.
        result.error = LIST_NO_ANSWER_ERRNO;
        result.step = static_cast<edit_step>(editing->step_reached());
        result.outcome = result.step == EDIT_REPLACING  ? EDIT_UNKNOWN
                         : result.step == EDIT_FLUSHING ? EDIT_NOT_FLUSHED
                                                        : EDIT_NOT_WRITTEN;
    }
    word(result);
    errno = result.error;
    return result;
}

edit_result edit_user_list(const list_change& change)
{
    const list_folder* folder = user_list_folder();
    if (folder == nullptr)
        return failed_before_start(errno);
    return edit_user_list_in(*folder, change);
}

const char* edit_meaning(const edit_result& result)
{
    switch (result.outcome) {
    case EDIT_SAVED:
        return "saved";
    case EDIT_NOT_FLUSHED:
        return "the new list is in place but may not survive a power cut";
    case EDIT_UNKNOWN:
        return "the list may be the old one or the new one";
    case EDIT_REFUSED:
    case EDIT_BUSY:
    case EDIT_NO_LOCK:
    case EDIT_UNREADABLE:
    case EDIT_NOT_WRITTEN:
        break;
    }
    return "nothing changed";
}

const char* edit_reason(const edit_result& result) { return result.trouble; }
