// The judgements of one record's fields as read that only the checker
// makes: whether a last login is a time text. Whether a stored form is one a
// password can match is the store's (store/scramble.h).
#include "userlist/record_check.h"

#include <cstring>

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
