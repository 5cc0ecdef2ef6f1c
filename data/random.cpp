/*
 * Steps a linear congruential generator whose state is the shared variable or, while a stream is
 * alive on the calling thread, that stream's own.
 */
#include "data/random.h"

#include <cstdint>

namespace {

constexpr uint32_t multiplier = 214013u;
constexpr uint32_t increment = 2531011u;

uint32_t generator_state = 1;
thread_local random_stream* active_stream = nullptr;

}  // namespace

void random_seed(unsigned s) {
  if (active_stream) {
    active_stream->state_ = s;
    active_stream->reseeded_ = true;
  } else {
    generator_state = s;
  }
}

int random_draw() {
  uint32_t* state = &generator_state;
  if (active_stream) {
    state = &active_stream->state_;
    ++active_stream->draws_;
  }
  *state = *state * multiplier + increment;
  return static_cast<int>((*state >> 16) & 0x7FFF);
}

uint32_t random_state() { return active_stream ? active_stream->state_ : generator_state; }

uint32_t random_advance(uint32_t state, uint64_t draws) {
  // The step x -> a*x + c composed with itself: (a, c) -> (a*a, a*c + c).
  // Square-and-multiply over the bits of `draws`, all modulo 2^32.
  uint32_t a = multiplier, c = increment;
  uint32_t total_a = 1, total_c = 0;
  // For draws = 3 the first pass applies (a, c), one step, and the second applies the squared
  // pair, two more, which makes three.
  for (; draws > 0; draws >>= 1) {
    if (draws & 1) {
      total_a *= a;
      total_c = total_c * a + c;
    }
    c = c * a + c;
    a = a * a;
  }
  return state * total_a + total_c;
}

random_stream::random_stream(uint32_t start) : state_(start), previous_(active_stream) {
  active_stream = this;
}

// Restoring the saved pointer works only if streams on a thread end in reverse order of creation.
random_stream::~random_stream() { active_stream = previous_; }
