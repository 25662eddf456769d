// A refused login and the lockout, told to the auth log. Not the counting
// of attempts (login/, master/).
#include "admission/failed_login.h"

#include "platform/auth_log.h"

void log_failed_login(int attempt, int lockout_attempt, const char* name, bool is_account)
{
    auth_log(AUTH_NOTICE, "FAILED LOGIN %d ON %s FOR %s", attempt, auth_log_tty(), is_account ? name : "UNKNOWN");
    if (attempt == lockout_attempt)
        auth_log(AUTH_WARNING, "TOO MANY LOGIN TRIES (%d) ON %s", attempt, auth_log_tty());
}
