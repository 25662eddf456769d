// The list checker: reads the bytes of a user list with the programs' own
// reader and reports, line by line, what the next load reads
// differently from what the file holds and what the next save loses, and
// the records that nobody can use as they stand.
#pragma once

#include "store/user_table.h"
#include "userlist/config.h"

// One problem: where it is and what happens to it.
struct finding {
    int line;  // line of the file, from 1; 0 for the file as a whole
    char text[FINDING_TEXT_MAX];
};

struct list_check {
    user_table table;            // what the next load reads
    int record_line[MAX_USERS];  // the line each record begins on
    finding findings[MAX_FINDINGS];  // in line order
    int count;                   // findings listed
    int not_listed;              // findings beyond MAX_FINDINGS
};

// Checks `length` bytes of a user list. The result's table is what
// load_user_list reads from a file holding these bytes; no findings means
// that save_user_list writes those bytes back unchanged and that every
// record can be used.
void check_list_bytes(const unsigned char* bytes, int length, list_check& result);

// Adds a finding (printf-style), keeping line order.
void add_finding(list_check& result, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));

// `text` in a form safe to print: printable ASCII as it is, '"' and '\\'
// with a backslash, line feed, carriage return and tab as \n, \r, \t, every
// other byte as \xNN. Cut to fit `room`.
void escape_text(const char* text, char* out, int room);
