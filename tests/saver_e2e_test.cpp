// The screen saver in the real login program, in a pseudo-terminal, as a
// person sees it.
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "graphics/canvas.h"
#include "terminal/keyboard.h"
#include "pty_session.h"
#include "saver_session.h"
#include "test_drive.h"
#include "test_helpers.h"

using namespace saver_e2e;

namespace {

TEST_F(saver_in_login, a_key_ends_the_animation_and_nothing_of_it_reaches_the_name)
{
    // A cursor key, a function key, the break keys, UTF-8 characters of two
    // and three bytes, and Alt+a (Esc and a): every byte of the key goes.
    for (const char* key : {"\x1b[A", "\x1b[15~", "\x03", "\x13", "\xc3\xa9", "\xe2\x82\xac", "\x1b" "a"}) {
        pty_session login = start({"KORVANE_ADAPTER=vga"});
        const struct termios before = login.initial;  // read before the program started
        std::string label = testing::PrintToString(std::string(key));

        ASSERT_TRUE(login.wait_for(BANNER + ENTER_ALTERNATE)) << label << login.screen;
        std::size_t shown = login.screen.find(ENTER_ALTERNATE);
        ASSERT_TRUE(wait_for_any(login, BRAILLE, shown)) << label << ": no line drawn";
        struct termios during = login.modes();
        EXPECT_EQ(during.c_lflag & (ISIG | ICANON | ECHO), 0u) << label << ": break keys or echo on";
        EXPECT_EQ(during.c_iflag & IXON, 0u) << label << ": flow control on";

        std::size_t from = login.screen.size();
        login.type(key);
        ASSERT_TRUE(login.wait_for("login: ", from)) << label;
        std::string end = login.screen.substr(from);
        std::size_t left = end.find(LEAVE_ALTERNATE), cleared = end.find(CLEAR), prompt = end.find("login: ");
        EXPECT_TRUE(left < cleared && cleared < prompt) << label << ": " << testing::PrintToString(end);
        EXPECT_NE(end.find(SHOW_CURSOR), std::string::npos) << label;
        EXPECT_TRUE(login.running()) << label;

        log_in_as_ann(login);
        EXPECT_TRUE(same_modes(before, login.modes())) << label << ": terminal modes not restored";
    }
}

TEST_F(saver_in_login, the_terminal_chooses_the_adapter_and_the_cells)
{
    struct {
        std::vector<std::string> environment;
        std::vector<std::string> drawn;  // one of these shows once lines are drawn
    } cases[] = {
        {{"TERM=xterm-256color"}, BRAILLE},                                       // VGA, braille dots
        {{"TERM=linux"}, {"\xe2\x96\x80"}},                                       // half blocks on the console
        {{"TERM=xterm-256color", "LANG=C"}, COLOURED_BACKGROUNDS},               // coloured spaces
        {{"TERM=vt100"}, BRAILLE},                                                // no colours: Hercules
        {{"KORVANE_ADAPTER=cga"}, BRAILLE},
    };
    for (const auto& c : cases) {
        pty_session login = start(c.environment);
        std::string label = testing::PrintToString(c.environment);
        ASSERT_TRUE(login.wait_for(BANNER)) << label;
        std::size_t from = login.screen.find(BANNER) + BANNER.size();
        ASSERT_TRUE(wait_for_any(login, c.drawn, from)) << label << ": " << testing::PrintToString(login.screen.substr(0, 600));
        EXPECT_EQ(login.screen.find("login: "), std::string::npos) << label;
        std::size_t typed = login.screen.size();
        login.type("\x1b[B");
        ASSERT_TRUE(login.wait_for("login: ", typed)) << label;
        log_in_as_ann(login);
    }
}

TEST_F(saver_in_login, without_graphics_the_prompt_follows_the_banner_at_once)
{
    const std::vector<std::string> cases[] = {
        {"TERM=dumb", "KORVANE_ADAPTER=vga"},
        {"TERM=", "KORVANE_ADAPTER=vga"},
        {"KORVANE_ADAPTER=none"},
        {"KORVANE_ADAPTER=mcga"},
        {"TERM=dumb"},
    };
    for (const auto& environment : cases) {
        pty_session login = start(environment);
        std::string label = testing::PrintToString(environment);
        ASSERT_TRUE(login.wait_for(BANNER + "login: ")) << label << login.screen;
        EXPECT_EQ(login.screen.find('\x1b'), std::string::npos) << label << ": " << testing::PrintToString(login.screen);
        log_in_as_ann(login);
    }
}

TEST_F(saver_in_login, ending_login_during_the_animation_leaves_the_terminal_usable)
{
    for (int signal_number : {SIGTERM, SIGHUP}) {
        pty_session login = start({"KORVANE_ADAPTER=vga"});
        const struct termios before = login.initial;  // read before the program started
        ASSERT_TRUE(login.wait_for(ENTER_ALTERNATE));
        ASSERT_TRUE(wait_for_any(login, BRAILLE, 0));
        std::size_t from = login.screen.size();

        login.send_signal(signal_number);
        ASSERT_TRUE(login.wait_exit());

        std::string end = login.screen.substr(from);
        EXPECT_NE(end.find(LEAVE_ALTERNATE), std::string::npos) << "signal " << signal_number;
        EXPECT_NE(end.find(SHOW_CURSOR), std::string::npos) << "signal " << signal_number;
        EXPECT_TRUE(same_modes(before, login.modes())) << "signal " << signal_number;
        EXPECT_EQ(drive.read_list(), list_line(ann));
    }
}

// A window of any size: the picture keeps to a bounded area, memory stays
// small and a key still brings the prompt back.
TEST_F(saver_in_login, a_huge_window_during_the_animation_changes_nothing_but_the_picture)
{
    pty_session login = start({"KORVANE_ADAPTER=vga"});
    ASSERT_TRUE(login.wait_for(ENTER_ALTERNATE));
    ASSERT_TRUE(wait_for_any(login, BRAILLE, 0));
    for (int size : {40000, 32768, 65535, 10000}) {
        login.resize(size, size);
        login.read_for(300);
        ASSERT_TRUE(login.running()) << size << "x" << size;
    }
    login.resize(40000, 40000);
    std::size_t drawn = login.screen.size();
    ASSERT_TRUE(wait_for_any(login, BRAILLE, drawn)) << "nothing drawn at 40000x40000";
    std::size_t typed = login.screen.size();
    login.type("\x1b[B");
    ASSERT_TRUE(login.wait_for("login: ", typed)) << login.screen.substr(typed);
    EXPECT_NE(login.screen.find(LEAVE_ALTERNATE, typed), std::string::npos);

    // The most memory the program ever held, in kB.
    std::ifstream status("/proc/" + std::to_string(login.pid) + "/status");
    std::string line;
    long peak_kb = -1;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            peak_kb = std::stol(line.substr(6));
    EXPECT_GT(peak_kb, 0);
    EXPECT_LT(peak_kb, 64 * 1024) << "kB at most, resident";
    log_in_as_ann(login);
}

// The debug files are made new, in a folder of the running user's own:
// whatever already has the name (a FIFO nobody reads, a file, a link to
// another file) is left alone, and so is a folder another user owns, where
// that user could put a link in the file's place; login goes on all the
// same.
TEST_F(saver_in_login, debug_files_are_made_new_in_a_folder_of_ones_own)
{
    const std::string own = drive.folder + "/own";
    const std::string others = drive.folder + "/others";
    const std::string target = drive.folder + "/target";
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(others.c_str(), 0755), 0);
    ASSERT_EQ(chown(others.c_str(), 65534, 65534), 0) << "another user's folder (nobody's)";
    const std::string OLD = std::string(5000, 'x');
    write_file(target, OLD);
    ASSERT_EQ(mkfifo((own + "/fifo").c_str(), 0600), 0);
    write_file(own + "/file", OLD);
    ASSERT_EQ(symlink(target.c_str(), (own + "/link").c_str()), 0);
    ASSERT_EQ(symlink(own.c_str(), (drive.folder + "/folder-link").c_str()), 0);
    const struct {
        const char* name;
        std::string path;
        std::string left;  // the file the path leads to, as it must be after: unchanged
    } refused[] = {
        {"a FIFO", own + "/fifo", ""},
        {"a file", own + "/file", own + "/file"},
        {"a link to a file", own + "/link", target},
        {"a folder of another user's", others + "/stats", ""},
        {"a link to a folder", drive.folder + "/folder-link/stats", ""},
    };
    for (const char* variable : {"KORVANE_STATS=", "KORVANE_SNAPSHOT="}) {
        for (const auto& c : refused) {
            SCOPED_TRACE(std::string(variable) + c.name);
            pty_session login = start({"KORVANE_ADAPTER=vga", variable + c.path});
            ASSERT_TRUE(wait_for_any(login, BRAILLE, 0));
            std::size_t typed = login.screen.size();
            login.type("x");
            EXPECT_TRUE(login.wait_for("login: ", typed, 3000)) << "login waits on it";
            if (!c.left.empty()) {
                EXPECT_EQ(read_file(c.left), OLD);
            }
            EXPECT_NE(access((others + "/stats").c_str(), F_OK), 0) << "made in another user's folder";
            EXPECT_NE(access((own + "/stats").c_str(), F_OK), 0) << "made through a link to a folder";
        }
    }
    // A new name in one's own folder is made and written.
    const std::string stats = own + "/stats";
    pty_session login = start({"KORVANE_ADAPTER=vga", "KORVANE_STATS=" + stats});
    ASSERT_TRUE(wait_for_any(login, BRAILLE, 0));
    std::size_t typed = login.screen.size();
    login.type("x");
    ASSERT_TRUE(login.wait_for("login: ", typed));
    std::string text = read_file(stats);
    EXPECT_EQ(text.rfind("lines_drawn ", 0), 0u) << text.substr(0, 40);
}

