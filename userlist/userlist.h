// userlist: sets up a fresh user list with its administrator, shows the
// accounts, and checks the list for what the programs would read differently
// or lose. Each command returns the program's exit status (userlist/config.h).
#pragma once

// The whole command line: one command, or --help, or --version.
int run_userlist(int argc, char** argv);

// Creates the list with its administrator when there is no list or an empty
// one; asks for the name and the password twice.
int run_init();

// Prints each record's number, name, password state and last login, and
// which record is the administrator. Never prints a stored form.
int run_show();

// Reports every problem of the list, one line each.
int run_check();

// Sets the password of the account `name` (its last record of that name),
// asked for twice; for the list's owner. Only that record's stored form
// changes, under the list's lock.
int run_passwd(const char* name);
