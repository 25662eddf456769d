// login: locks the terminal behind a name and password.
#include "login/login.h"

int main(int argc, char**) { return run_login(argc > 1); }
