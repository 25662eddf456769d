// Fuzzes the user list loader: whatever the file holds, loading stays within
// the records, and saving what was loaded then loading it again gives the
// same table.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "store/list_lock.h"
#include "store/list_read.h"
#include "store/list_save.h"
#include "store/user_table.h"

namespace {

std::string folder()
{
    static std::string made = [] {
        // Root uses a list only along a path nobody else can change: not
        // in /dev/shm or /tmp, which anyone may write.
        char pattern[] = "/dev/shm/korvane-fuzz-XXXXXX";
        char fallback[] = "/tmp/korvane-fuzz-XXXXXX";
        char roots[] = "/run/korvane-fuzz-XXXXXX";
        const char* dir = geteuid() == 0 ? mkdtemp(roots) : mkdtemp(pattern);
        if (dir == nullptr)
            dir = mkdtemp(fallback);
        if (dir == nullptr)
            abort();
        return std::string(dir);
    }();
    return made;
}

bool same_tables(const user_table& a, const user_table& b)
{
    if (a.count != b.count)
        return false;
    for (int i = 0; i < a.count; ++i)
        if (std::strcmp(a.records[i].name, b.records[i].name) != 0 ||
            std::strcmp(a.records[i].password, b.records[i].password) != 0 ||
            std::strcmp(a.records[i].last_login, b.records[i].last_login) != 0)
            return false;
    return true;
}

void check_bounds(const user_table& table)
{
    if (table.count < 0 || table.count > MAX_USERS)
        abort();
    for (int i = 0; i < table.count; ++i)
        if (std::strlen(table.records[i].name) > USER_NAME_MAX || std::strlen(table.records[i].password) > PASSWORD_MAX ||
            std::strlen(table.records[i].last_login) > LAST_LOGIN_MAX)
            abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input = folder() + "/input.lis";
    const std::string saved = folder() + "/saved.lis";
    FILE* out = std::fopen(input.c_str(), "wb");
    if (out == nullptr)
        abort();
    std::fwrite(data, 1, size, out);
    std::fclose(out);

    user_table loaded = load_user_list_from(input.c_str());
    check_bounds(loaded);
    list_lock lock = lock_user_list_at(saved.c_str());
    if (!lock.held() || !save_user_list(lock, loaded, NO_UPDATE))
        abort();
    user_table again = load_user_list_from(saved.c_str());
    if (!same_tables(loaded, again))
        abort();
    return 0;
}
