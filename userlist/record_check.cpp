// The judgements of records as read: a stored form no password matches, a
// last login that is no time text, a name the list cannot hold, two records
// of one name.
#include "userlist/record_check.h"

#include <cstring>

#include "platform/platform.h"
#include "store/list_format.h"

// Records that read as they are but that nobody can use as they stand.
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

bool is_stored_form(const char* text)
{
    if (std::strlen(text) != PASSWORD_LENGTH)
        return false;
    for (int i = 0; i < PASSWORD_LENGTH; ++i) {
        unsigned code = static_cast<unsigned char>(text[i]);
        bool from_pass = code >= SCRAMBLE_PASS_BASE && code < SCRAMBLE_PASS_BASE + SCRAMBLE_MODULUS;
        bool from_correction =
            code >= SCRAMBLE_CORRECTION_BASE && code < SCRAMBLE_CORRECTION_BASE + SCRAMBLE_MODULUS;
        if ((!from_pass && !from_correction) || code == ';' || code == '\\')
            return false;
    }
    return true;
}

bool is_time_text(const char* text)
{
    static const char days[] = "SunMonTueWedThuFriSat";
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    // "Www Mmm dd hh:mm:ss yyyy": D a digit, the rest as written.
    static const char shape[] = "... ... DD DD:DD:DD DDDD";
    if (std::strlen(text) != sizeof shape - 1)
        return false;
    for (std::size_t i = 0; i < sizeof shape - 1; ++i) {
        char want = shape[i];
        char c = text[i];
        if (want == 'D' ? (c < '0' || c > '9') : want != '.' && c != want)
            return false;
    }
    bool day = false, month = false;
    for (int i = 0; i < 7; ++i)
        day |= std::strncmp(text, days + 3 * i, 3) == 0;
    for (int i = 0; i < 12; ++i)
        month |= std::strncmp(text + 4, months + 3 * i, 3) == 0;
    return day && month;
}
