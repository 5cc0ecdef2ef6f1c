#pragma once
// An output file that appears under its name only once it is complete.
//
// A regular file, or a name that does not exist yet, is written to a
// temporary in the same folder and renamed into place by commit(): a run that
// fails, exits or is killed part way leaves no half-written file under the
// name, and an earlier file of that name stays as it was. Anything else (a
// device such as /dev/full, a pipe, /dev/stdout, a symbolic link) is written
// directly, because a rename would replace it rather than write into it.
//
// Every write, the flush, the sync and the close are checked. A temporary
// that is never committed is removed by the destructor, and also when the
// process ends through exit() or a terminating signal while it is still open.
// Only SIGKILL can leave one behind, and only under its hidden temporary name.
//
// In an MPI job (processes.h) only rank 0 creates the file; on every other
// rank the object writes to /dev/null and creates nothing, not even a
// temporary.
#include <cstdio>
#include <string>

class output_file {
 public:
  // Opens `name` for writing; is_open() tells whether that succeeded.
  explicit output_file(std::string name);
  ~output_file();
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;

  bool is_open() const { return stream_ != nullptr; }
  std::FILE* stream() const { return stream_; }
  const std::string& name() const { return name_; }

  // Flushes, syncs and closes the stream without putting the file in place
  // yet, so that files written together can all be checked before the first
  // of them replaces anything. False when anything written was lost.
  bool finish();

  // finish(), then puts the file in place. False when anything written was
  // lost or the file could not be put in place; an earlier file of that name
  // is then left as it was and no temporary stays.
  bool commit();

  // Drops what was written: the temporary is removed, and the name keeps
  // whatever it held.
  void discard();

 private:
  std::string name_;
  std::string temp_;  // empty when the name is written directly
  std::FILE* stream_ = nullptr;
  bool finished_ = false;
  bool written_ = false;  // every write, the flush and the close succeeded
};
