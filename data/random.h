#pragma once
// The process-wide pseudo-random generator. Its state starts at 1; the order
// of draws across the program is part of every run's behaviour.

// The state becomes `s`.
void random_seed(unsigned s);

// Advances the state (state * 214013 + 2531011 mod 2^32) and returns
// (state >> 16) & 0x7FFF, a value in 0..32767. The first three draws after
// program start are 41, 18467, 6334.
int random_draw();
