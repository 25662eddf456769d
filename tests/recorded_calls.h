// The file system calls the code under test makes, seen through the
// linker's --wrap in the test binary (tests/CMakeLists.txt): recorded while
// a test asks, and a test's own step run just before one of them, or the
// call made to fail, so that a test can stand in the window between a check
// and a change.
//
// A call is named by what it does and the base name of its file:
//   "create user.lis.new exclusive"  an open that may make the file (with
//                                    O_EXCL, else without the last word)
//   "write user.lis.new"             one entry for writes in a row
//   "fsync user.lis.new", "fsync folder"
//   "rename user.lis.new user.lis", "unlink user.lis.new"
//   "chmod user.lis", "fchmod user.lis", "flock user.lis.lock"
// A save's temporary file, whose name has a random part, is named
// "user.lis.new.*". Readings are not recorded, but can be waited for or
// made to fail: "open user.lis" (an open that makes nothing), "fstat
// user.lis", "read user.lis".
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// Starts a fresh record of calls; stops recording.
void start_recording_calls();
std::vector<std::string> stop_recording_calls();

// The file a rename moved, as it was just before: its permission bits and
// its attribute user.DOSATTRIB ("" when none).
struct renamed_file {
    mode_t mode;
    std::string dos_attribute;
};
const renamed_file& last_renamed_file();

// Runs `step` once, just before the next call whose name begins with `call`.
void before_next_call(const std::string& call, std::function<void()> step);

// Makes the next call whose name begins with `call` fail with `error`,
// without making it.
void fail_next_call(const std::string& call, int error);

// How many steps and failures are still waiting.
int call_hooks_waiting();

// Makes the next call whose name begins with `call` wait as a call to a file
// server that does not answer waits (the kernel retrying inside it, deaf
// to signals): until release_hung_calls(); then it is made.
void hang_next_call(const std::string& call);
int hung_calls();  // how many are waiting so now
void release_hung_calls();

// Forgets every step and failure still waiting, and releases hung calls.
void forget_call_hooks();
