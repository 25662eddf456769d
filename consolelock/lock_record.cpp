// The lock's record under /run: the file made and opened safely, a record
// read, written and emptied. Not what a record is taken over for
// (consolelock.cpp).
#include "consolelock/lock_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "consolelock/config.h"
#include "consolelock/kernel_files.h"

namespace {

constexpr char RECORD_MAGIC[8] = {'K', 'V', 'L', 'O', 'C', 'K', '2', '\n'};

// This boot's identity (the kernel's boot_id), or "" when unknown.
void read_boot_id(char (&id)[40])
{
    std::memset(id, 0, sizeof id);
    read_kernel_file(BOOT_ID_PATH, id, sizeof id);
}

// Opens RECORD_FOLDER, made root's own when missing; -1 unless it is a
// folder of this program's user that nobody else may write.
int open_record_folder()
{
    if (::mkdir(RECORD_FOLDER, 0700) != 0 && errno != EEXIST)
        return -1;
    int folder = ::open(RECORD_FOLDER, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (folder >= 0 && (fstat(folder, &info) != 0 || info.st_uid != geteuid() || (info.st_mode & 022) != 0)) {
        ::close(folder);
        errno = EPERM;
        return -1;
    }
    return folder;
}

// The record in `fd`, when it holds a whole one of this boot.
bool read_record(int fd, lock_record& record)
{
    ssize_t n = ::pread(fd, &record, sizeof record, 0);
    if (n != static_cast<ssize_t>(sizeof record) || std::memcmp(record.magic, RECORD_MAGIC, sizeof RECORD_MAGIC) != 0)
        return false;
    char boot[40];
    read_boot_id(boot);
    record.boot_id[sizeof record.boot_id - 1] = '\0';
    record.sysrq_saved[sizeof record.sysrq_saved - 1] = '\0';
    if (record.sysrq_length < 0 || record.sysrq_length >= static_cast<int>(sizeof record.sysrq_saved))
        record.sysrq_changed = 0;
    if (record.keymap_kept < 0 || record.keymap_kept > KEYMAP_KEPT_MAX)
        record.keymap_kept = 0;
    if (record.attempts < 0)
        record.attempts = INT_MAX;  // no count of the lock's own: the strictest
    if (record.stage != RECORD_PUTTING_BACK)
        record.stage = RECORD_LOCKED;
    return boot[0] != '\0' && std::strcmp(boot, record.boot_id) == 0 && record.lock_console > 0 &&
           record.first_console > 0;
}

}  // namespace

record_file::~record_file()
{
    if (fd >= 0)
        ::close(fd);
}

bool open_record(record_file& file)
{
    int folder = open_record_folder();
    if (folder < 0)
        return false;
    int fd = ::openat(folder, RECORD_NAME, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    int error = errno;
    ::close(folder);
    struct stat info {};
    if (fd >= 0 && (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
                    info.st_nlink != 1 || ((info.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0))) {
        ::close(fd);
        fd = -1;
        error = EPERM;
    }
    if (fd < 0) {
        errno = error;
        return false;
    }
    file.fd = fd;
    file.found = read_record(fd, file.dead);
    return true;
}

void reread_record(record_file& file)
{
    file.found = file.fd >= 0 && read_record(file.fd, file.dead);
}

void forget_record()
{
    int folder = ::open(RECORD_FOLDER, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return;
    ::unlinkat(folder, RECORD_NAME, 0);
    ::close(folder);
}

kept_record::~kept_record()
{
    if (fd >= 0 && clear_at_end && ftruncate(fd, 0) != 0) {
        // Left as it is: the next start takes over a lock that is gone, which locks and unlocks.
    }
}

void kept_record::save()
{
    if (fd < 0)
        return;
    std::memcpy(now.magic, RECORD_MAGIC, sizeof RECORD_MAGIC);
    read_boot_id(now.boot_id);
    unsigned char bytes[sizeof now];  // the whole record, as one write
    std::memcpy(bytes, &now, sizeof now);
    if (::pwrite(fd, bytes, sizeof bytes, 0) == static_cast<ssize_t>(sizeof bytes))
        fdatasync(fd);
}
