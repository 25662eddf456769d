// userlist: the administrator's companion to login and master.
#include "userlist/userlist.h"

int main(int argc, char** argv) { return run_userlist(argc, argv); }
