// login with its saver as the end-to-end tests meet it: the fixture, the
// sequences that matter, and the terminal's answers and the images it is sent.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pty_session.h"
#include "test_drive.h"

namespace saver_e2e {

// The control sequences of xterm-256color that matter here.
inline const std::string ENTER_ALTERNATE = "\x1b[?1049h";
inline const std::string LEAVE_ALTERNATE = "\x1b[?1049l";
inline const std::string SHOW_CURSOR = "\x1b[?25h";
inline const std::string CLEAR = "\x1b[H\x1b[2J";
inline const std::string DROPPED_END = "\x18\x1b\\";  // ends a sequence cut off where unread output was dropped
inline const std::string BANNER = "Korvane Login V1.0\r\n\r\n";

class saver_in_login : public testing::Test {
protected:
    user_record ann = make_record("ann", "annpass", "Mon Jan 02 03:04:05 2026");
    test_drive drive{{ann}};

    pty_session start(const std::vector<std::string>& environment, const std::vector<std::string>& arguments = {"x"})
    {
        return start_program("login", drive.folder, arguments, environment);
    }

    static void log_in_as_ann(pty_session& login)
    {
        ASSERT_TRUE(login.log_in("ann", "annpass")) << login.screen;
        ASSERT_TRUE(login.wait_for_reply("Welcome to Korvane")) << "the name was not just \"ann\": " << login.screen;
        EXPECT_TRUE(login.wait_exit());
    }
};

// Reads until one of `texts` shows after `from`.
inline bool wait_for_any(pty_session& session, const std::vector<std::string>& texts, std::size_t from, int timeout_ms = 5000)
{
    for (int waited = 0; waited < timeout_ms; waited += 50) {
        for (const std::string& t : texts)
            if (session.screen.find(t, from) != std::string::npos)
                return true;
        session.read_for(50);
    }
    return false;
}

inline const std::vector<std::string> BRAILLE = {"\xe2\xa0", "\xe2\xa1", "\xe2\xa2", "\xe2\xa3"};

// Background colours 1 to 15 as xterm-256color sets them.
inline const std::vector<std::string> COLOURED_BACKGROUNDS = {
    "\x1b[41m",  "\x1b[42m",  "\x1b[43m",  "\x1b[44m",  "\x1b[45m",  "\x1b[46m",  "\x1b[47m",  "\x1b[100m",
    "\x1b[101m", "\x1b[102m", "\x1b[103m", "\x1b[104m", "\x1b[105m", "\x1b[106m", "\x1b[107m"};

// The terminal's answers about its graphics, and the images it is sent.
inline const std::string ATTRIBUTES_QUESTION = "\x1b[c";
inline const std::string SIXEL_ATTRIBUTES = "\x1b[?63;1;2;4;6;9;15;16;22;28c";  // xterm -ti vt340
inline const std::string PLAIN_ATTRIBUTES = "\x1b[?62;1;6;22c";
inline const std::string KITTY_OK = "\x1b_Gi=31;OK\x1b\\";
inline const std::vector<std::string> SIXEL_IMAGE = {"\x1bP0;1;0q"};
inline const std::vector<std::string> KITTY_IMAGE = {"\x1b_Ga=T"};

}  // namespace saver_e2e
