// Saving the user list: the whole new list written beside it under a name of
// its own, already read-only and hidden, flushed and renamed over it, while
// its lock is held. Not the edit that bounds it (store/list_edit.h).
#include "store/list_save.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/abandonable.h"
#include "platform/monotonic.h"
#include "platform/files.h"
#include "store/config.h"
#include "store/list_folder.h"
#include "store/list_format.h"
#include "store/list_names.h"

namespace {

// Writes all of `text`; false on any failure.
bool write_all(int fd, const char* text, std::size_t length)
{
    while (length > 0) {
        ssize_t n = ::write(fd, text, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = EIO;  // nothing written and no reason given
        if (n <= 0)
            return false;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// A name no other save uses: the list's name, ".new." and 16 random hex
// digits. It fits: a list's name leaves room for them (split_list_path).
void temporary_name(const char* name, file_name_buffer& temporary)
{
    unsigned long long random = 0;
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random))
        random = static_cast<unsigned long long>(now_us()) * 6364136223846793005ULL ^
                 static_cast<unsigned long long>(getpid());
    if (std::snprintf(temporary, sizeof temporary, "%s.new.%016llx", name, random) >= static_cast<int>(sizeof temporary))
        temporary[0] = '\0';  // no such list; an empty name is refused
}

}  // namespace

struct list_save {
    static save_result save(const list_lock& held, const user_table& table, int updated, abandonable_work* work);
};

namespace {

save_result failed(save_outcome outcome, int error)
{
    errno = error;
    return {outcome, error, 0};
}

// Whether the save goes on to `step`: always, but in a work its caller
// has given up (platform/abandonable.h).
bool go_on(abandonable_work* work, edit_step step) { return work == nullptr || work->enter_step(step); }

}  // namespace

save_result list_save::save(const list_lock& held, const user_table& table, int updated, abandonable_work* work)
{
    if (!held.held())
        return failed(SAVE_NOT_WRITTEN, ENOLCK);  // every writer holds the lock
    const int folder = held.folder_;
    file_name_buffer list_name;
    file_name_buffer temporary;
    char content[LIST_TEXT_MAX];
    int length = format_user_list(table, updated, content, sizeof content);
    if (length < 0)
        return failed(SAVE_NOT_WRITTEN, EFBIG);
    if (!name_with_suffix(held.name_, "", list_name, sizeof list_name))
        return failed(SAVE_NOT_WRITTEN, errno);
    if (!go_on(work, EDIT_WRITING))
        return failed(SAVE_NOT_WRITTEN, LIST_NO_ANSWER_ERRNO);

    // 1. The new list beside the list under a name of its own (O_EXCL, a
    //    random part): no other writer, dead or alive, ever has this name.
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 3; ++tries) {
        temporary_name(list_name, temporary);
        fd = ::openat(folder, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return failed(SAVE_NOT_WRITTEN, errno);
    // 2. Sealed as it is written: the old list's owner and attribute, then
    //    read-only, before it has the list's name; then flushed.
    copy_attributes(folder, list_name, fd);
    struct stat info {};
    bool written = write_all(fd, content, static_cast<std::size_t>(length)) && ::fchmod(fd, 0400) == 0 &&
                   ::fstat(fd, &info) == 0 && ::fsync(fd) == 0;
    int error = errno;
    unsigned attributes = written ? open_file_attributes(fd, info) : 0;
    written = ::close(fd) == 0 && written;
    if (!written) {
        error = errno != 0 ? errno : error;
        ::unlinkat(folder, temporary, 0);
        return failed(SAVE_NOT_WRITTEN, error);
    }

    // 3. Renamed over the list: at every moment the list on disk is the old
    //    one or the new one, whole. The one step that cannot be undone: an
    //    edit given up by now removes its new file instead.
    if (!go_on(work, EDIT_REPLACING)) {
        ::unlinkat(folder, temporary, 0);
        return failed(SAVE_NOT_WRITTEN, LIST_NO_ANSWER_ERRNO);
    }
    if (::renameat(folder, temporary, folder, list_name) != 0) {
        error = errno;
        // Only a temporary file still there shows that the rename did not
        // happen; removing it makes sure it never does later.
        return failed(::unlinkat(folder, temporary, 0) == 0 ? SAVE_NOT_WRITTEN : SAVE_UNKNOWN, error);
    }

    // 4. The folder flushed: only then does it hold the new name for sure.
    if (!go_on(work, EDIT_FLUSHING))
        return failed(SAVE_NOT_FLUSHED, LIST_NO_ANSWER_ERRNO);
    if (::fsync(folder) != 0)
        return failed(SAVE_NOT_FLUSHED, errno);
    return {SAVE_DONE, 0, attributes};
}

save_result save_user_list(const list_lock& held, const user_table& table, int updated, abandonable_work* work)
{
    return list_save::save(held, table, updated, work);
}

const char* save_meaning(const save_result& result)
{
    switch (result.outcome) {
    case SAVE_DONE:
        return "saved";
    case SAVE_NOT_WRITTEN:
        return "nothing changed";
    case SAVE_NOT_FLUSHED:
        return "the new list is in place but may not survive a power cut";
    case SAVE_UNKNOWN:
        break;
    }
    return "the list may be the old one or the new one";
}
