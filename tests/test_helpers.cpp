/*
 * Whole files read and written in binary, the polling of a condition until a deadline, lit pixels
 * counted, and a throw-away system account made with useradd when running as root and removed with
 * userdel by its destructor.
 */
#include "test_helpers.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // An unopenable file gives "<missing>" instead of "", so a missing file differs from an empty
    // one.
    if (!in)
        return "<missing>";
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

void write_file(const std::string& path, const std::string& bytes)
{
    // Truncation drops any longer old content.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

int lit_pixels(const frame_buffer& frame)
{
    int lit = 0;
    for (int y = 0; y < frame.height; ++y)
        for (int x = 0; x < frame.width; ++x)
            lit += pixel_at(frame, x, y) != 0;
    return lit;
}

bool wait_until(const std::function<bool()>& holds, int ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The condition is tested before the clock, so one already true returns true even with ms 0.
    while (!holds()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

made_user::made_user()
{
    static int count = 0;
    // Process id and counter keep names apart across processes and within one: pid 1234567, second
    // user, gives "korvt34567x1".
    name = "korvt" + std::to_string(::getpid() % 100000) + "x" + std::to_string(count++);
    std::string command = "useradd --no-create-home --user-group --shell /usr/sbin/nologin " + name + " 2>/dev/null";
    if (::geteuid() != 0 || std::system(command.c_str()) != 0)
        return;
    const struct passwd* account = ::getpwnam(name.c_str());
    if (account == nullptr)
        return;
    uid = account->pw_uid;
    gid = account->pw_gid;
    made = true;
}

made_user::~made_user()
{
    // Only an account this object created is deleted.
    if (made)
        (void)!std::system(("userdel " + name + " 2>/dev/null").c_str());
}
