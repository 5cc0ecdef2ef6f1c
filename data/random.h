#pragma once
// The process-wide pseudo-random generator. Its state starts at 1; the order
// of draws across the program is part of every run's behaviour.
//
// Threads. The state is shared and belongs to the thread that runs the
// program's sequential parts. A parallel task draws instead from a
// random_stream of its own (below), started where the one-thread run would
// stand when it reached that task; the generator is affine, so that start is
// random_advance(state, draws of the earlier tasks).
#include <cstdint>

// The state becomes `s` (the calling thread's stream while one is active).
void random_seed(unsigned s);

// Advances the state (state * 214013 + 2531011 mod 2^32) and returns
// (state >> 16) & 0x7FFF, a value in 0..32767. The first three draws after
// program start are 41, 18467, 6334.
int random_draw();

// The current state (the calling thread's stream while one is active).
uint32_t random_state();

// The state reached from `state` after `draws` draws, in O(log draws).
uint32_t random_advance(uint32_t state, uint64_t draws);

// While alive, random_draw, random_seed and random_state on the creating
// thread act on this stream instead of the shared state. Streams nest: the
// previous one is restored on destruction. Not copyable; one thread only.
class random_stream {
 public:
  explicit random_stream(uint32_t start);
  ~random_stream();
  random_stream(const random_stream&) = delete;
  random_stream& operator=(const random_stream&) = delete;

  uint32_t state() const { return state_; }
  // Draws made through this stream (a reseed does not reset the count).
  uint64_t draws() const { return draws_; }
  // Whether random_seed was called while the stream was active.
  bool reseeded() const { return reseeded_; }

 private:
  friend void random_seed(unsigned);
  friend int random_draw();
  friend uint32_t random_state();
  uint32_t state_;
  uint64_t draws_ = 0;
  bool reseeded_ = false;
  random_stream* previous_;
};
