// A linear congruential generator: the classic 31-bit recurrence, of which
// bits 16 to 30 are handed out.
#include "platform/random.h"

namespace {

constexpr unsigned MULTIPLIER = 1103515245u;
constexpr unsigned INCREMENT = 12345u;

unsigned state = 1;
unsigned seeded_with = 1;
long draws = 0;
random_hook hook = nullptr;

}  // namespace

void seed_random(unsigned seed)
{
    state = seed;
    seeded_with = seed;
    draws = 0;
}

int random_number()
{
    state = state * MULTIPLIER + INCREMENT;
    int generated = static_cast<int>((state >> 16) & RANDOM_MAX);
    ++draws;
    return hook != nullptr ? hook(generated) : generated;
}

void set_random_hook(random_hook new_hook) { hook = new_hook; }

unsigned random_seed() { return seeded_with; }

long random_draws() { return draws; }
