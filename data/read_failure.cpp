#include "data/read_failure.h"

#include <cstdio>
#include <cstdlib>

void exit_with(const read_failure& failure) {
  std::fputs(failure.message.c_str(), failure.on_stdout ? stdout : stderr);
  std::exit(1);
}
