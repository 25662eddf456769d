// Root in another user's folder: becoming the owner of the user list's
// folder, and giving that owner a lock file root made. Nothing else here.
#pragma once

#include "store/list_folder.h"

// ---- Root in another user's folder -------------------------------------------
//
// Root never works on a file an ordinary user controls: a program started as
// root checks the path of the list's folder (store/list_folder.h), opens it, and, when the
// folder belongs to another user, becomes that user (their group list,
// group and user, in that order) before it reads the list. With root's own
// folder nothing changes.

// Opens this run's folder and becomes its owner when that is called for.
// When the path is unsafe or the switch fails, writes one line on standard
// error naming the program, the list and why, and returns false: the caller
// must stop. A missing folder is left to the reader to report.
bool become_list_owner();

// The same for the folder `folder`, already opened.
bool become_owner_of(const list_folder& folder);

// A lock file root just made in the list's folder (`folder_fd`, the list
// named `list_name` in it) belongs to the list's owner, who could not open
// it otherwise (taking the lock calls it). Anyone else already is that
// owner, or cannot give a file away.
void give_to_list_owner(int folder_fd, const char* list_name, int lock_fd);
