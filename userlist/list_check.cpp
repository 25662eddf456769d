// The list checker. It reads the bytes with the store's own reader, which
// tells where each field stood and what it dropped, and notes every place
// where the reading parts from the lines of the file.
#include "userlist/list_check.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "store/list_format.h"
#include "store/scramble.h"
#include "userlist/record_check.h"

namespace {

// ---- Findings -------------------------------------------------------------------

// Adds a finding after those of earlier lines, and after (or, `first`,
// before) those of its own line.
void insert_finding(list_check& result, int line, bool first, const char* format, va_list args)
{
    if (result.count == MAX_FINDINGS) {
        ++result.not_listed;
        return;
    }
    int at = result.count;
    while (at > 0 && (result.findings[at - 1].line > line || (first && result.findings[at - 1].line == line)))
        --at;
    std::memmove(&result.findings[at + 1], &result.findings[at],
                 static_cast<std::size_t>(result.count - at) * sizeof(finding));
    finding& f = result.findings[at];
    f.line = line;
    std::vsnprintf(f.text, sizeof f.text, format, args);
    ++result.count;
}

// A finding that states the cause of what its line's other findings say.
__attribute__((format(printf, 3, 4))) void add_finding_first(list_check& result, int line, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    insert_finding(result, line, true, format, args);
    va_end(args);
}

// The text being checked and what the store's reader saw in it.
struct reading {
    const unsigned char* bytes;
    int length;
    list_places places;
};

// ---- Lines --------------------------------------------------------------------

// The line that byte `position` stands on, from 1.
int line_at(const unsigned char* bytes, int position)
{
    int line = 1;
    for (int i = 0; i < position; ++i)
        line += bytes[i] == '\n';
    return line;
}

// Whether the line feed at `position` ends a line that holds nothing else
// (carriage returns aside).
bool ends_blank_line(const unsigned char* bytes, int position)
{
    for (int i = position - 1; i >= 0 && bytes[i] != '\n'; --i)
        if (bytes[i] != '\r')
            return false;
    return true;
}

// ';' on the line that byte `position` stands on, up to `end`.
int separators_on_line(const unsigned char* bytes, int position, int end)
{
    int start = position;
    while (start > 0 && bytes[start - 1] != '\n')
        --start;
    int count = 0;
    for (int i = start; i < end && bytes[i] != '\n'; ++i)
        count += bytes[i] == ';';
    return count;
}

bool has_finding_on(const list_check& result, int line)
{
    for (int i = 0; i < result.count; ++i)
        if (result.findings[i].line == line)
            return true;
    return false;
}

// ---- What one record's reading shows --------------------------------------------

const char* const FIELD_NAMES[] = {"name", "stored form", "last login"};

// The line the text ends on: that of the end-of-file mark, or the last line.
int end_line(const reading& in)
{
    int end = in.places.end_mark >= 0 ? in.places.end_mark : in.length - 1;
    return line_at(in.bytes, end < 0 ? 0 : end);
}

// Line feeds read into a name or a stored form: the record runs past the end
// of a line. `trailing`: the field is nothing but the blank lines that end
// the file.
void note_line_feeds_in_field(list_check& result, const reading& in, const field_place& read,
                              int field, int record, const char* text, bool trailing)
{
    if (read.first < 0)
        return;
    int position = read.first;
    for (int i = 0; i < read.length; ++i, ++position) {
        while (in.bytes[position] == '\r')
            ++position;
        if (text[i] != '\n')
            continue;
        int line = line_at(in.bytes, position);
        if (trailing)
            add_finding(result, line,
                        "blank line at the end of the file: the next load reads the closing line "
                        "breaks as a record of their own, and the next save adds a line holding "
                        "only \";;\" after them");
        else if (ends_blank_line(in.bytes, position))
            add_finding(result, line,
                        "blank line: the next load reads its line break into the %s of record %d "
                        "instead of as a line of its own",
                        FIELD_NAMES[field], record + 1);
        else if (!has_finding_on(result, line))
            add_finding(result, line,
                        "the line has %d ';' (a record needs two): the next load reads on past its "
                        "end, its line break becoming part of the %s of record %d",
                        separators_on_line(in.bytes, position, in.length), FIELD_NAMES[field],
                        record + 1);
    }
}

// A field that stopped at its maximum and lost the character behind it.
void note_overlong_field(list_check& result, const reading& in, const field_place& read, int field,
                         const char* text)
{
    if (read.length < LIST_FIELD_MAX[field] || read.dropped < 0 || read.dropped == LIST_FIELD_END[field])
        return;
    int line = line_at(in.bytes, read.dropped_at);
    if (read.dropped == '\n') {
        add_finding(result, line,
                    "the line has %d ';' (a record needs two) and its %s fills all %d places: "
                    "the next load drops the line break and reads on into the next line",
                    separators_on_line(in.bytes, read.dropped_at, in.length), FIELD_NAMES[field],
                    LIST_FIELD_MAX[field]);
        return;
    }
    if (field == 0) {
        char kept[4 * USER_NAME_MAX + 1];
        char dropped[8];
        char one[2] = {static_cast<char>(read.dropped), '\0'};
        escape_text(text, kept, sizeof kept);
        escape_text(one, dropped, sizeof dropped);
        add_finding(result, line,
                    "name longer than %d characters: the next load keeps \"%s\", drops \"%s\" and "
                    "reads the rest as the stored form",
                    USER_NAME_MAX, kept, dropped);
    } else if (field == 1) {
        add_finding(result, line,
                    "stored form longer than %d characters: the next load keeps the first %d, "
                    "drops the next and reads the rest as the last login",
                    PASSWORD_MAX, PASSWORD_MAX);
    } else {
        add_finding(result, line,
                    "last login longer than %d characters: the next load keeps the first %d, "
                    "drops the next and reads the rest of the line, with its line break, as the "
                    "start of the next record",
                    LAST_LOGIN_MAX, LAST_LOGIN_MAX);
    }
}

// The text ended inside a record: before its second ';', or without the
// line break after its last login.
void note_record_cut_short(list_check& result, const reading& in, int field)
{
    int line = end_line(in);
    if (field == 0)
        add_finding(result, line,
                    "the list ends inside the name (no ';' follows): the next load leaves the "
                    "stored form and last login empty and the next save adds \";;\"");
    else if (field == 1)
        add_finding(result, line,
                    "the list ends inside the stored form (one ';' only): the next load leaves the "
                    "last login empty and the next save adds \";\"");
    else if (in.places.end_mark < 0)
        add_finding(result, line, "no line break at the end of the file: the next save adds one");
}

// What the reading of record `record` shows; `start` is where it begins.
void note_record(list_check& result, const reading& in, int record, int& start)
{
    const user_record& r = result.table.records[record];
    const char* texts[] = {r.name, r.password, r.last_login};
    const field_place* fields = in.places.fields[record];
    // A record is read only while the text lasts: its name took or dropped a character.
    start = fields[0].first >= 0 ? fields[0].first : fields[0].dropped_at;
    result.record_line[record] = line_at(in.bytes, start);
    bool ended_before = false;
    for (int field = 0; field < LIST_FIELDS; ++field) {
        const field_place& read = fields[field];
        bool cut_short = read.dropped < 0 && !ended_before;
        ended_before |= read.dropped < 0;
        bool trailing_blank = field == 0 && cut_short && read.length > 0 &&
                              std::strspn(texts[field], "\n") == static_cast<std::size_t>(read.length);
        if (field < 2)
            note_line_feeds_in_field(result, in, read, field, record, texts[field], trailing_blank);
        note_overlong_field(result, in, read, field, texts[field]);
        if (cut_short && !trailing_blank)
            note_record_cut_short(result, in, field);
    }
}

// ---- Whole-file checks -----------------------------------------------------------

// Carriage returns that are not part of a line break, and line breaks
// without their carriage return, in the part of the file that is read.
void note_line_ends(list_check& result, const unsigned char* bytes, int read_end)
{
    for (int i = 0, line = 1; i < read_end; line += bytes[i++] == '\n') {
        if (bytes[i] == '\r' && (i + 1 >= read_end || bytes[i + 1] != '\n'))
            add_finding(result, line, "carriage return that ends no line: the next load drops it");
        if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r'))
            add_finding(result, line,
                        "the line ends with a bare line feed: the next save writes carriage return "
                        "and line feed");
    }
}

// Lines that no record begins on: the next load reads them as part of the
// record before, shifted by a problem above.
void note_lines_inside_records(list_check& result, const unsigned char* bytes, int read_end,
                               const int* starts)
{
    for (int line_start = 0, line = 1; line_start < read_end; ++line) {
        int first = line_start;
        while (first < read_end && bytes[first] == '\r')
            ++first;
        int record = -1;
        for (int i = 0; i < result.table.count && starts[i] <= first; ++i)
            record = i;
        // A record that begins with blank lines right above: those said it.
        bool after_blank_lines = record >= 0;
        for (int i = record >= 0 ? starts[record] : 0; i < first && after_blank_lines; ++i)
            after_blank_lines = bytes[i] == '\n' || bytes[i] == '\r';
        if (first < read_end && record >= 0 && starts[record] != first && !after_blank_lines &&
            !has_finding_on(result, line))
            add_finding(result, line,
                        "no record begins on this line: the next load reads it as part of record %d, "
                        "shifted by the problem above",
                        record + 1);
        while (line_start < read_end && bytes[line_start] != '\n')
            ++line_start;
        ++line_start;
    }
}

// Lines with more than the two separators of a record.
void note_extra_separators(list_check& result, const unsigned char* bytes, int read_end)
{
    int separators = 0;
    for (int i = 0; i <= read_end; ++i) {
        if (i == read_end || bytes[i] == '\n') {
            if (separators > 2)
                add_finding_first(result, line_at(bytes, i),
                            "the line holds %d ';' (a record has two, and a name or stored form "
                            "cannot hold one): the next load reads its fields shifted",
                            separators);
            separators = 0;
        } else {
            separators += bytes[i] == ';';
        }
    }
}

// What the loader never reads: behind the end-of-file mark, or behind the
// seventh record.
void note_unread_part(list_check& result, const reading& in)
{
    const unsigned char* bytes = in.bytes;
    const list_places& places = in.places;
    if (places.end_mark >= 0) {
        int after = in.length - places.end_mark - 1;
        int line = line_at(bytes, places.end_mark);
        int last = line_at(bytes, in.length);
        if (after == 0)
            add_finding(result, line,
                        "end-of-file mark (code 26): the next load stops here and the next save "
                        "drops it");
        else
            add_finding(result, line,
                        "end-of-file mark (code 26): the next load stops here; the next save drops "
                        "it and the %d bytes after it (to line %d)",
                        after, last);
        return;
    }
    if (!places.ended && places.stop < in.length)
        add_finding(result, line_at(bytes, places.stop),
                    "what follows the seventh record (%d bytes, to line %d) is not read, and the "
                    "next save drops it",
                    in.length - places.stop, line_at(bytes, in.length - 1));
}

// Adds a finding for each record that reads as it stands but that nobody
// can use: an empty name or one with a control character, a stored form no
// password matches, a last login that is no time text, a name held twice;
// and one for a list of no records.
void note_unusable_records(list_check& result)
{
    const user_table& table = result.table;
    for (int i = 0; i < table.count; ++i) {
        const user_record& r = table.records[i];
        int line = result.record_line[i];
        // Line feeds read into a name have findings of their own: judged as spaces.
        char name[sizeof r.name] = {};
        for (int c = 0; r.name[c] != '\0'; ++c)
            name[c] = r.name[c] == '\n' ? ' ' : r.name[c];
        name_check verdict = check_name(name, sizeof name);
        if (verdict.problem == NAME_EMPTY)
            add_finding(result, line, "record %d has an empty name: Enter alone at the name prompt matches it",
                        i + 1);
        if (verdict.problem == NAME_CONTROL)
            add_finding(result, line, "record %d's name holds a control character (code %d)", i + 1,
                        static_cast<unsigned char>(name[verdict.at]));
        if (!is_stored_form(r.password))
            add_finding(result, line,
                        "record %d's stored form is not one the scrambler makes: no password "
                        "matches it",
                        i + 1);
        if (r.last_login[0] != '\0' && !is_time_text(r.last_login))
            add_finding(result, line,
                        "record %d's last login is not a time text like \"Sun Jan 02 03:04:05 2026\"",
                        i + 1);
        for (int j = 0; j < i; ++j) {
            if (std::strcmp(table.records[j].name, r.name) == 0) {
                add_finding(result, line,
                            "record %d has the name of record %d: login admits either password, "
                            "master changes only the later record",
                            i + 1, j + 1);
                break;
            }
        }
    }
    if (table.count == 0)
        add_finding(result, 0, "the list holds no records: nobody can log in");
}

// A last guard: a list that the next save would change must have a finding.
void note_unexplained_change(list_check& result, const unsigned char* bytes, int length)
{
    if (result.count > 0 || result.not_listed > 0)
        return;
    char written[LIST_TEXT_MAX];
    int written_length = format_user_list(result.table, NO_UPDATE, written, sizeof written);
    if (written_length == length && std::memcmp(written, bytes, static_cast<std::size_t>(length)) == 0)
        return;
    int first = 0;
    while (first < length && first < written_length && static_cast<unsigned char>(written[first]) == bytes[first])
        ++first;
    add_finding(result, line_at(bytes, first), "the next save writes this line differently");
}

}  // namespace

