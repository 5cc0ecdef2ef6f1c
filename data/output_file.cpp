#include "data/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "data/processes.h"

namespace {

// Temporaries not yet committed or discarded. A program that ends through
// exit() (every error of the suite does) runs no destructor, and one ended by
// a signal runs nothing at all, so both remove them from here. A signal
// handler may only touch lock-free atomics and call unlink(), hence a fixed
// table of C strings; the suite never has more than two files open at once.
constexpr int max_pending = 16;
std::atomic<char*> pending[max_pending];

void remove_pending() {
  for (auto& slot : pending) {
    if (char* temp = slot.exchange(nullptr)) {
      ::unlink(temp);
      std::free(temp);
    }
  }
}

const int terminating_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGXFSZ};

extern "C" void remove_pending_and_die(int sig) {
  for (auto& slot : pending) {
    if (char* temp = slot.load()) ::unlink(temp);
  }
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Once per process: the exit handler, and a handler for each terminating
// signal whose action is still the default (one the caller chose to ignore
// or handle stays so).
void install_cleanup() {
  static const bool installed = [] {
    std::atexit(remove_pending);
    for (int sig : terminating_signals) {
      struct sigaction current {};
      if (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
      struct sigaction action {};
      action.sa_handler = remove_pending_and_die;
      sigemptyset(&action.sa_mask);
      ::sigaction(sig, &action, nullptr);
    }
    return true;
  }();
  (void)installed;
}

// False when the table is full; the temporary is then only removed by its
// owner's destructor.
bool remember(const std::string& temp) {
  install_cleanup();
  char* copy = ::strdup(temp.c_str());
  if (copy == nullptr) return false;
  for (auto& slot : pending) {
    char* empty = nullptr;
    if (slot.compare_exchange_strong(empty, copy)) return true;
  }
  std::free(copy);
  return false;
}

void forget(const std::string& temp) {
  for (auto& slot : pending) {
    char* held = slot.load();
    if (held != nullptr && temp == held && slot.compare_exchange_strong(held, nullptr)) {
      std::free(held);
      return;
    }
  }
}

// The temporary goes next to the final name, so that the rename stays within
// one file system and is atomic. Its own name is hidden and kept well below
// the usual 255-byte limit of one path component.
std::string temporary_template(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : name.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  return folder + "." + base.substr(0, 200) + ".XXXXXX";
}

// The mode that fopen(name, "w") would leave: an existing file keeps its
// own, a new one gets 0666 less the umask.
mode_t final_mode(const struct stat* existing) {
  if (existing != nullptr) return existing->st_mode & 07777;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// A rename may only put a file where a regular file or nothing is.
bool renamable_target(const std::string& name, struct stat* info, bool* exists) {
  *exists = false;
  if (name.empty()) return false;
  if (::lstat(name.c_str(), info) == 0) {
    *exists = true;
    return S_ISREG(info->st_mode);
  }
  return errno == ENOENT;
}

}  // namespace

output_file::output_file(std::string name) : name_(std::move(name)) {
  // Rank 0 of an MPI job writes the files; the others' copy goes nowhere.
  if (!first_process()) {
    stream_ = std::fopen("/dev/null", "w");
    return;
  }
  struct stat info {};
  bool exists = false;
  if (!renamable_target(name_, &info, &exists)) {
    stream_ = std::fopen(name_.c_str(), "w");
    return;
  }
  // A file the user may not write is refused as fopen would refuse it,
  // although the folder would let a rename replace it.
  if (exists && ::access(name_.c_str(), W_OK) != 0) return;
  std::string temp = temporary_template(name_);
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return;
  remember(temp);
  if (::fchmod(fd, final_mode(exists ? &info : nullptr)) != 0 ||
      (stream_ = ::fdopen(fd, "w")) == nullptr) {
    ::close(fd);
    ::unlink(temp.c_str());
    forget(temp);
    return;
  }
  temp_ = std::move(temp);
}

output_file::~output_file() { discard(); }

bool output_file::finish() {
  if (finished_) return written_;
  finished_ = true;
  if (stream_ == nullptr) return written_ = false;
  bool ok = std::fflush(stream_) == 0 && !std::ferror(stream_);
  // Synced before the rename, so that after a crash the name holds either the
  // old file or the whole new one.
  if (ok && !temp_.empty()) ok = ::fsync(::fileno(stream_)) == 0;
  std::FILE* stream = stream_;
  stream_ = nullptr;
  ok = std::fclose(stream) == 0 && ok;
  return written_ = ok;
}

bool output_file::commit() {
  bool ok = finish();
  if (temp_.empty()) return ok;
  // The name may have become something else while the file was written.
  struct stat info {};
  bool exists = false;
  ok = ok && renamable_target(name_, &info, &exists) && ::rename(temp_.c_str(), name_.c_str()) == 0;
  if (!ok) {
    discard();
    return false;
  }
  forget(temp_);
  temp_.clear();
  return true;
}

void output_file::discard() {
  if (stream_ != nullptr) std::fclose(stream_);
  stream_ = nullptr;
  finished_ = true;
  written_ = false;
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    forget(temp_);
    temp_.clear();
  }
}
