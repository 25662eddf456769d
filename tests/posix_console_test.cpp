// The console's look for a key on a real descriptor (the POSIX platform); the
// scripted console is console_test.cpp.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "terminal/keyboard.h"

namespace {

// The console answers a look for a key soon after it found none from what it
// found: a key that comes after that is still seen, by a look or a wait.
TEST(console_key_look, a_key_after_an_empty_look_or_wait_is_seen)
{
    for (bool after_wait : {false, true}) {
        int keys[2], ready[2], go[2];
        ASSERT_EQ(pipe(keys), 0);
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(go), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            dup2(keys[0], STDIN_FILENO);
            if (after_wait)
                sleep_until_key(5);
            if (key_waiting())
                _exit(2);  // nothing was typed yet
            char c;
            if (write(ready[1], "r", 1) != 1 || read(go[0], &c, 1) != 1)
                _exit(3);
            // The key is in: every look from now on may see it, and one
            // within a second must.
            for (int waited = 0; waited < 1000 && !key_waiting(); ++waited)
                usleep(1000);
            _exit(key_waiting() && wait_key() == 'x' ? 0 : 1);
        }
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        ASSERT_EQ(write(keys[1], "x", 1), 1);
        ASSERT_EQ(write(go[1], "g", 1), 1);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (after_wait ? "after a wait" : "after a look") << ": status " << status;
        for (int fd : {keys[0], keys[1], ready[0], ready[1], go[0], go[1]})
            close(fd);
    }
}

}  // namespace
