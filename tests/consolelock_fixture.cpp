// The console lock's end-to-end helpers (consolelock_fixture.h): the
// kernel's consoles and the lock's screen as the test sees them.
#include "consolelock_fixture.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace consolelock_e2e {

int console_loglevel() { return std::atoi(read_file(PRINTK).c_str()); }
int minimum_console_loglevel()
{
    std::istringstream levels(read_file(PRINTK));
    int level[3] = {};
    levels >> level[0] >> level[1] >> level[2];
    return level[2];
}

// ---- The kernel's consoles, as the test sees them ------------------------------------------

int active_console(int control)
{
    struct vt_stat state {};
    return ioctl(control, VT_GETSTATE, &state) == 0 ? state.v_active : -1;
}

unsigned short consoles_in_use(int control)
{
    struct vt_stat state {};
    ioctl(control, VT_GETSTATE, &state);
    return state.v_state;
}

bool allocated(int control, int number) { return (consoles_in_use(control) & (1u << number)) != 0; }

// Asks for console `number` and says whether it came to the screen within
// `ms`; with switching locked it never does.
bool switch_to(int control, int number, int ms)
{
    ioctl(control, VT_ACTIVATE, number);
    return wait_until([&] { return active_console(control) == number; }, ms);
}

// The text of console `number`'s cursor line, up to the cursor.
std::string before_cursor(int number)
{
    std::ifstream in("/dev/vcsa" + std::to_string(number), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 4)
        return "";
    std::size_t columns = static_cast<unsigned char>(bytes[1]);
    std::size_t x = static_cast<unsigned char>(bytes[2]);
    std::size_t y = static_cast<unsigned char>(bytes[3]);
    std::string line;
    for (std::size_t i = 0; i < x; ++i) {
        std::size_t at = 4 + 2 * (y * columns + i);
        line += at < bytes.size() ? bytes[at] : ' ';
    }
    return line;
}

// The whole text of console `number`, a line break after each row.
std::string screen_text(int number)
{
    std::ifstream in("/dev/vcsa" + std::to_string(number), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 4)
        return "";
    std::size_t rows = static_cast<unsigned char>(bytes[0]), columns = static_cast<unsigned char>(bytes[1]);
    std::string text;
    for (std::size_t y = 0; y < rows; ++y) {
        for (std::size_t x = 0; x < columns; ++x) {
            std::size_t at = 4 + 2 * (y * columns + x);
            text += at < bytes.size() ? bytes[at] : ' ';
        }
        text += '\n';
    }
    return text;
}

// Waits until console `number`'s cursor stands right after `prompt` at the
// start of a line, as after login's "login: " or "Password: ".
bool wait_for_prompt(int number, const std::string& prompt, int ms)
{
    return wait_until([&] { return before_cursor(number) == prompt; }, ms);
}

bool wait_for_login_prompt(int number, int ms)
{
    return wait_until([&] { return !processes_on(number).empty() && before_cursor(number) == "login: "; }, ms);
}

bool wait_for_another_login(int number, const std::vector<pid_t>& earlier, int ms)
{
    return wait_until(
        [&] {
            std::vector<pid_t> now = processes_on(number);
            return !now.empty() && std::none_of(now.begin(), now.end(), [&](pid_t pid) {
                return std::find(earlier.begin(), earlier.end(), pid) != earlier.end();
            });
        },
        ms);
}

// Types on console `number` as its keyboard would.
void type_on(int number, const std::string& keys)
{
    int fd = ::open(("/dev/tty" + std::to_string(number)).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    for (char key : keys)
        ASSERT_EQ(ioctl(fd, TIOCSTI, &key), 0) << "TIOCSTI: " << std::strerror(errno);
    ::close(fd);  // an open console cannot be freed
}

// The processes whose controlling terminal is console `number`; with
// `logins_only`, only those that lead their session: each login the
// console lock started (a login's dialogue, its child, is not counted).
std::vector<pid_t> processes_on(int number, bool logins_only)
{
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return found;
    int console = (4 << 8) | number;  // tty_nr of /dev/ttyN
    while (struct dirent* entry = ::readdir(proc)) {
        std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
        std::string stat;
        if (!std::getline(in, stat) || stat.rfind(')') == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::string state;
        int parent = 0, group = 0, session = 0, tty = 0;
        rest >> state >> parent >> group >> session >> tty;
        if (tty == console && state != "Z" && (!logins_only || std::atoi(entry->d_name) == session))
            found.push_back(std::atoi(entry->d_name));
    }
    ::closedir(proc);
    return found;
}

}  // namespace consolelock_e2e
