// The password scrambler.
//
// All arithmetic on the sum is modulo 2^32 (done in unsigned 32 bits); every
// byte read from either buffer counts as a signed 8-bit value; the 16-bit cuts
// are the only further reductions.
#include "store/scramble.h"

#include <cstdint>
#include <cstring>

#include "store/config.h"

namespace {

constexpr int FORM_LENGTH = 8;

// The signed value of a byte, as a 32-bit pattern.
std::uint32_t value(char c) { return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c))); }

// The low 16 bits of `v`, signed, widened with their sign.
std::uint32_t low16(std::int32_t v)
{
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(static_cast<std::uint16_t>(v))));
}

bool excluded(char c) { return c == ';' || c == '\\'; }

// Positions behind the first zero among 0-7 become spaces.
void space_fill(char* buffer)
{
    int zero = 0;
    while (zero < FORM_LENGTH && buffer[zero] != '\0')
        ++zero;
    for (int i = zero + 1; i < FORM_LENGTH; ++i)
        buffer[i] = ' ';
}

}  // namespace

void scramble_password(char* password, char* name)
{
    space_fill(password);
    space_fill(name);

    std::uint32_t sum = 0;
    for (int j = 0; j < FORM_LENGTH; ++j) {
        auto pair = static_cast<std::int16_t>(static_cast<signed char>(password[j]) + static_cast<signed char>(name[j]));
        for (std::int16_t k = 0; k < SCRAMBLE_PASSES; ++k)
            sum += low16(static_cast<std::int32_t>(k) * pair);
    }

    const std::uint32_t square = SCRAMBLE_SQUARE_FACTOR;
    const std::uint32_t linear = SCRAMBLE_LINEAR_FACTOR;
    std::int16_t counter = 0;
    for (int j = 0; j < FORM_LENGTH; ++j) {
        const auto uj = static_cast<std::uint32_t>(j);
        for (int pass = 0; pass < SCRAMBLE_PASSES; ++pass) {
            std::uint32_t v = sum * uj * uj * square + value(password[j]) + value(password[8 - j]) + sum * uj * linear;
            password[j] = static_cast<char>(v % SCRAMBLE_MODULUS + SCRAMBLE_PASS_BASE);
        }
        do {
            ++counter;
            if (excluded(password[j])) {
                const auto c = static_cast<std::uint32_t>(counter);
                std::uint32_t t = low16(static_cast<std::int32_t>(static_cast<signed char>(password[j])) * counter);
                std::uint32_t w = sum * c * uj * uj * square + t + value(password[8 - j]) + sum * uj * c * linear;
                password[j] = static_cast<char>(w % SCRAMBLE_MODULUS + SCRAMBLE_CORRECTION_BASE);
            }
        } while (excluded(password[j]));
    }
}

bool is_stored_form(const char* text)
{
    if (std::strlen(text) != FORM_LENGTH)
        return false;
    for (int i = 0; i < FORM_LENGTH; ++i) {
        unsigned code = static_cast<unsigned char>(text[i]);
        bool from_pass = code >= SCRAMBLE_PASS_BASE && code < SCRAMBLE_PASS_BASE + SCRAMBLE_MODULUS;
        bool from_correction =
            code >= SCRAMBLE_CORRECTION_BASE && code < SCRAMBLE_CORRECTION_BASE + SCRAMBLE_MODULUS;
        if ((!from_pass && !from_correction) || excluded(text[i]))
            return false;
    }
    return true;
}
