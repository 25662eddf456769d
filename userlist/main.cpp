// userlist: the administrator's companion to login and master.
#include "platform/platform.h"
#include "userlist/userlist.h"

int main(int argc, char** argv)
{
    refuse_core_dumps();  // init reads the administrator's password
    return run_userlist(argc, argv);
}
