#include "data/read_failure.h"

#include <cstdio>
#include <cstdlib>

void exit_with(const read_failure& failure) {
  std::fputs(failure.note.c_str(), stderr);
  std::fputs(failure.message.c_str(), failure.on_stdout ? stdout : stderr);
  std::fflush(stdout);
  std::exit(1);
}

long long stream_end(std::FILE* stream) {
  const long at = std::ftell(stream);
  if (at < 0 || std::fseek(stream, 0, SEEK_END) != 0) return -1;
  const long end = std::ftell(stream);
  if (std::fseek(stream, at, SEEK_SET) != 0) return -1;
  return end;
}