#if !defined(__SANITIZE_ADDRESS__)
// Short of memory as the saver starts: the program either cannot start at
// all, or it runs, and the saver either shows and gives the screen back or
// does not start; the prompt comes in every case.
TEST_F(saver_in_login, short_of_memory_the_saver_steps_aside)
{
    int started = 0, without_saver = 0;
    // From the least memory the program starts with, on this machine, up.
    for (int limit_kb = 8192, step = 1024; limit_kb <= 65536; limit_kb += step) {
        std::string command = "ulimit -v " + std::to_string(limit_kb) + "; exec " + program_path("login") + " x";
        std::vector<std::string> environment = {"KORVANE_ADAPTER=vga", "KORVANE_DRIVE_C=" + drive.folder};
        pty_session login("/bin/sh", {"-c", command}, environment);
        std::string label = std::to_string(limit_kb) + " kB";
        for (int waited = 0; login.screen.find(BANNER) == std::string::npos && login.running() && waited < 3000; waited += 20)
            login.read_for(20);
        if (login.screen.find(BANNER) == std::string::npos)
            continue;  // too little to start at all
        if (++started == 1)
            step = 256;
        else if (started > 16)
            break;
        login.read_for(100);
        login.type("x");
        ASSERT_TRUE(login.wait_for("login: ", 0, 3000)) << label << ": " << testing::PrintToString(login.screen);
        EXPECT_EQ(login.screen.find("Out of memory"), std::string::npos) << label;
        std::size_t entered = login.screen.find(ENTER_ALTERNATE);
        if (entered == std::string::npos)
            ++without_saver;
        else
            EXPECT_NE(login.screen.find(LEAVE_ALTERNATE, entered), std::string::npos) << label;
        EXPECT_TRUE(login.running()) << label;
    }
    EXPECT_GT(started, 0);
    EXPECT_GT(without_saver, 0) << "no limit let login start but not the saver";
}
#endif

}  // namespace

