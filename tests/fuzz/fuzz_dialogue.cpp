// Fuzzes the login and master dialogues with random keys on the scripted console: no
// crash, no sanitizer report, and the user list stays whole.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "login/login.h"
#include "master/master.h"
#include "terminal/scripted.h"
#include "store/list_read.h"
#include "store/user_table.h"

namespace {

// A drive of our own with a list of two known accounts, rewritten for every
// input, since an admission changes it.
void prepare_drive()
{
    static std::string folder = [] {
        // Root uses a list only along a path nobody else can change: not in /tmp.
        char pattern[] = "/tmp/korvane-fuzz-drive-XXXXXX";
        if (geteuid() == 0)
            std::memcpy(pattern, "/run", 4);
        if (mkdtemp(pattern) == nullptr)
            abort();
        setenv("KORVANE_DRIVE_C", pattern, 1);
        return std::string(pattern);
    }();
    // "ann" / "annpass" and "bob" / "bobpass", as the scrambler stores them.
    static const char LIST[] = "ann;D?bBWu@@;Mon Jan 02 03:04:05 2026\r\nbob;EHJ|IPZ=;\r\n";
    std::string path = folder + "/user.lis";
    chmod(path.c_str(), 0600);
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr)
        abort();
    std::fputs(LIST, out);
    std::fclose(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    prepare_drive();
    script_reset();
    script_idle_limit(2000);
    // The first byte chooses how the keys arrive: all at once, or one byte
    // every few milliseconds, so that both typed-ahead and typed-in-time keys
    // are tried; whether login starts with its saver; and which program runs.
    const int spacing = data[0] & 7;
    const bool saver_first = (data[0] & 8) != 0;
    const bool master = (data[0] & 16) != 0;
    for (std::size_t i = 1; i < size; ++i)
        script_type_at(static_cast<long>(i) * spacing, std::string(1, static_cast<char>(data[i])));
    try {
        if (master)
            run_master();
        else
            run_login(saver_first);
    } catch (const script_exhausted&) {
    }
    // Whatever was typed, the list holds its accounts (master may add one).
    user_table table = load_user_list();
    if (table.count < 2 || table.count > 3)
        abort();
    return 0;
}
