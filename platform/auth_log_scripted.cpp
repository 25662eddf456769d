// The auth log kept in memory for the tests.
#include "platform/scripted_auth_log.h"

namespace {

std::vector<auth_entry> entries;

}  // namespace

void open_auth_log(const char*) {}

void write_auth_log(auth_priority priority, std::string_view message)
{
    entries.push_back({priority, std::string(message)});
}

const char* auth_log_tty() { return SCRIPT_TTY; }

const std::vector<auth_entry>& script_auth_log() { return entries; }

void script_auth_log_clear() { entries.clear(); }
