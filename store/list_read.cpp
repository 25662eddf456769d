// Reading the user list through its folder into a table: never through a
// link, waiting no longer than the store's bound for its file server.
#include "store/list_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <cstring>

#include "platform/monotonic.h"
#include "platform/files.h"
#include "store/folder_work.h"
#include "store/list_format.h"
#include "store/list_names.h"

namespace {

// ENOENT when the folder answers and says again that `name` is absent;
// else what it said instead (ESTALE: the name is there after all).
int confirmed_absent(int folder_fd, const char* name)
{
    struct stat folder_info;
    struct stat seen;
    if (fstat(folder_fd, &folder_info) != 0)
        return errno == ENOENT ? ESTALE : errno;
    if (::fstatat(folder_fd, name, &seen, AT_SYMLINK_NOFOLLOW) == 0)
        return ESTALE;
    return errno;
}

}  // namespace

list_read read_list_now(int folder_fd, const char* name, unsigned char* bytes, int room, long long stale_until_us)
{
    list_read read{};
    for (;;) {
        int error = 0;
        bool opened = false;
        read.length = 0;
        int fd = ::openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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
                if (n < 0 && errno == EINTR)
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
        // Missing only when the folder itself says so: it answers, and a
        // second look finds no such name either. A name that is there
        // after all (a lookup answered wrongly, as during a file server's
        // restart) is opened again, as a stale handle is.
        if (!opened && error == ENOENT)
            error = confirmed_absent(folder_fd, name);
        // A file server that said it does not answer (a soft NFS mount's
        // timeout) is said so, as one given up on is.
        if (error == LIST_NO_ANSWER_ERRNO) {
            read.how = LIST_NO_ANSWER;
            read.error = LIST_NO_ANSWER_ERRNO;
            return read;
        }
        // Replaced on another machine since this one looked it up: opened
        // again by name until the bound, never shown as such.
        if (error == ESTALE) {
            struct timespec pause = {0, LIST_STALE_PAUSE_MS * 1000000L};
            if (now_us() + LIST_STALE_PAUSE_MS * 1000LL < stale_until_us) {
                nanosleep(&pause, nullptr);
                continue;
            }
            read.how = LIST_NO_ANSWER;
            read.error = LIST_NO_ANSWER_ERRNO;
            return read;
        }
        read.how = !opened && error == ELOOP ? LIST_LINK : LIST_UNREADABLE;
        read.error = error;
        return read;
    }
}

namespace {

// One reading of the list, in a process of its own: the bytes come back
// in its answer.
struct list_reading : folder_work {
    file_name_buffer name;
    std::unique_ptr<unsigned char[]> bytes;
    int room = 0;
    long long deadline = 0;
    list_read read{};
    void run() override { read = read_list_now(folder, name, bytes.get(), room, deadline); }
    void send_answer(work_answer& answer) override
    {
        answer.put_value(read);
        answer.put(bytes.get(), static_cast<std::size_t>(read.length));
        explicit_bzero(bytes.get(), static_cast<std::size_t>(room));
    }
    void take_answer(work_answer& answer) override
    {
        list_read got{};
        if (!answer.get_value(got) || got.length < 0 || got.length > room ||
            !answer.get(bytes.get(), static_cast<std::size_t>(got.length))) {
            read = {LIST_UNREADABLE, EIO, {}, 0, 0};
            return;
        }
        read = got;
    }
};

}  // namespace

list_read read_list_in(const list_folder& folder, unsigned char* bytes, int room)
{
    auto reading = std::make_shared<list_reading>();
    reading->room = room;
    reading->bytes.reset(new (std::nothrow) unsigned char[static_cast<std::size_t>(room > 0 ? room : 1)]);
    if (reading->bytes == nullptr || !reading->take(folder.fd) ||
        !name_with_suffix(folder.name, "", reading->name, sizeof reading->name)) {
        list_read failed{};
        failed.how = LIST_UNREADABLE;
        failed.error = errno;
        return failed;
    }
    reading->deadline = answer_deadline();
    if (!run_until(reading->deadline, reading)) {
        list_read late{};
        late.how = LIST_NO_ANSWER;
        late.error = errno = LIST_NO_ANSWER_ERRNO;
        return late;
    }
    list_read read = reading->read;
    if (read.length > 0)
        std::memcpy(bytes, reading->bytes.get(), static_cast<std::size_t>(read.length));
    if (read.how != LIST_OPENED)
        errno = read.error;
    return read;
}

bool list_missing(const list_read& read) { return read.how == LIST_UNREADABLE && read.error == ENOENT; }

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
    return list_missing(read) ? "missing" : std::strerror(read.error);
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

