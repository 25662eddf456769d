// Reading and writing the user list.
//
// The file is DOS text: carriage returns are dropped on reading, the first
// end-of-file mark (26) ends it, and every line feed is written as carriage
// return and line feed. Fields are read with a fixed maximum each.
#include "store/user_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace {

constexpr int END_OF_FILE_MARK = 26;

// A reader of the file with DOS text translation.
struct text_reader {
    int fd;
    unsigned char buffer[4096];
    int length;
    int position;
    bool ended;
};

// The next character, or -1 at the end of the file (or of its text).
int next_char(text_reader& in)
{
    while (!in.ended) {
        if (in.position == in.length) {
            ssize_t n = ::read(in.fd, in.buffer, sizeof in.buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                in.ended = true;
                break;
            }
            in.length = static_cast<int>(n);
            in.position = 0;
        }
        int c = in.buffer[in.position++];
        if (c == '\r')
            continue;
        if (c == END_OF_FILE_MARK) {
            in.ended = true;
            break;
        }
        return c;
    }
    return -1;
}

int peek_char(text_reader& in)
{
    int c = next_char(in);
    if (c >= 0)
        --in.position;  // next_char only ever returns the byte just taken
    return c;
}

// Reads one field of at most `max` characters up to `end_mark`, then takes
// one more character and discards it. Returns whether any character was
// taken from the file.
bool read_field(text_reader& in, char* field, int max, int end_mark)
{
    int length = 0;
    bool took = false;
    while (length < max) {
        int c = peek_char(in);
        if (c < 0 || c == end_mark)
            break;
        field[length++] = static_cast<char>(next_char(in));
        took = true;
    }
    field[length] = '\0';
    if (next_char(in) >= 0)
        took = true;
    return took;
}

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

// Appends `c` to `out`, a line feed as carriage return and line feed.
// Returns the new length, or -1 when `out` has no room.
int append_dos_char(char* out, int length, int room, char c)
{
    if (c == '\n') {
        if (length + 2 > room)
            return -1;
        out[length++] = '\r';
    }
    if (length + 1 > room)
        return -1;
    out[length++] = c;
    return length;
}

// Appends the text of a field (ended by its zero or by the field's end).
template <std::size_t N>
int append_dos_text(char* out, int length, int room, const char (&text)[N])
{
    for (std::size_t i = 0; i < N && text[i] != '\0' && length >= 0; ++i)
        length = append_dos_char(out, length, room, text[i]);
    return length;
}

// The folder part of `path`, for syncing it after a rename.
void folder_of(const char* path, native_path_buffer& folder)
{
    std::strncpy(folder, path, sizeof folder - 1);
    folder[sizeof folder - 1] = '\0';
    char* slash = std::strrchr(folder, '/');
    if (slash == nullptr)
        std::strcpy(folder, ".");
    else if (slash == folder)
        slash[1] = '\0';
    else
        *slash = '\0';
}

// Opens the list for reading; -1 with errno set when it cannot be read. A
// link or anything but a plain file is no user list of ours (EINVAL).
int open_list(const char* path)
{
    int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP)
            errno = EINVAL;  // a symbolic link
        return -1;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

}  // namespace

user_table load_user_list_from(const char* path)
{
    user_table table{};
    int fd = open_list(path);
    if (fd < 0)
        return table;
    text_reader in{};
    in.fd = fd;
    while (table.count < MAX_USERS && !in.ended) {
        user_record& record = table.records[table.count];
        bool took = read_field(in, record.name, NAME_MAX, ';');
        took |= read_field(in, record.password, PASSWORD_MAX, ';');
        took |= read_field(in, record.last_login, LAST_LOGIN_MAX, '\n');
        if (!took)
            break;
        ++table.count;
    }
    ::close(fd);
    return table;
}

bool save_user_list_to(const char* path, const user_table& table, int updated)
{
    // The whole new content first: at most 7 lines of at most 110 bytes.
    char content[MAX_USERS * 2 * (NAME_MAX + PASSWORD_MAX + LAST_LOGIN_MAX + 8)];
    int length = 0;
    int count = table.count < 0 ? 0 : table.count > MAX_USERS ? MAX_USERS : table.count;
    for (int i = 0; i < count && length >= 0; ++i) {
        const user_record& record = table.records[i];
        length = append_dos_text(content, length, sizeof content, record.name);
        length = append_dos_text(content, length, sizeof content, ";");
        length = append_dos_text(content, length, sizeof content, record.password);
        length = append_dos_text(content, length, sizeof content, ";");
        length = append_dos_text(content, length, sizeof content, record.last_login);
        if (i != updated)
            length = append_dos_text(content, length, sizeof content, "\n");
    }
    if (length < 0) {
        errno = EFBIG;
        return false;
    }

    // Written beside the list, flushed, then renamed over it: at every moment
    // the list on disk is the old one or the new one, whole. A leftover of a
    // run that was killed mid-save is removed first.
    native_path_buffer temporary;
    if (std::snprintf(temporary, sizeof temporary, "%s.new", path) >= static_cast<int>(sizeof temporary)) {
        errno = ENAMETOOLONG;
        return false;
    }
    ::unlink(temporary);
    int fd = ::open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool written = write_all(fd, content, static_cast<std::size_t>(length)) && ::fchmod(fd, 0600) == 0 &&
                   ::fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary, path) != 0) {
        int reason = errno;  // kept for the caller across the clean-up
        ::unlink(temporary);
        errno = reason;
        return false;
    }
    native_path_buffer folder;
    folder_of(path, folder);
    int folder_fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd >= 0) {
        ::fsync(folder_fd);
        ::close(folder_fd);
    }
    return true;
}

user_table load_user_list()
{
    native_path_buffer path;
    if (!native_path(USER_LIST_PATH, path))
        return user_table{};
    return load_user_list_from(path);
}

bool save_user_list(const user_table& table, int updated)
{
    native_path_buffer path;
    if (!native_path(USER_LIST_PATH, path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    return save_user_list_to(path, table, updated);
}

bool user_list_usable()
{
    native_path_buffer path;
    if (!native_path(USER_LIST_PATH, path)) {
        write_err(invoked_name());
        write_err(": the user list cannot be named: KORVANE_DRIVE_C is too long\n");
        return false;
    }
    char why[128];
    int fd = open_list(path);
    if (fd < 0 && errno == ENOENT)
        std::snprintf(why, sizeof why, "missing");
    else if (fd < 0 && errno == EINVAL)
        std::snprintf(why, sizeof why, "unreadable (not a plain file)");
    else if (fd < 0)
        std::snprintf(why, sizeof why, "unreadable (%s)", std::strerror(errno));
    else if (::close(fd), load_user_list_from(path).count == 0)
        std::snprintf(why, sizeof why, "no records");
    else
        return true;
    write_err(invoked_name());
    write_err(": user list ");
    write_err(path);
    write_err(": ");
    write_err(why);
    write_err("; nobody could log in\n");
    return false;
}
