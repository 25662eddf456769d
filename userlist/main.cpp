// userlist: the administrator's companion to login and master.
#include "platform/auth_log.h"
#include "platform/confine.h"
#include "platform/program.h"
#include "userlist/userlist.h"

int main(int argc, char** argv)
{
    refuse_core_dumps();  // init and passwd read passwords
    open_auth_log("korvane-userlist");
    read_system_settings();  // the time zone and the locale, before the command confines itself
    return run_userlist(argc, argv);
}
