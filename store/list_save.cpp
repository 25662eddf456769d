// Saving the user list: the whole new list written beside it under a name of
// its own, flushed and renamed over it, while its lock is held.
#include "store/list_save.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <cstdio>
#include <cstring>

#include "platform/monotonic.h"
#include "platform/files.h"
#include "store/folder_work.h"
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
    static save_result save(const list_lock& held, const user_table& table, int updated);
};

namespace {

save_result failed(save_outcome outcome, int error)
{
    errno = error;
    return {outcome, error};
}

}  // namespace

namespace {

// The three steps of a save, each on a thread of its own, each holding the
// lock (by its duplicate) until it has ended, so that no other writer comes
// between a step given up and its end.

// The new list written beside the list under a name of its own, flushed;
// removed again when anything failed or nobody waits for it any more.
struct new_list_writing : folder_work {
    file_name_buffer list_name;
    file_name_buffer temporary;
    char content[LIST_TEXT_MAX];
    std::size_t length = 0;
    bool written = false;
    int error = 0;
    void run() override
    {
        int fd = -1;
        for (int tries = 0; fd < 0 && tries < 3; ++tries) {
            temporary_name(list_name, temporary);
            fd = ::openat(folder, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0 && errno != EEXIST)
                break;
        }
        if (fd < 0) {
            error = errno;
            return;
        }
        // The new list takes the old one's owner and its attribute now, while
        // it is not the list: read-only and hidden before it has the name.
        copy_attributes(folder, list_name, fd);
        written = write_all(fd, content, length) && ::fchmod(fd, 0400) == 0 && ::fsync(fd) == 0;
        error = errno;
        written = ::close(fd) == 0 && written;
        if (!written) {
            error = errno != 0 ? errno : error;
            ::unlinkat(folder, temporary, 0);
        }
    }
    void abandoned() override
    {
        if (written)
            ::unlinkat(folder, temporary, 0);
    }
};

// The new list renamed over the old one.
struct list_replacing : folder_work {
    file_name_buffer list_name;
    file_name_buffer temporary;
    save_outcome outcome = SAVE_UNKNOWN;
    int error = 0;
    void run() override
    {
        if (::renameat(folder, temporary, folder, list_name) == 0) {
            outcome = SAVE_DONE;
            return;
        }
        error = errno;
        // Only a temporary file still there shows that the rename did not
        // happen; removing it makes sure it never does later.
        outcome = ::unlinkat(folder, temporary, 0) == 0 ? SAVE_NOT_WRITTEN : SAVE_UNKNOWN;
    }
};

// The folder flushed: only then does it hold the new name for sure.
struct folder_flushing : folder_work {
    bool flushed = false;
    int error = 0;
    void run() override
    {
        flushed = ::fsync(folder) == 0;
        error = errno;
    }
};

}  // namespace

save_result list_save::save(const list_lock& held, const user_table& table, int updated)
{
    if (!held.held())
        return failed(SAVE_NOT_WRITTEN, ENOLCK);  // every writer holds the lock

    // The whole new content first: at most 7 lines of at most 110 bytes.
    auto writing = std::make_shared<new_list_writing>();
    int length = format_user_list(table, updated, writing->content, sizeof writing->content);
    if (length < 0)
        return failed(SAVE_NOT_WRITTEN, EFBIG);
    writing->length = static_cast<std::size_t>(length);
    if (!name_with_suffix(held.name_, "", writing->list_name, sizeof writing->list_name) ||
        !writing->take(held.folder_, held.fd_))
        return failed(SAVE_NOT_WRITTEN, errno);

    // Written beside the list under a name of its own, flushed, then renamed
    // over it: at every moment the list on disk is the old one or the new
    // one, whole, and no other writer, dead or alive, ever has this name.
    // The whole save within LIST_ANSWER_WAIT_MS: a step its file server has
    // not answered by then is given up, and the outcome says what that
    // leaves (ETIMEDOUT).
    const long long deadline = answer_deadline();
    if (!run_until(deadline, writing))
        return failed(SAVE_NOT_WRITTEN, ETIMEDOUT);
    if (!writing->written)
        return failed(SAVE_NOT_WRITTEN, writing->error);
    auto replacing = std::make_shared<list_replacing>();
    std::memcpy(replacing->list_name, writing->list_name, sizeof replacing->list_name);
    std::memcpy(replacing->temporary, writing->temporary, sizeof replacing->temporary);
    if (!replacing->take(held.folder_, held.fd_)) {
        int reason = errno;
        ::unlinkat(held.folder_, writing->temporary, 0);
        return failed(SAVE_NOT_WRITTEN, reason);
    }
    if (!run_until(deadline, replacing))
        return failed(SAVE_UNKNOWN, ETIMEDOUT);
    if (replacing->outcome != SAVE_DONE)
        return failed(replacing->outcome, replacing->error);
    // Until the folder is flushed a power cut can bring the old list back.
    auto flushing = std::make_shared<folder_flushing>();
    if (!flushing->take(held.folder_, held.fd_))
        return failed(SAVE_NOT_FLUSHED, errno);
    if (!run_until(deadline, flushing))
        return failed(SAVE_NOT_FLUSHED, ETIMEDOUT);
    if (!flushing->flushed)
        return failed(SAVE_NOT_FLUSHED, flushing->error);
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
