// What the userlist commands share: their messages, the names the programs
// go by, and the list file as it lies on disk. Each step returns an exit
// status (userlist/config.h): EXIT_DONE means go on, anything else ends the
// command with that status, its one message already given.
#pragma once

#include "platform/files.h"
#include "platform/messages.h"
#include "store/list_folder.h"
#include "userlist/config.h"

// Takes the name the program was run by (invoked_name() from then on) and
// the name master goes by beside it.
void set_program_name(const char* argv0);

// The name master goes by beside this program: "korvane-master" beside
// "korvane-userlist", else "master".
const char* master_name();

// The user list's bytes as they are on disk (as far as LIST_BYTES_MAX), read
// through its folder, held open for the run.
struct list_file {
    native_path_buffer path;
    list_folder folder;
    unsigned char bytes[LIST_BYTES_MAX];
    int length;
    long long size;  // bytes the file holds
    unsigned mode;   // its permission bits
    unsigned attributes;  // its DOS attributes (platform/files.h)
    unsigned owner;       // its owner's uid
};

// The native path of the user list; refuses when drive C cannot hold it.
int list_path(native_path_buffer& path);

// Names the list and opens its folder (making it, one level and owner only,
// when `make` and it is missing, saying so); as root, only along a safe path
// (store/list_folder.h), and then becomes the folder's owner. Refuses when
// the folder cannot be had; a missing folder is EXIT_NO_LIST, with no
// message, unless `make`.
int take_list_folder(list_file& file, bool make);

// Reads the list in `file.folder` like the loader opens it: no links,
// nothing but a plain file. Refuses when it cannot be read; a missing list
// is EXIT_NO_LIST, with no message, for the caller to judge.
int read_list_file(list_file& file);

// The list's path and its bytes, for a command that needs a list: refuses
// with EXIT_NO_LIST, saying how to create one, when there is none.
int read_existing_list(list_file& file);
