/*
 * Helpers that drive a pty session through the steps the lock tests share: typing keys at a
 * person's pace, and unlocking after one wrong password.
 */
#include "lock_steps.h"

#include <gtest/gtest.h>

void type_as_a_person(pty_session& terminal, const std::string& keys)
{
    for (char key : keys) {
        terminal.type(std::string(1, key));
        terminal.read_for(PERSONS_KEY_GAP_MS);
    }
}

void unlock_after_a_wrong_password(pty_session& terminal, std::size_t locked, const std::string& hidden)
{
    terminal.type("demo\r");
    ASSERT_TRUE(terminal.wait_for("Password: ", locked));
    terminal.type("wrong\r");
    ASSERT_TRUE(terminal.wait_for("Login incorrect\r\nlogin: ", locked)) << terminal.screen.substr(locked);
    terminal.read_for(200);
    EXPECT_EQ(terminal.screen.find(hidden, locked), std::string::npos) << "what the lock hides showed";

    // The second attempt's waits search only from here, so the first attempt's prompt cannot
    // satisfy them.
    std::size_t second = terminal.screen.size();
    terminal.type("demo\r");
    ASSERT_TRUE(terminal.wait_for("Password: ", second));
    terminal.type("korvane\r");
    EXPECT_TRUE(terminal.wait_for(hidden, second)) << terminal.screen.substr(second);
}
