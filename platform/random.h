// The platform's pseudo-random numbers: integers from 0 to 32767, the same
// sequence for the same seed.
#pragma once

inline constexpr int RANDOM_MAX = 32767;

// Starts the sequence afresh from `seed`.
void seed_random(unsigned seed);

// The next number of the sequence, 0 to RANDOM_MAX.
int random_number();

// For tests: every number the generator makes passes through `hook`, which
// may record it and returns the number handed out in its place (0 to
// RANDOM_MAX). Null hands out the generator's own numbers.
using random_hook = int (*)(int generated);
void set_random_hook(random_hook hook);

// The seed of the last seed_random, and the numbers handed out since.
unsigned random_seed();
long random_draws();
