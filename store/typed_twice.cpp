// The rule for a new password typed twice (typed_twice.h). Nothing else.
#include "store/typed_twice.h"

#include <cstring>

bool entries_agree(const password_buffer& first, const password_buffer& second)
{
    return std::strncmp(first, second, sizeof(password_buffer)) == 0;
}