void add_finding(list_check& result, int line, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    insert_finding(result, line, false, format, args);
    va_end(args);
}

void check_list_bytes(const unsigned char* bytes, int length, list_check& result)
{
    result = list_check{};
    reading in{bytes, length, {}};
    list_source source;
    open_list_source(source, bytes, length);
    read_user_list(source, result.table, &in.places);
    int starts[MAX_USERS];  // where each record begins
    for (int i = 0; i < result.table.count; ++i)
        note_record(result, in, i, starts[i]);
    int read_end = in.places.end_mark >= 0 ? in.places.end_mark : in.places.ended ? length : in.places.stop;
    note_extra_separators(result, bytes, read_end);
    note_lines_inside_records(result, bytes, read_end, starts);
    note_line_ends(result, bytes, read_end);
    note_unread_part(result, in);
    note_unusable_records(result);
    note_unexplained_change(result, bytes, length);
}

void escape_text(const char* text, char* out, int room)
{
    int length = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        unsigned char u = static_cast<unsigned char>(*c);
        char piece[5];
        if (u == '"' || u == '\\')
            std::snprintf(piece, sizeof piece, "\\%c", u);
        else if (u == '\n')
            std::snprintf(piece, sizeof piece, "\\n");
        else if (u == '\r')
            std::snprintf(piece, sizeof piece, "\\r");
        else if (u == '\t')
            std::snprintf(piece, sizeof piece, "\\t");
        else if (u >= 32 && u < 127)
            std::snprintf(piece, sizeof piece, "%c", u);
        else
            std::snprintf(piece, sizeof piece, "\\x%02x", u);
        int n = static_cast<int>(std::strlen(piece));
        if (length + n + 1 > room)
            break;
        std::memcpy(out + length, piece, static_cast<std::size_t>(n));
        length += n;
    }
    if (room > 0)
        out[length] = '\0';
}
