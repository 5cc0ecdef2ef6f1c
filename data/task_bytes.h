#pragma once
// A task's result as bytes, for the trip from the rank that ran the task to
// the others (processes.h). Every rank runs the same binary on the same
// machine type, so values travel in their memory form: what a writer puts
// is read back, in the same order, bit for bit.
//
// A reader that is asked for more than its bytes hold ends the program: the
// two sides disagree on the layout, and going on would give a different
// result silently.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

// Appends values to a byte string it owns.
class byte_writer {
 public:
  template <class T>
  void put(const T& value) {
    static_assert(std::is_trivially_copyable<T>::value, "values travel as their bytes");
    bytes_.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  // n values from `values` (none when n is 0).
  template <class T>
  void put_array(const T* values, std::size_t n) {
    static_assert(std::is_trivially_copyable<T>::value, "values travel as their bytes");
    if (n > 0) bytes_.append(reinterpret_cast<const char*>(values), n * sizeof(T));
  }
  void put_string(const std::string& text) {
    put<std::size_t>(text.size());
    bytes_.append(text);
  }

  const std::string& bytes() const { return bytes_; }
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

// Reads values back from bytes it does not own (they must outlive it).
class byte_reader {
 public:
  byte_reader(const char* data, std::size_t size) : at_(data), end_(data + size) {}
  explicit byte_reader(const std::string& bytes) : byte_reader(bytes.data(), bytes.size()) {}

  template <class T>
  T get() {
    T value;
    get_array(&value, 1);
    return value;
  }
  template <class T>
  void get_array(T* values, std::size_t n) {
    static_assert(std::is_trivially_copyable<T>::value, "values travel as their bytes");
    const std::size_t size = n * sizeof(T);
    need(size);
    if (size > 0) std::memcpy(static_cast<void*>(values), at_, size);
    at_ += size;
  }
  std::string get_string() {
    const std::size_t size = get<std::size_t>();
    need(size);
    std::string text(at_, size);
    at_ += size;
    return text;
  }
  bool at_end() const { return at_ == end_; }

 private:
  void need(std::size_t size) const {
    if (size <= static_cast<std::size_t>(end_ - at_)) return;
    std::fprintf(stderr, "internal error: a task result is shorter than its reader expects\n");
    std::abort();
  }
  const char* at_;
  const char* end_;
};
