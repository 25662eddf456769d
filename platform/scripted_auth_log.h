// What the scripted backend's auth log holds, for the tests.
#pragma once

#include <string>
#include <vector>

#include "platform/auth_log.h"

struct auth_entry {
    auth_priority priority;
    std::string message;
};

// The entries since the last script_reset, in order.
const std::vector<auth_entry>& script_auth_log();

// The terminal the scripted entries name.
inline constexpr const char* SCRIPT_TTY = "/dev/tty9";

// Forgets every entry (script_reset does this).
void script_auth_log_clear();
