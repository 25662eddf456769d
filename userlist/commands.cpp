// What the userlist commands share (commands.h): the names this program and
// master go by, and the list file read through its folder. No command here.
#include "userlist/commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/confine.h"
#include "platform/program.h"
#include "store/config.h"
#include "store/drive_c.h"
#include "store/list_folder.h"
#include "store/list_owner.h"
#include "store/list_read.h"

namespace {

// The name master goes by beside this program, as this one was run.
program_name_buffer master = "master";

}  // namespace

void set_program_name(const char* argv0)
{
    // Until this runs, master_name() gives the default "master"; the invoked name is set first so
    // that master's name beside it can be found.
    set_invoked_name(argv0, "userlist");
    name_beside("master", master);
}

const char* master_name() { return master; }

// ---- The list file ----------------------------------------------------------------

int take_list_folder(list_file& file, bool make)
{
    if (int status = list_path(file.path); status != EXIT_DONE)
        return status;
    bool made = false;
    bool opened = make ? make_list_folder(file.path, DRIVE_FOLDER_MODE, file.folder, made)
                       : open_list_folder(file.path, file.folder);
    // The unsafe-path refusal comes before the ENOENT test, so a missing folder under an unsafe
    // path is reported as unsafe, not as EXIT_NO_LIST.
    if (!opened && file.folder.unsafe)
        return refuse(EXIT_CANNOT_USE,
                      "%s: %s; root uses a list only where nobody but root and the list's owner can change the "
                      "folders above it: nothing done",
                      file.path, file.folder.trouble);
    // Only without `make` does a missing folder count as no list; with `make`, every failure is
    // refused.
    if (!opened && !make && errno == ENOENT)
        return EXIT_NO_LIST;
    if (!opened)
        return refuse(EXIT_CANNOT_USE, "cannot use the folder of %s: %s", file.path, file.folder.trouble);
    if (made) {
        native_path_buffer folder;
        // file.folder.name points into file.folder.path just past the folder's trailing separator,
        // so the length name - path - 1 prints only the folder: for "/d/c/LIST" with name at
        // offset 5, four bytes give "/d/c".
        std::snprintf(folder, sizeof folder, "%.*s", static_cast<int>(file.folder.name - file.folder.path - 1),
                      file.folder.path);
        print("Created the folder %s (owner only).\n", folder);
    }
    // Ownership is taken while still unconfined; failure ends the command with EXIT_CANNOT_USE.
    if (!become_owner_of(file.folder))
        return EXIT_CANNOT_USE;
    // Confined from here on (platform/confine.h): files only in the list's
    // folder, no programs, no network.
    confine_program(file.folder.fd, CONFINE_DIALOGUE);
    return EXIT_DONE;
}

int read_list_file(list_file& file)
{
    // At most LIST_BYTES_MAX bytes are read, so file.length can stop short while file.size keeps
    // the file's full size.
    list_read read = read_list_in(file.folder, file.bytes, LIST_BYTES_MAX);
    if (list_missing(read))
        return EXIT_NO_LIST;
    if (read.how == LIST_LINK)
        return refuse(EXIT_CANNOT_USE, "%s is a symbolic link: the programs never read it", file.path);
    if (read.how == LIST_NOT_PLAIN)
        return refuse(EXIT_CANNOT_USE, "%s is not a plain file: the programs never read it", file.path);
    if (read.how != LIST_OPENED)
        return refuse(EXIT_CANNOT_USE, "cannot read %s: %s", file.path, unreadable_because(read));
    file.length = read.length;
    file.size = read.info.st_size;
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
    file.mode = read.info.st_mode & 07777;
    file.attributes = read.attributes;
    file.owner = read.info.st_uid;
    return EXIT_DONE;
}

int read_existing_list(list_file& file)
{
    // A missing folder and a missing file both arrive here as EXIT_NO_LIST, so one message covers
    // both.
    int status = take_list_folder(file, false);
    if (status == EXIT_DONE)
        status = read_list_file(file);
    if (status == EXIT_NO_LIST)
        return refuse(EXIT_NO_LIST, "there is no user list %s; create it with '%s init'", file.path,
                      invoked_name());
    return status;
}

int list_path(native_path_buffer& path)
{
    // Fails only when the KORVANE_DRIVE_C folder leaves the path no room in the buffer.
    if (native_path(USER_LIST_PATH, path))
        return EXIT_DONE;
    return refuse(EXIT_CANNOT_USE, "cannot place the user list: the folder in KORVANE_DRIVE_C is too long");
}
