// master: the administrator sets one account's password.
#include "master/monitor.h"
#include "platform/auth_log.h"
#include "platform/confine.h"
#include "platform/program.h"
#include "store/config.h"
#include "store/program_help.h"

namespace {

const char* const USAGE =
    "Usage: %s\n"
    "The administrator (the first account of the Korvane user list) logs in\n"
    "and sets the password of one account, adding the account when it is new.\n"
    "Other arguments are ignored.\n";

const char* const STATUSES =
    "Exit status: 0 done, 1 nothing changed (verify error or a refused name),\n"
    "2 the list could not be written (or not surely), 3 no usable user list,\n"
    "4 another program kept the list locked (nothing was changed).\n";

}  // namespace

int main(int argc, char** argv)
{
    refuse_core_dumps();
    set_invoked_name(argc > 0 ? argv[0] : nullptr, "master");
    if (answer_help_or_version(argc, argv, USAGE, STATUSES, USER_LIST_PATH))
        return 0;
    open_auth_log("korvane-master");
    read_system_settings();  // the time zone and the locale, before the dialogue confines itself
    // The monitor, with the dialogue in a process of its own
    // (master/monitor.h).
    return run_master_monitor();
}
