// Saving the user list: the whole new list written beside it under a name of
// its own, flushed and renamed over it, while its lock is held.
#include "store/list_save.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/monotonic.h"
#include "platform/platform.h"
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

// A name no other save uses: the list's name, ".new." and 16 random hex digits.
void temporary_name(const char* name, file_name_buffer& temporary)
{
    unsigned long long random = 0;
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random))
        random = static_cast<unsigned long long>(now_us()) * 6364136223846793005ULL ^
                 static_cast<unsigned long long>(getpid());
    std::snprintf(temporary, sizeof temporary, "%s.new.%016llx", name, random);
}

}  // namespace

struct list_save {
    static save_result save(const list_lock& held, const user_table& table, int updated);
};

namespace {

save_result failed(save_outcome outcome, int error)
{
    errno = error;
    return {outcome, error};
}

}  // namespace

save_result list_save::save(const list_lock& held, const user_table& table, int updated)
{
    if (!held.held())
        return failed(SAVE_NOT_WRITTEN, ENOLCK);  // every writer holds the lock

    // The whole new content first: at most 7 lines of at most 110 bytes.
    char content[LIST_TEXT_MAX];
    int length = format_user_list(table, updated, content, sizeof content);
    if (length < 0)
        return failed(SAVE_NOT_WRITTEN, EFBIG);

    // Written beside the list under a name of its own, flushed, then renamed
    // over it: at every moment the list on disk is the old one or the new
    // one, whole, and no other writer, dead or alive, ever has this name.
    const int folder = held.folder_;
    file_name_buffer temporary;
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 3; ++tries) {
        temporary_name(held.name_, temporary);
        fd = ::openat(folder, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return failed(SAVE_NOT_WRITTEN, errno);
    // The new list takes the old one's owner and its attribute now, while it
    // is not the list: read-only and hidden before it has the name.
    copy_attributes(folder, held.name_, fd);
    bool written = write_all(fd, content, static_cast<std::size_t>(length)) && ::fchmod(fd, 0400) == 0 &&
                   ::fsync(fd) == 0;
    int reason = errno;
    written = ::close(fd) == 0 && written;
    if (!written) {
        reason = errno != 0 ? errno : reason;
        ::unlinkat(folder, temporary, 0);
        return failed(SAVE_NOT_WRITTEN, reason);
    }
    if (::renameat(folder, temporary, folder, held.name_) != 0) {
        reason = errno;
        // Only a temporary file still there shows that the rename did not
        // happen; removing it makes sure it never does later.
        if (::unlinkat(folder, temporary, 0) == 0)
            return failed(SAVE_NOT_WRITTEN, reason);
        return failed(SAVE_UNKNOWN, reason);
    }
    // Only the flushed folder holds the new name for sure: until then a
    // power cut can bring the old list back.
    if (::fsync(folder) != 0)
        return failed(SAVE_NOT_FLUSHED, errno);
    return {SAVE_DONE, 0};
}

save_result save_user_list(const list_lock& held, const user_table& table, int updated)
{
    return list_save::save(held, table, updated);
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

bool seal_user_list()
{
    const list_folder* folder = user_list_folder();
    return folder != nullptr && set_attributes_at(folder->fd, folder->name, ATTR_READ_ONLY | ATTR_HIDDEN);
}
