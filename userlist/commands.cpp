#include "userlist/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "store/config.h"

namespace {

// The name master goes by beside this program, as this one was run.
char master[64] = "master";

}  // namespace

void set_program_name(const char* argv0)
{
    set_invoked_name(argv0);
    // Installed side by side under one prefix: korvane-userlist, korvane-master.
    const char* program = invoked_name();
    const char own[] = "userlist";
    std::size_t length = std::strlen(program);
    bool beside = length >= sizeof own - 1 && std::strcmp(program + length - (sizeof own - 1), own) == 0;
    int prefix = beside ? static_cast<int>(length - (sizeof own - 1)) : 0;
    std::snprintf(master, sizeof master, "%.*smaster", prefix, program);
}

const char* program_name() { return invoked_name(); }

const char* master_name() { return master; }

// ---- Output ---------------------------------------------------------------------

namespace {

// The text of `format` and `args` in `text`, cut to fit `room`.
std::string_view format_text(char* text, std::size_t room, const char* format, va_list args)
{
    int n = std::vsnprintf(text, room, format, args);
    if (n < 0)
        return {};
    return std::string_view(text, static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room - 1);
}

}  // namespace

void say(const char* format, ...)
{
    char text[NATIVE_PATH_MAX + 512];
    va_list args;
    va_start(args, format);
    write_out(format_text(text, sizeof text, format, args));
    va_end(args);
}

int refuse(int status, const char* format, ...)
{
    char message[NATIVE_PATH_MAX + 256];
    va_list args;
    va_start(args, format);
    std::string_view text = format_text(message, sizeof message, format, args);
    va_end(args);
    write_err(invoked_name());
    write_err(": ");
    write_err(text);
    write_err("\n");
    return status;
}

// ---- The list file ----------------------------------------------------------------

int read_list_file(list_file& file)
{
    int fd = ::open(file.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
        return EXIT_NO_LIST;
    if (fd < 0 && errno == ELOOP)
        return refuse(EXIT_CANNOT_USE, "%s is a symbolic link: the programs never read it", file.path);
    if (fd < 0)
        return refuse(EXIT_CANNOT_USE, "cannot read %s: %s", file.path, std::strerror(errno));
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return refuse(EXIT_CANNOT_USE, "%s is not a plain file: the programs never read it", file.path);
    }
    file.size = info.st_size;
    file.mode = info.st_mode & 07777;
    file.length = 0;
    while (file.length < LIST_BYTES_MAX) {
        ssize_t n = ::read(fd, file.bytes + file.length, static_cast<std::size_t>(LIST_BYTES_MAX - file.length));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            return refuse(EXIT_CANNOT_USE, "cannot read %s: %s", file.path, std::strerror(error));
        }
        if (n == 0)
            break;
        file.length += static_cast<int>(n);
    }
    ::close(fd);
    return EXIT_DONE;
}

int list_path(native_path_buffer& path)
{
    if (native_path(USER_LIST_PATH, path))
        return EXIT_DONE;
    return refuse(EXIT_CANNOT_USE, "cannot place the user list: the folder in KORVANE_DRIVE_C is too long");
}