namespace {

// The idle minute itself, on a clock three times as fast (libfaketime), so
// that the shipped timing is what runs: 181 polls of 333 ms are 60.3 s, and
// the saver must start between 55 and 90 fake seconds after the prompt (an
// idle time of 1.5 minutes or more fails). Each poll's wake-up waits for a
// processor, on a busy machine tens of milliseconds more under the
// sanitizers, and a faster clock counts that many times over.
TEST_F(saver_in_login, starts_after_an_idle_minute_and_gives_the_prompt_back)
{
    const char* faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
    if (::access(faketime, R_OK) != 0)
        GTEST_SKIP() << "libfaketime is not installed";
    constexpr int SPEED = 3;
    pty_session login = start({"KORVANE_ADAPTER=vga", std::string("LD_PRELOAD=") + faketime,
                               "FAKETIME=+0 x" + std::to_string(SPEED),
                               "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"},
                              {});
    // libfaketime's shared memory outlives login: confined, login cannot
    // remove it at its end.
    struct shared_memory_removal {
        pid_t pid;
        ~shared_memory_removal()
        {
            unlink(("/dev/shm/faketime_shm_" + std::to_string(pid)).c_str());
            unlink(("/dev/shm/sem.faketime_sem_" + std::to_string(pid)).c_str());
        }
    } removal{login.pid};
    ASSERT_TRUE(login.wait_for(BANNER + "login: ")) << login.screen;
    const auto shown = std::chrono::steady_clock::now();
    std::size_t prompt = login.screen.size();
    login.read_for(55 * 1000 / SPEED);
    EXPECT_EQ(login.screen.find(ENTER_ALTERNATE, prompt), std::string::npos) << "the saver started before 55 s";

    ASSERT_TRUE(login.wait_for(ENTER_ALTERNATE, prompt, 45 * 1000 / SPEED)) << "no saver after the idle minute";
    const double fake_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - shown).count() * SPEED;
    EXPECT_LE(fake_seconds, 90.0) << "the saver started late";
    ASSERT_TRUE(wait_for_any(login, BRAILLE, prompt)) << "nothing drawn";
    std::size_t drawn = login.screen.size();
    login.type("\x1b[B");  // a cursor key ends it, whole
    ASSERT_TRUE(login.wait_for(LEAVE_ALTERNATE, drawn)) << login.screen.substr(drawn);
    ASSERT_TRUE(login.wait_for("login: ", drawn));
    log_in_as_ann(login);
}

