#include "data/random.h"

#include <cstdint>

namespace {
uint32_t generator_state = 1;
}

void random_seed(unsigned s) { generator_state = s; }

int random_draw() {
  generator_state = generator_state * 214013u + 2531011u;
  return static_cast<int>((generator_state >> 16) & 0x7FFF);
}
