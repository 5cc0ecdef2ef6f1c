/*
 * Makes a uniquely named directory and removes its whole tree on destruction; removal errors go to
 * an error code that is dropped.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

temp_dir::temp_dir() {
  // mkdtemp overwrites the X's in place, so this must be a writable array.
  char pattern[] = "/tmp/lkm_test_XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

temp_dir::~temp_dir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string temp_dir::file(const std::string& name) const { return path_ + "/" + name; }
