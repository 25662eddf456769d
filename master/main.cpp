// master: the administrator sets one account's password.
#include "master/master.h"
#include "platform/platform.h"
#include "store/config.h"

namespace {

const char* const USAGE =
    "Usage: %s\n"
    "The administrator (the first account of the Korvane user list) logs in\n"
    "and sets the password of one account, adding the account when it is new.\n"
    "Other arguments are ignored.\n"
    "\n"
    "  --help     show this help (alone, exactly so)\n"
    "  --version  show the version (alone, exactly so)\n"
    "\n"
    "The user list: %s\n"
    "(the folder named by KORVANE_DRIVE_C, else the one fixed at build time).\n"
    "A missing, unreadable or empty list is refused: nobody could log in.\n"
    "\n"
    "Exit status: 0 done, 1 nothing changed (verify error or a refused name),\n"
    "2 the list could not be written, 3 no usable user list.\n";

}  // namespace

int main(int argc, char** argv)
{
    set_invoked_name(argc > 0 ? argv[0] : nullptr);
    if (answer_help_or_version(argc, argv, USAGE, USER_LIST_PATH))
        return 0;
    return run_master();
}
