// The text format of the user list: the one reader, the one formatter and
// the one rule for names. The loader and the save use them, and so does the
// list checker, which also asks the reader where each field stood.
//
// The file is DOS text: carriage returns are dropped on reading, the first
// end-of-file mark (26) ends it, and every line feed is written as carriage
// return and line feed. Each record is a name, a stored form and a last
// login, each read up to its end mark or its maximum, then one character
// taken and discarded.
#pragma once

#include <cstddef>

#include "store/user_table.h"

inline constexpr int LIST_FIELDS = 3;  // name, stored form, last login
inline constexpr int LIST_FIELD_MAX[LIST_FIELDS] = {USER_NAME_MAX, PASSWORD_MAX, LAST_LOGIN_MAX};
inline constexpr char LIST_FIELD_END[LIST_FIELDS] = {';', ';', '\n'};

// Most bytes the formatter writes for a table: every character of every
// field a line feed, written as two.
inline constexpr int LIST_TEXT_MAX = MAX_USERS * 2 * (USER_NAME_MAX + PASSWORD_MAX + LAST_LOGIN_MAX + 8);

// Text of a user list being read: from a file descriptor through a buffer,
// or from bytes in memory; the same reading serves both.
struct list_source {
    int fd;                        // -1 when reading `memory`
    const unsigned char* memory;   // the whole text, or nullptr when reading `fd`
    unsigned char buffer[4096];    // what was last read from `fd`
    int length;                    // bytes in `memory`, or in `buffer`
    int position;                  // the next of those bytes
    long long base;                // offset in the text of the first of those bytes
    bool ended;                    // the text ended: its last byte or its end-of-file mark was taken
    long long end_mark;            // offset of the end-of-file mark that ended it, or -1
};

void open_list_source(list_source& in, int fd);
void open_list_source(list_source& in, const unsigned char* bytes, int length);

// Where one field stood in the text (offsets from its first byte) and the
// character read past it.
struct field_place {
    int first;       // offset of its first character; -1 when it took none
    int length;      // characters kept
    int dropped;     // the character taken and discarded after it; -1 when the text ended first
    int dropped_at;  // offset of that character
};

// What a reading saw beside the table, for a caller that judges the list;
// the loader asks for none. Offsets fit texts of up to 2 GiB.
struct list_places {
    field_place fields[MAX_USERS][LIST_FIELDS];  // of records 0 to count - 1
    int end_mark;  // offset of the end-of-file mark that ended the text, or -1
    int stop;      // offset of the first byte not read
    bool ended;    // the text ended before the reading stopped
};

// Reads records into `table` (which starts empty) until the text ends or the
// table is full; a record is read when any of its fields took a character.
// Fills `places` when it is not null.
void read_user_list(list_source& in, user_table& table, list_places* places);

// The text that saving `table` writes: its records in order, each ended by a
// line feed except the record `updated`, whose last login already holds one.
// Returns its length, or -1 when `room` bytes cannot hold it.
int format_user_list(const user_table& table, int updated, char* out, int room);

// What keeps a name from being stored and read back as typed.
enum name_problem {
    NAME_SOUND,
    NAME_EMPTY,      // Enter alone would match it
    NAME_TOO_LONG,   // more than USER_NAME_MAX characters
    NAME_SEPARATOR,  // ';': the name would end there when the list is loaded
    NAME_CONTROL,    // a control character would break the list's lines; 26 ends the whole list
};

struct name_check {
    name_problem problem;
    int at;  // the byte at fault, -1 when none is
};

// The one rule for the names the list can hold. `name` is a buffer of `size`
// bytes as read_line leaves it, nothing but zeros behind the name's end: any
// other byte there shows that a zero byte (Ctrl-@) was typed and cut the
// name short unseen, a control character too. Bytes above 127 are plain
// bytes.
name_check check_name(const char* name, std::size_t size);
