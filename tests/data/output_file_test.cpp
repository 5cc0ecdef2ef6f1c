// Output files that appear only once complete, and otherwise leave the name
// as it was.
#include "data/output_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Directory iteration comes in no defined order, so the names are sorted before a test compares
// them. A leftover temporary shows up as an extra element.
std::vector<std::string> entries(const temp_dir& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The mask drops the file-type bits, so a regular file's 0100640 compares as plain 0640.
mode_t mode_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Runs `body` in a child process; its exit status, or 128 + the signal that
// ended it.
int in_child(const std::function<void()>& body) {
  // Text still buffered at the fork would be copied into the child and printed twice if the child
  // ends through exit(), which flushes.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A body that ends the process itself never reaches the _exit(0) below, so its own status is
    // the one reported.
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

TEST(OutputFile, AppearsOnlyWhenCommittedAndLeavesNoTemporary) {
  temp_dir dir;
  const std::string name = dir.file("out.txt");
  output_file out(name);
  ASSERT_TRUE(out.is_open());
  std::fputs("complete\n", out.stream());
  // Flushing moves the line out of the stdio buffer, so the name is checked while data has already
  // been written.
  std::fflush(out.stream());
  EXPECT_FALSE(fs::exists(name));
  ASSERT_TRUE(out.commit());
  EXPECT_EQ(read_file(name), "complete\n");
  EXPECT_EQ(entries(dir), std::vector<std::string>{"out.txt"});
  // The umask can only be read by setting it, hence the swap to 0 and back. With a umask of 022
  // the expected mode is 0666 & ~022 = 0644.
  EXPECT_EQ(mode_of(name), 0666 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
}

TEST(OutputFile, ReplacesAnEarlierFileKeepingItsModeOrLeavesItAsItWas) {
  temp_dir dir;
  const std::string name = dir.file("out.txt");
  write_file(name, "earlier\n");
  ::chmod(name.c_str(), 0640);
  {
    // The inner block ends the object's life without a commit, so its destructor has run before
    // the folder is checked.
    output_file dropped(name);
    std::fputs("never committed\n", dropped.stream());
  }
  EXPECT_EQ(read_file(name), "earlier\n");
  EXPECT_EQ(entries(dir), std::vector<std::string>{"out.txt"});

  output_file out(name);
  std::fputs("later\n", out.stream());
  ASSERT_TRUE(out.commit());
  EXPECT_EQ(read_file(name), "later\n");
  // A new file under the common umask 022 would get 0644, so 0640 shows that the mode came from
  // the replaced file.
  EXPECT_EQ(mode_of(name), 0640u);
}

// A device or a symbolic link is written through; a rename would replace it.
TEST(OutputFile, WritesDevicesAndLinksDirectly) {
  output_file null_device("/dev/null");
  std::fputs("gone\n", null_device.stream());
  EXPECT_TRUE(null_device.commit());
  EXPECT_TRUE(fs::is_character_file("/dev/null"));

  // This device opens normally but refuses writes with ENOSPC, so the loss has to come out in the
  // result of commit().
  output_file full_device("/dev/full");
  ASSERT_TRUE(full_device.is_open());
  std::fputs("lost\n", full_device.stream());
  EXPECT_FALSE(full_device.commit());

  temp_dir dir;
  const std::string target = dir.file("target"), link = dir.file("link");
  write_file(target, "earlier\n");
  fs::create_symlink(target, link);
  output_file through(link);
  std::fputs("through the link\n", through.stream());
  ASSERT_TRUE(through.commit());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(target), "through the link\n");
}

TEST(OutputFile, WritesIntoAPipe) {
  temp_dir dir;
  const std::string pipe = dir.file("pipe"), received = dir.file("received");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::fflush(nullptr);
  // Opening a FIFO for writing blocks until a reader opens it, so the reader must be running
  // before `out` is constructed.
  const pid_t reader = ::fork();
  if (reader == 0) {
    write_file(received, read_file(pipe));
    ::_exit(0);
  }
  output_file out(pipe);
  ASSERT_TRUE(out.is_open());
  std::fputs("through the pipe\n", out.stream());
  // The reader stops at end of file, and `out` is still alive during the wait below. commit() must
  // therefore close the pipe, or both processes would hang.
  EXPECT_TRUE(out.commit());
  ::waitpid(reader, nullptr, 0);
  EXPECT_EQ(read_file(received), "through the pipe\n");
  EXPECT_TRUE(fs::is_fifo(pipe));
}

TEST(OutputFile, CannotBeCreatedInAFolderThatDoesNotExist) {
  temp_dir dir;
  output_file out(dir.file("no/such/folder/out.txt"));
  EXPECT_FALSE(out.is_open());
  // commit() may be called on a file that never opened, and reports failure.
  EXPECT_FALSE(out.commit());
}

// A write that fails (here: past the file-size limit, as on a full disk) is
// seen by commit(), which then leaves the earlier file and no temporary.
TEST(OutputFile, FailedWriteKeepsTheEarlierFile) {
  temp_dir dir;
  const std::string name = dir.file("out.txt");
  write_file(name, "earlier\n");
  const int status = in_child([&] {
    // By default SIGXFSZ kills the process; when it is ignored, the write past the limit fails
    // with EFBIG instead. Both this and the limit stay confined to the child.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    output_file out(name);
    // This asks for 11000 bytes against a limit of 100. The _exit() below skips destructors, so
    // the clean folder checked afterwards is the work of commit() itself.
    for (int i = 0; i < 1000; ++i) std::fputs("0123456789\n", out.stream());
    ::_exit(out.commit() ? 0 : 1);
  });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(read_file(name), "earlier\n");
  EXPECT_EQ(entries(dir), std::vector<std::string>{"out.txt"});
}

// A process that ends part way through a write, by exit() or by a signal,
// leaves the earlier file under the name; all but SIGKILL also remove the
// temporary.
TEST(OutputFile, RunEndedPartWayLeavesTheEarlierFile) {
  struct ending_case {
    const char* what;
    std::function<void()> end;
    // The value in_child() returns, for example 128 + 15 = 143 for SIGTERM.
    int status;
    bool temporary_removed;
  };
  const ending_case cases[] = {
      {"exit", [] { std::exit(1); }, 1, true},
      {"SIGTERM", [] { std::raise(SIGTERM); }, 128 + SIGTERM, true},
      {"SIGINT", [] { std::raise(SIGINT); }, 128 + SIGINT, true},
      {"SIGKILL", [] { std::raise(SIGKILL); }, 128 + SIGKILL, false},
  };
  for (const ending_case& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    const std::string name = dir.file("model");
    write_file(name, "earlier\n");
    const int status = in_child([&] {
      output_file out(name);
      // A second open file checks that the cleanup covers more than one temporary.
      output_file side(name + ".id");
      // About 1.6 MB, far more than a usual stdio buffer, so the temporary already holds data when
      // the run ends.
      for (int i = 0; i < 100000; ++i) std::fputs("part of a model\n", out.stream());
      std::fputs("0\n", side.stream());
      // None of the endings returns here, so the destructors of `out` and `side` do not run and
      // cannot be what removes the temporaries.
      c.end();
    });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(read_file(name), "earlier\n");
    EXPECT_FALSE(fs::exists(name + ".id"));
    // SIGKILL cannot be caught, so no cleanup can run and the folder listing is not checked for
    // it.
    if (c.temporary_removed) {
      EXPECT_EQ(entries(dir), std::vector<std::string>{"model"});
    }
  }
}

}  // namespace
