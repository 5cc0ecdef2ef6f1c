// Every file a program writes is complete or absent, and every failure to
// write one, or standard output, ends the run with the file named and
// status 1, leaving an earlier file of that name as it was.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Two clusters of n points with coordinates from a fixed sequence.
std::string clusters(int n, int offset) {
  std::ostringstream text;
  for (int i = 0; i < n; ++i) {
    const int cluster = i % 2;
    const double a = 3 * cluster + ((i + offset) * 37 % 101) / 100.0;
    const double b = 3 * cluster + ((i + offset) * 59 % 103) / 100.0;
    text << (cluster ? "+1" : "-1") << " 1:" << a << " 2:" << b << "\n";
  }
  return text.str();
}

struct program_case {
  const char* program;
  std::vector<std::string> options;  // before the file arguments
  bool reads_test_set;               // train.txt then test.txt, or train.txt alone
  bool reads_model;                  // test.txt then model
  const char* create_message;        // printf format with the file name
  const char* write_message;
  bool writes_id_file;
};

const program_case programs[] = {
    {"Tovu-SVM-train", {"-K", "10"}, false, false, "can't create model file %s\n",
     "can't write model file %s\n", false},
    {"Tovu-SVM-predict", {}, false, true, "can't create output label file %s\n",
     "can't write output label file %s\n", false},
    {"Kelmo", {"-K", "3"}, true, false, "Kelmo: can't create output label file %s\n",
     "Kelmo: can't write output label file %s\n", false},
    {"KelmoSVM", {"-K", "5"}, true, false, "can't open output label file %s\n",
     "can't write output label file %s\n", false},
    {"Ostrel", {"-T", "2", "-K", "3"}, false, false, "can't create edited dataset file %s\n",
     "can't write edited dataset file %s\n", false},
    {"KelmoSVM-nr", {"-K", "3"}, false, false, "can't create edited dataset file %s\n",
     "can't write edited dataset file %s\n", true},
};

std::string message(const char* format, const std::string& name) {
  std::vector<char> text(name.size() + 128);
  std::snprintf(text.data(), text.size(), format, name.c_str());
  return text.data();
}

std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Inputs in a folder every user may read; outputs go where each test says.
class OutputFiles : public testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(dir.path(), fs::perms(0755));
    write_file(train, clusters(120, 0));
    write_file(test, clusters(150, 7));
    ASSERT_EQ(run_program("Tovu-SVM-train", {"-K", "10", "-S", "1", train, model}).status, 0);
    fs::permissions(model, fs::perms(0644));
  }

  std::vector<std::string> args(const program_case& c, const std::string& output) const {
    std::vector<std::string> a = c.options;
    if (c.reads_model) {
      a.insert(a.end(), {test, model});
    } else {
      a.push_back(train);
      if (c.reads_test_set) a.push_back(test);
    }
    a.push_back(output);
    return a;
  }

  temp_dir dir;
  const std::string train = dir.file("train.txt"), test = dir.file("test.txt"),
                    model = dir.file("model");
};

TEST_F(OutputFiles, ASuccessfulRunLeavesOnlyItsFiles) {
  for (const program_case& c : programs) {
    SCOPED_TRACE(c.program);
    temp_dir out_dir;
    const program_result r = run_program(c.program, args(c, out_dir.file("out")));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> expected = {"out"};
    if (c.writes_id_file) expected.push_back("out.id");
    EXPECT_EQ(entries(out_dir.path()), expected);
    EXPECT_FALSE(read_file(out_dir.file("out")).empty());
  }
}

// A device is written into, not replaced; /dev/full loses every write. For
// the tool with an ".id" file the edited file is a link to /dev/full, so
// that the ".id" file is a regular one next to it, which must not appear.
TEST_F(OutputFiles, AFullDeviceIsNamedWithStatusOne) {
  for (const program_case& c : programs) {
    SCOPED_TRACE(c.program);
    temp_dir out_dir;
    std::string output = "/dev/full";
    if (c.writes_id_file) {
      output = out_dir.file("out");
      fs::create_symlink("/dev/full", output);
    }
    const program_result r = run_program(c.program, args(c, output));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(message(c.write_message, output)), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
    if (c.writes_id_file) {
      EXPECT_FALSE(fs::exists(output + ".id"));
    }
  }
}

// A write that fails part way (the file-size limit stands in for a full
// disk) leaves the earlier files and no temporary.
TEST_F(OutputFiles, AFailedWriteLeavesTheEarlierFiles) {
  for (const program_case& c : programs) {
    SCOPED_TRACE(c.program);
    temp_dir out_dir;
    const std::string output = out_dir.file("out");
    write_file(output, "earlier\n");
    std::vector<std::string> expected = {"out"};
    if (c.writes_id_file) {
      write_file(output + ".id", "earlier id\n");
      expected.push_back("out.id");
    }
    // Standard output goes to a device, which the limit does not cover.
    const program_result r = run_program_with(
        c.program, args(c, output), "",
        [] {
          std::signal(SIGXFSZ, SIG_IGN);
          const rlimit limit{256, 256};
          setrlimit(RLIMIT_FSIZE, &limit);
        },
        "/dev/null");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(message(c.write_message, output)), std::string::npos) << r.err;
    EXPECT_EQ(read_file(output), "earlier\n");
    if (c.writes_id_file) {
      EXPECT_EQ(read_file(output + ".id"), "earlier id\n");
    }
    EXPECT_EQ(entries(out_dir.path()), expected);
  }
}

// A folder the user cannot write into fails at once, even where the earlier
// file itself could be written over; a read-only file is not replaced, even
// where the folder would let a rename do it. Root writes anywhere, so a root
// run drops to the unprivileged user.
TEST_F(OutputFiles, AFileTheUserMayNotWriteIsNamedAndKept) {
  struct permission_case {
    const char* what;
    fs::perms folder, file;
  };
  const permission_case cases[] = {
      {"folder without write permission", fs::perms(0555), fs::perms(0666)},
      {"read-only file", fs::perms(0777), fs::perms(0444)},
  };
  const bool as_root = geteuid() == 0;
  for (const permission_case& p : cases) {
    const std::string folder = dir.file(p.what), output = folder + "/out";
    fs::create_directory(folder);
    write_file(output, "earlier\n");
    fs::permissions(output, p.file);
    fs::permissions(folder, p.folder);
    for (const program_case& c : programs) {
      SCOPED_TRACE(std::string(p.what) + ": " + c.program);
      const program_result r = run_program_with(c.program, args(c, output), "", [as_root] {
        if (as_root && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
          _exit(127);
      });
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(message(c.create_message, output)), std::string::npos) << r.err;
      EXPECT_EQ(read_file(output), "earlier\n");
    }
    EXPECT_EQ(entries(folder), std::vector<std::string>{"out"});
    fs::permissions(folder, fs::perms(0755));
  }
}

// A report that cannot be written is a failure too; the files are complete.
TEST_F(OutputFiles, StandardOutputThatCannotBeWrittenGivesStatusOne) {
  for (const program_case& c : programs) {
    SCOPED_TRACE(c.program);
    temp_dir out_dir;
    const program_result wanted = run_program(c.program, args(c, out_dir.file("wanted")));
    ASSERT_EQ(wanted.status, 0);
    const program_result r =
        run_program_with(c.program, args(c, out_dir.file("out")), "", [] {}, "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("can't write standard output\n"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(out_dir.file("out")), read_file(out_dir.file("wanted")));
  }
}

}  // namespace
