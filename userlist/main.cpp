// userlist: the administrator's companion to login and master.
#include "platform/auth_log.h"
#include "userlist/userlist.h"

int main(int argc, char** argv)
{
    open_auth_log("korvane-userlist");
    return run_userlist(argc, argv);
}
