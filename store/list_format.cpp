// Reading and formatting the text of the user list.
#include "store/list_format.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr int END_OF_FILE_MARK = 26;

// Buffers the next bytes of a file; false at its end (or on an error).
bool refill(list_source& in)
{
    if (in.memory != nullptr)
        return false;
    for (;;) {
        ssize_t n = ::read(in.fd, in.buffer, sizeof in.buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        in.base += in.length;
        in.length = static_cast<int>(n);
        in.position = 0;
        return true;
    }
}

// Offset in the text of the next byte.
long long offset(const list_source& in) { return in.base + in.position; }

// The next character, or -1 at the end of the file (or of its text).
int next_char(list_source& in)
{
    while (!in.ended) {
        if (in.position == in.length && !refill(in)) {
            in.ended = true;
            break;
        }
        int c = (in.memory != nullptr ? in.memory : in.buffer)[in.position++];
        if (c == '\r')
            continue;
        if (c == END_OF_FILE_MARK) {
            in.ended = true;
            in.end_mark = offset(in) - 1;
            break;
        }
        return c;
    }
    return -1;
}

int peek_char(list_source& in)
{
    int c = next_char(in);
    if (c >= 0)
        --in.position;  // next_char only ever returns the byte just taken
    return c;
}

// Reads one field of at most `max` characters up to `end_mark`, then takes
// one more character and discards it. Returns whether any character was
// taken from the file.
bool read_field(list_source& in, char* field, int max, int end_mark, field_place& place)
{
    place = field_place{-1, 0, -1, -1};
    while (place.length < max) {
        int c = peek_char(in);
        if (c < 0 || c == end_mark)
            break;
        if (place.first < 0)
            place.first = static_cast<int>(offset(in));
        field[place.length++] = static_cast<char>(next_char(in));
    }
    field[place.length] = '\0';
    place.dropped = next_char(in);
    if (place.dropped >= 0)
        place.dropped_at = static_cast<int>(offset(in) - 1);
    return place.first >= 0 || place.dropped >= 0;
}

// Appends `c` to `out`, a line feed as carriage return and line feed.
// Returns the new length, or -1 when `out` has no room.
int append_dos_char(char* out, int length, int room, char c)
{
    if (c == '\n') {
        if (length + 2 > room)
            return -1;
        out[length++] = '\r';
    }
    if (length + 1 > room)
        return -1;
    out[length++] = c;
    return length;
}

// Appends the text of a field (ended by its zero or by the field's end).
template <std::size_t N>
int append_dos_text(char* out, int length, int room, const char (&text)[N])
{
    for (std::size_t i = 0; i < N && text[i] != '\0' && length >= 0; ++i)
        length = append_dos_char(out, length, room, text[i]);
    return length;
}

}  // namespace

void open_list_source(list_source& in, int fd)
{
    in.fd = fd;
    in.memory = nullptr;
    in.length = 0;
    in.position = 0;
    in.base = 0;
    in.ended = false;
    in.end_mark = -1;
}

void open_list_source(list_source& in, const unsigned char* bytes, int length)
{
    open_list_source(in, -1);
    in.memory = bytes;
    in.length = length;
}

void read_user_list(list_source& in, user_table& table, list_places* places)
{
    table = user_table{};
    field_place unobserved[LIST_FIELDS];
    while (table.count < MAX_USERS && !in.ended) {
        user_record& record = table.records[table.count];
        char* fields[LIST_FIELDS] = {record.name, record.password, record.last_login};
        field_place* place = places != nullptr ? places->fields[table.count] : unobserved;
        bool took = false;
        for (int i = 0; i < LIST_FIELDS; ++i)
            took |= read_field(in, fields[i], LIST_FIELD_MAX[i], LIST_FIELD_END[i], place[i]);
        if (!took)
            break;
        ++table.count;
    }
    if (places != nullptr) {
        places->end_mark = static_cast<int>(in.end_mark);
        places->stop = static_cast<int>(offset(in));
        places->ended = in.ended;
    }
}

int format_user_list(const user_table& table, int updated, char* out, int room)
{
    int length = 0;
    int count = table.count < 0 ? 0 : table.count > MAX_USERS ? MAX_USERS : table.count;
    for (int i = 0; i < count && length >= 0; ++i) {
        const user_record& record = table.records[i];
        length = append_dos_text(out, length, room, record.name);
        length = append_dos_text(out, length, room, ";");
        length = append_dos_text(out, length, room, record.password);
        length = append_dos_text(out, length, room, ";");
        length = append_dos_text(out, length, room, record.last_login);
        if (i != updated)
            length = append_dos_text(out, length, room, "\n");
    }
    return length;
}

name_check check_name(const char* name, std::size_t size)
{
    std::size_t length = strnlen(name, size);
    if (length == 0)
        return {NAME_EMPTY, -1};
    if (length > static_cast<std::size_t>(USER_NAME_MAX))
        return {NAME_TOO_LONG, -1};
    const char* separator = static_cast<const char*>(std::memchr(name, ';', length));
    if (separator != nullptr)
        return {NAME_SEPARATOR, static_cast<int>(separator - name)};
    for (std::size_t i = 0; i < size; ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        bool sound = i < length ? c >= 32 && c != 127 : c == 0;
        if (!sound)
            return {NAME_CONTROL, static_cast<int>(i)};
    }
    return {NAME_SOUND, -1};
}
