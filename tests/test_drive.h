// A throw-away drive C for a test: a fresh folder that KORVANE_DRIVE_C points
// at while the test runs, with helpers to read and write the user list.
#pragma once

#include <string>
#include <vector>

#include "store/user_table.h"
#include "test_helpers.h"

// A record made from the name and password as the programs make it.
user_record make_record(const char* name, const char* password, const char* last_login);

// The stored form of `password` under `name`.
std::string stored_form(const char* name, const char* password);

// A record's line as the programs write it, with its line break.
std::string list_line(const user_record& record);

// The lines of `records`, in order: the list as the programs write it.
std::string list_lines(const std::vector<user_record>& records);

// Saves `table` over the list at `path` (the list of drive C when empty) as
// every writer does: under the list's lock. False when either failed.
bool save_locked(const user_table& table, int updated, const std::string& path = "");

struct test_drive {
    std::string folder;
    std::string list_path;  // native path of user.lis

    test_drive();
    explicit test_drive(const std::vector<user_record>& accounts);  // with a list of them
    ~test_drive();
    test_drive(const test_drive&) = delete;
    test_drive& operator=(const test_drive&) = delete;

    void write_list(const std::string& bytes) const;
    std::string read_list() const;  // "<missing>" when there is none
    bool list_exists() const;
    unsigned list_mode() const;     // permission bits
    std::string dos_attribute() const;  // the user.DOSATTRIB text, "" when none
    void set_dos_attribute(const std::string& text) const;  // "" removes it
    void seal_list() const;  // read-only (0400) and hidden, as the programs keep it
    bool keeps_user_attributes() const;
    // Makes every save fail, root's too, by making the folder immutable (its
    // lock file made first); false when this machine cannot. Undone by
    // unblock_saves and at the end.
    bool block_saves() const;
    void unblock_saves() const;  // whether the folder's file system keeps user extended attributes
};
