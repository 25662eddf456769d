// master: the administrator sets one account's password.
#include "master/master.h"

int main() { return run_master(); }
