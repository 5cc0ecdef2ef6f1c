/*
 * Wraps malloc and realloc so that a null result ends the run through fail_run; zero sizes become
 * one byte, as the library may answer zero with null.
 */
#include "data/alloc.h"

#include <cstdio>
#include <cstdlib>

#include "data/read_failure.h"

void* malloc_or_exit(std::size_t size, const char* label) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    fail_run(false, "MallocError: %s\n", label);
  }
  return block;
}

void* realloc_or_exit(void* block, std::size_t size, const char* label) {
  void* grown = std::realloc(block, size == 0 ? 1 : size);
  if (grown == nullptr) {
    fail_run(false, "ReallocError: %s\n", label);
  }
  return grown;
}
