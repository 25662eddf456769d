#include "userlist/commands.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "store/config.h"
#include "store/user_list.h"

namespace {

// The name master goes by beside this program, as this one was run.
program_name_buffer master = "master";

}  // namespace

void set_program_name(const char* argv0)
{
    set_invoked_name(argv0, "userlist");
    name_beside("master", master);
}

const char* master_name() { return master; }

// ---- The list file ----------------------------------------------------------------

int read_list_file(list_file& file)
{
    opened_list list = open_list_at(file.path);
    if (list.how == LIST_UNREADABLE && errno == ENOENT)
        return EXIT_NO_LIST;
    if (list.how == LIST_LINK)
        return refuse(EXIT_CANNOT_USE, "%s is a symbolic link: the programs never read it", file.path);
    if (list.how == LIST_UNREADABLE)
        return refuse(EXIT_CANNOT_USE, "cannot read %s: %s", file.path, std::strerror(errno));
    if (list.how == LIST_NOT_PLAIN)
        return refuse(EXIT_CANNOT_USE, "%s is not a plain file: the programs never read it", file.path);
    int fd = list.fd;
    file.size = list.info.st_size;
    file.mode = list.info.st_mode & 07777;
    file.attributes = open_file_attributes(fd, list.info);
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

int read_existing_list(list_file& file)
{
    if (int status = list_path(file.path); status != EXIT_DONE)
        return status;
    int status = read_list_file(file);
    if (status == EXIT_NO_LIST)
        return refuse(EXIT_NO_LIST, "there is no user list %s; create it with '%s init'", file.path,
                      invoked_name());
    return status;
}

int list_path(native_path_buffer& path)
{
    if (native_path(USER_LIST_PATH, path))
        return EXIT_DONE;
    return refuse(EXIT_CANNOT_USE, "cannot place the user list: the folder in KORVANE_DRIVE_C is too long");
}

