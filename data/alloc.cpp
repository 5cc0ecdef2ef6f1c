#include "data/alloc.h"

#include <cstdio>
#include <cstdlib>

void* malloc_or_exit(std::size_t size, const char* label) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    std::fprintf(stderr, "MallocError: %s\n", label);
    std::exit(1);
  }
  return block;
}

void* realloc_or_exit(void* block, std::size_t size, const char* label) {
  void* grown = std::realloc(block, size == 0 ? 1 : size);
  if (grown == nullptr) {
    std::fprintf(stderr, "ReallocError: %s\n", label);
    std::exit(1);
  }
  return grown;
}
