// Root in another user's folder: becoming the owner of the list's folder,
// and giving that owner the lock file root makes. Nothing else switches users.
#include "store/list_owner.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "platform/messages.h"
#include "platform/program.h"
#include "store/config.h"
#include "store/drive_c.h"

namespace {

// Becomes the user `uid`: their group list and group from the password
// file, else the group `gid` alone; then the user. Each step is checked, and
// so is that root cannot be had back.
bool become_user(uid_t uid, gid_t gid)
{
    const struct passwd* account = getpwuid(uid);
    if (account != nullptr)
        gid = account->pw_gid;
    int groups = account != nullptr ? initgroups(account->pw_name, gid) : setgroups(1, &gid);
    if (groups != 0 || setgid(gid) != 0 || setuid(uid) != 0)
        return false;
    if (setuid(0) == 0 || geteuid() != uid || getegid() != gid) {
        errno = EPERM;
        return false;
    }
    refuse_core_dumps();  // a change of user gives the dumpable flag fs.suid_dumpable's value
    return true;
}

}  // namespace

void give_to_list_owner(int folder_fd, const char* list_name, int lock_fd)
{
    struct stat list;
    if (geteuid() == 0 && ::fstatat(folder_fd, list_name, &list, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(list.st_mode) && (list.st_uid != geteuid() || list.st_gid != getegid()))
        (void)!fchown(lock_fd, list.st_uid, list.st_gid);  // failing, the lock stays root's, as before
}

bool become_owner_of(const list_folder& folder)
{
    if (geteuid() != 0 || folder.owner == 0)
        return true;  // only root changes; root's own folder keeps it root
    if (become_user(folder.owner, folder.group))
        return true;
    say_error("user list %s: cannot become uid %u, the owner of its folder (%s); nothing done", folder.path,
              static_cast<unsigned>(folder.owner), std::strerror(errno));
    return false;
}

bool become_list_owner()
{
    if (geteuid() != 0)
        return true;  // only root changes; its reader opens the folder
    const list_folder* folder = user_list_folder();
    if (folder != nullptr)
        return become_owner_of(*folder);
    if (!held_list_folder().unsafe)
        return true;  // none to read from: its reader says so
    native_path_buffer path;
    path_for_help(USER_LIST_PATH, path);
    say_error("user list %s: %s; root uses a list only where nobody but root and the list's owner can change "
              "the folders above it: nothing done",
              path, held_list_folder().trouble);
    return false;
}

