// The auth log through syslog(3). Without LOG_CONS: a machine without a
// syslog socket gets nothing, and the console is never written to.
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/auth_log.h"

// Connected at once (LOG_NDELAY): the programs confine themselves after.
void open_auth_log(const char* ident) { openlog(ident, LOG_PID | LOG_NDELAY, LOG_AUTHPRIV); }

void write_auth_log(auth_priority priority, std::string_view message)
{
    syslog(LOG_AUTHPRIV | priority, "%.*s", static_cast<int>(message.size()), message.data());
}

const char* auth_log_tty()
{
    const char* tty = ttyname(STDIN_FILENO);
    return tty != nullptr ? tty : "UNKNOWN";
}
