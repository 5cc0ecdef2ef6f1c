#pragma once
// Guarded allocation: exhausted memory ends the program with a message that
// names the variable being allocated.
#include <cstddef>

// Allocates `size` bytes. On failure writes "MallocError: <label>\n" to
// standard error and exits with status 1. A size of 0 returns a valid,
// freeable block.
void* malloc_or_exit(std::size_t size, const char* label);

// Resizes `block` to `size` bytes. On failure writes
// "ReallocError: <label>\n" to standard error and exits with status 1.
void* realloc_or_exit(void* block, std::size_t size, const char* label);

// Typed forms: room for `n` elements of T (uninitialised; T must be trivial).
template <class T>
T* alloc_array(std::size_t n, const char* label) {
  return static_cast<T*>(malloc_or_exit(n * sizeof(T), label));
}
template <class T>
T* realloc_array(T* block, std::size_t n, const char* label) {
  return static_cast<T*>(realloc_or_exit(block, n * sizeof(T), label));
}
