// Reading the user list through its folder into a table: never through a
// link, waiting no longer than the store's bound for its file server.
#include "store/list_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/monotonic.h"
#include "platform/platform.h"
#include "store/call_timer.h"
#include "store/list_format.h"

list_read read_list_in(const list_folder& folder, unsigned char* bytes, int room)
{
    list_read read{};
    call_timer timer(LIST_ANSWER_WAIT_MS);
    const long long stale_until = now_us() + LIST_STALE_WAIT_MS * 1000LL;
    for (int attempt = 1;; ++attempt) {
        int error = 0;
        bool opened = false;
        read.length = 0;
        int fd = ::openat(folder.fd, folder.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            error = errno;
        } else if (fstat(fd, &read.info) != 0) {
            error = errno;
        } else if (!S_ISREG(read.info.st_mode)) {
            ::close(fd);
            read.how = LIST_NOT_PLAIN;
            return read;
        } else {
            opened = true;
            read.attributes = open_file_attributes(fd, read.info);
            while (read.length < room) {
                ssize_t n = ::read(fd, bytes + read.length, static_cast<std::size_t>(room - read.length));
                if (n < 0 && errno == EINTR && !timer.rang())
                    continue;
                if (n < 0)
                    error = errno;
                if (n <= 0)
                    break;
                read.length += static_cast<int>(n);
            }
        }
        if (fd >= 0)
            ::close(fd);
        if (error == 0) {
            read.how = LIST_OPENED;
            return read;
        }
        // Replaced on another machine since this one looked it up: by its
        // name again, a few times and briefly.
        if (error == ESTALE && attempt < LIST_STALE_TRIES && now_us() < stale_until && !timer.rang())
            continue;
        if (error == EINTR && timer.rang())
            read.how = LIST_NO_ANSWER;
        else if (!opened && error == ELOOP)
            read.how = LIST_LINK;
        else
            read.how = LIST_UNREADABLE;
        read.error = error;
        errno = error;
        return read;
    }
}

const char* unreadable_because(const list_read& read)
{
    switch (read.how) {
    case LIST_OPENED:
        return "read";
    case LIST_LINK:
        return "a symbolic link";
    case LIST_NOT_PLAIN:
        return "not a plain file";
    case LIST_NO_ANSWER:
        return "the list's file server is not answering";
    case LIST_UNREADABLE:
        break;
    }
    return read.error == ENOENT ? "missing" : std::strerror(read.error);
}

user_table table_of_bytes(const unsigned char* bytes, int length)
{
    user_table table{};
    list_source in;
    open_list_source(in, bytes, length);
    read_user_list(in, table, nullptr);
    return table;
}

user_table load_user_list_in(const list_folder& folder)
{
    static unsigned char bytes[LIST_READ_MAX];
    list_read read = read_list_in(folder, bytes, sizeof bytes);
    return read.how == LIST_OPENED ? table_of_bytes(bytes, read.length) : user_table{};
}

user_table load_user_list_from(const char* path)
{
    list_folder folder;
    return open_list_folder(path, folder) ? load_user_list_in(folder) : user_table{};
}

user_table load_user_list() { return load_user_list(nullptr); }

user_table load_user_list(list_read* read)
{
    static unsigned char bytes[LIST_READ_MAX];
    const list_folder* folder = user_list_folder();
    list_read got{};
    if (folder != nullptr)
        got = read_list_in(*folder, bytes, sizeof bytes);
    else
        got = {LIST_UNREADABLE, errno, {}, 0, 0};
    if (read != nullptr)
        *read = got;
    return got.how == LIST_OPENED ? table_of_bytes(bytes, got.length) : user_table{};
}