// The first cut-off control sequence or character in `bytes` (its offset), or
// npos: one broken off by the next sequence's Esc, as a write cut short and
// followed by the next leaves it.
std::size_t cut_off_sequence(const std::string& bytes)
{
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        auto c = static_cast<unsigned char>(bytes[at]);
        std::size_t end = at + 1;
        if (c == 0x1b && end < bytes.size() && (bytes[end] == 'P' || bytes[end] == '_')) {
            // An image (sixel, kitty) ends with ESC \ before any other escape.
            std::size_t next = bytes.find('\x1b', end);
            if (next != std::string::npos && (next + 1 >= bytes.size() || bytes[next + 1] != '\\'))
                return at;
        } else if (c == 0x1b && end < bytes.size() && bytes[end] == '[') {
            for (++end; end < bytes.size() && bytes[end] >= 0x20 && bytes[end] <= 0x3f; ++end) {
            }
            if (end < bytes.size() && (bytes[end] < 0x40 || bytes[end] > 0x7e))
                return at;
        } else if (c >= 0xc0) {
            for (; end < bytes.size() && (static_cast<unsigned char>(bytes[end]) & 0xc0) == 0x80; ++end) {
            }
            if (end < bytes.size() && end - at < (c >= 0xf0 ? 4u : c >= 0xe0 ? 3u : 2u))
                return at;
        }
    }
    return std::string::npos;
}

// A terminal that stops reading for a while (the program's terminal is
// non-blocking: standard output shares standard input's open file). What the
// saver writes meanwhile waits for it, whole and in order, up to the key
// that ends the saver: what the terminal has not read by then is dropped,
// cut where it was, and ended (CAN, then ST) before the saver's end and the
// prompt come.
TEST_F(saver_in_login, a_terminal_that_stops_reading_gets_all_of_the_output_later)
{
    // Cells, and sixel images (no answer comes: pixels as asked for).
    for (const std::string picture : {"braille", "pixels"}) {
        pty_session login(program_path("console_test_program"), {"nonblocking", program_path("login"), "x"},
                          {"KORVANE_DRIVE_C=" + drive.folder, "KORVANE_ADAPTER=vga", "KORVANE_PICTURE=" + picture}, 60,
                          200);
        ASSERT_TRUE(login.wait_for(BANNER + ENTER_ALTERNATE)) << login.screen;
        std::size_t from = login.screen.find(ENTER_ALTERNATE);
        ASSERT_TRUE(wait_for_any(login, picture == "pixels" ? SIXEL_IMAGE : BRAILLE, from))
            << picture << ": no line drawn";

        // Nothing read from here on. Each new size makes the saver draw its whole
        // screen again (some 20 kB of cells, far more of images), ten times what
        // the terminal holds in all.
        for (int round = 0; round < 30; ++round) {
            login.resize(round % 2 == 0 ? 59 : 60, 200);
            usleep(20000);
        }
        login.type("k");
        usleep(500000);  // time for the key to be taken while the terminal is full

        bool prompted = login.wait_for("login: ", from);
        std::string drawn = login.screen.substr(from);
        const std::size_t dropped = drawn.find(DROPPED_END);
        ASSERT_NE(dropped, std::string::npos) << picture << ": no end of what was dropped";
        EXPECT_EQ(cut_off_sequence(drawn.substr(0, dropped)), std::string::npos) << picture << ": output lost on the way";
        EXPECT_EQ(cut_off_sequence(drawn.substr(dropped + DROPPED_END.size())), std::string::npos) << picture;
        ASSERT_TRUE(prompted) << picture << ": the prompt was lost";
        std::size_t left = drawn.rfind(LEAVE_ALTERNATE), cleared = drawn.rfind(CLEAR), prompt = drawn.find("login: ");
        EXPECT_TRUE(left < cleared && cleared < prompt) << testing::PrintToString(drawn.substr(drawn.size() - 200));
        log_in_as_ann(login);
    }
}

}  // namespace


// What the saver hands its device on each show is what changed since the
// last: a few lines' squares, not every square of the picture.
TEST_F(saver_in_login, each_show_hands_on_only_the_squares_that_changed)
{
    const std::string stats = drive.folder + "/stats";
    pty_session login = start({"KORVANE_ADAPTER=vga", "KORVANE_PICTURE=pixels", "KORVANE_STATS=" + stats});
    ASSERT_TRUE(login.wait_for(ENTER_ALTERNATE));
    ASSERT_TRUE(wait_for_any(login, SIXEL_IMAGE, login.screen.find(ENTER_ALTERNATE)));
    login.read_for(1500);
    const std::size_t typed = login.screen.size();
    login.type("x");
    ASSERT_TRUE(login.wait_for("login: ", typed));
    std::istringstream text(read_file(stats));
    long shows = 0, squares = 0;
    for (std::string line; std::getline(text, line);) {
        if (line.rfind("shows ", 0) == 0)
            shows = std::stol(line.substr(6));
        else if (line.rfind("squares_shown ", 0) == 0)
            squares = std::stol(line.substr(14));
    }
    ASSERT_GT(shows, 5);
    // The first show is every square; the others hold the lines drawn and
    // erased since, a quarter of the picture at most (80x60 squares).
    const long all = TILE_ROWS * TILE_COLUMNS;
    EXPECT_LT((squares - all) / (shows - 1), 80 * 60 / 4) << squares << " squares in " << shows << " shows";
    log_in_as_ann(login);
}

// Kitty's images are deleted when the saver ends: nothing of them stays,
// on whichever screen the terminal keeps them.
TEST_F(saver_in_login, kittys_images_are_deleted_when_the_saver_ends)
{
    const std::string KITTY_DELETE_ALL = "\x1b_Ga=d,q=2\x1b\\";
    pty_session login = start({"KORVANE_ADAPTER=vga"});
    ASSERT_TRUE(login.wait_for(ATTRIBUTES_QUESTION));
    login.type(KITTY_OK + PLAIN_ATTRIBUTES);
    ASSERT_TRUE(login.wait_for(ENTER_ALTERNATE));
    const std::size_t shown = login.screen.find(ENTER_ALTERNATE);
    ASSERT_TRUE(wait_for_any(login, KITTY_IMAGE, shown));
    const std::size_t typed = login.screen.size();
    login.type("x");
    ASSERT_TRUE(login.wait_for("login: ", typed));
    const std::string end = login.screen.substr(typed);
    const std::size_t deleted = end.find(KITTY_DELETE_ALL), left = end.find(LEAVE_ALTERNATE);
    EXPECT_NE(deleted, std::string::npos) << testing::PrintToString(end);
    EXPECT_LT(deleted, left) << testing::PrintToString(end);
    EXPECT_EQ(end.find(KITTY_IMAGE[0], deleted), std::string::npos) << "an image after the deletion";
    log_in_as_ann(login);
}

// A terminal that reads 32 KB/s, at 200x60, answering as kitty, xterm as a
// VT340 and a plain terminal do: the saver's pictures never run far ahead of
// it, and after a key the prompt comes at once (half a second is the goal;
// a busy machine is given twice that), never behind seconds of images.
TEST_F(saver_in_login, behind_a_slow_link_a_key_brings_the_prompt_at_once)
{
    const struct {
        const char* name;
        std::string answer;
        std::string picture;
    } cases[] = {
        {"kitty", KITTY_OK + PLAIN_ATTRIBUTES, "pixels"},
        {"sixel", SIXEL_ATTRIBUTES, "pixels"},
        {"cells", PLAIN_ATTRIBUTES, "braille"},
    };
    for (const auto& c : cases) {
        pty_session login(program_path("login"), {"x"},
                          {"KORVANE_DRIVE_C=" + drive.folder, "KORVANE_ADAPTER=vga", "KORVANE_PICTURE=" + c.picture}, 60,
                          200);
        slow_terminal link(login, 32 * 1024, c.answer);
        ASSERT_TRUE(link.read_for(5000, ENTER_ALTERNATE)) << c.name;
        link.read_for(3000);
        const std::size_t typed = login.screen.size();
        const auto key = std::chrono::steady_clock::now();
        login.type("\x1b[B");
        const bool prompted = link.read_for(10000, "login: ", typed);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - key);
        ASSERT_TRUE(prompted) << c.name;
        EXPECT_LT(ms.count(), 1000) << c.name << ": from the key to the prompt";
        login.read_for(100);
        log_in_as_ann(login);
    }
}
