// The thread count never shows: every program run with LKM_THREADS=1 and
// with 2, 3, 4 or 8 threads writes the same standard output, standard
// error, exit status and files, byte for byte. The fixtures give every
// thread work: 300 training points make a few dozen local SVMs, test points
// and per-sample SVMs, and the selection runs score more rows than there
// are threads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "data/threads.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/program_runs.h"

namespace {

// `run` in `dir` on `threads` threads (the model it reads trained the same
// way): what it showed.
std::string observed_in(const compared_run& run, const temp_dir& dir, const char* threads) {
  setenv("LKM_THREADS", threads, 1);
  if (!run.model_from.empty()) {
    const program_result trained = run_program("Tovu-SVM-train", run.model_from, dir.path());
    EXPECT_EQ(trained.status, 0) << trained.err;
  }
  const std::string text = observed(run_program(run.program, run.args, dir.path()), dir, run);
  unsetenv("LKM_THREADS");
  return text;
}

std::string run_with_threads(const compared_run& run, const char* threads) {
  temp_dir dir;
  copy_fixtures(dir);
  return observed_in(run, dir, threads);
}

class ThreadCount : public testing::TestWithParam<compared_run> {};

TEST_P(ThreadCount, EveryThreadCountWritesWhatOneWrites) {
  const compared_run& run = GetParam();
  const std::string one = run_with_threads(run, "1");
  ASSERT_NE(one.find("status 0\n"), std::string::npos) << one;
  for (const char* threads : {"2", "3", "4", "8"}) {
    const std::string many = run_with_threads(run, threads);
    EXPECT_TRUE(one == many) << run.name << ": one thread\n" << one << "\n" << threads << " threads\n" << many;
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, ThreadCount, testing::ValuesIn(compared_runs),
                         [](const testing::TestParamInfo<compared_run>& info) {
                           return std::string(info.param.name);
                         });

// ---- datasets large enough that every parallel phase splits ----
//
// The reader cuts a file into runs of a quarter megabyte and the local
// problems, folds and searches run in blocks: 40,000 plane points reach all
// of them (the tree build splits on several threads only from 131,072
// members, which its own unit test covers). A set of many coincident points
// (left-over points of the walk) and a sparse one (no dense rows, the exact
// search on vectors) take the other paths. Each run is compared at 2, 3 and
// 8 threads with the one-thread run.

// n points uniform in the unit square, labelled by a wavy boundary.
std::string plane_points(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::string text;
  char line[96];
  for (int i = 0; i < n; ++i) {
    const double x = u(rng), y = u(rng);
    const int label = std::sin(9 * x) + std::cos(7 * y) > 0.3 ? 1 : -1;
    std::snprintf(line, sizeof line, "%+d 1:%.5f 2:%.5f\n", label, x, y);
    text += line;
  }
  return text;
}

// n points on a 12 x 12 grid: hundreds at each grid point, with labels
// that disagree within a cell.
std::string coincident_points(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string text;
  char line[96];
  for (int i = 0; i < n; ++i) {
    const int a = static_cast<int>(rng() % 12), b = static_cast<int>(rng() % 12);
    const int label = (a + b) % 3 == 0 || rng() % 7 == 0 ? 1 : -1;
    std::snprintf(line, sizeof line, "%+d 1:%.3f 2:%.3f\n", label, a / 12.0, b / 12.0);
    text += line;
  }
  return text;
}

// Two dense coordinates and one small element at an index up to 600.
std::string sparse_points(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::string text;
  char line[96];
  for (int i = 0; i < n; ++i) {
    const double x = u(rng), y = u(rng);
    const int label = x * x + y > 0.7 ? 1 : -1;
    std::snprintf(line, sizeof line, "%+d 1:%.5f 2:%.5f %d:0.01\n", label, x, y, 3 + static_cast<int>(rng() % 598));
    text += line;
  }
  return text;
}

// Ten coordinates of three values each: the tree prunes poorly, so Kelmo's
// k-nearest queries are answered by a scan of its leaves, among many equal
// distances and repeated points.
std::string cube_points(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string text;
  char line[160];
  for (int i = 0; i < n; ++i) {
    int at = std::snprintf(line, sizeof line, "%+d", rng() % 3 == 0 ? 1 : -1);
    for (int d = 1; d <= 10; ++d) at += std::snprintf(line + at, sizeof line - at, " %d:%.1f", d, (rng() % 3) / 2.0);
    text += line;
    text += '\n';
  }
  return text;
}

// Ten uniform coordinates, no equal distances: the neighbourhoods of the
// noise tools and KelmoSVM come from the scan of the leaves.
std::string ten_d_points(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::string text;
  char line[200];
  for (int i = 0; i < n; ++i) {
    double c[10];
    for (double& v : c) v = u(rng);
    int at = std::snprintf(line, sizeof line, "%+d", c[0] * c[1] + c[2] > 0 ? 1 : -1);
    for (int d = 0; d < 10; ++d) at += std::snprintf(line + at, sizeof line - at, " %d:%.5f", d + 1, c[d]);
    text += line;
    text += '\n';
  }
  return text;
}

// The generated files, written once into one folder for every run.
const temp_dir& large_fixtures() {
  static const temp_dir* dir = [] {
    auto* d = new temp_dir;
    write_file(d->file("plane.txt"), plane_points(40000, 1));
    write_file(d->file("plane_test.txt"), plane_points(3000, 2));
    write_file(d->file("same.txt"), coincident_points(50000, 3));
    write_file(d->file("same_test.txt"), coincident_points(2000, 4));
    write_file(d->file("sparse.txt"), sparse_points(40000, 5));
    write_file(d->file("cube.txt"), cube_points(20000, 6));
    write_file(d->file("cube_test.txt"), cube_points(1500, 7));
    write_file(d->file("ten.txt"), ten_d_points(8000, 8));
    write_file(d->file("ten_test.txt"), ten_d_points(600, 9));
    return d;
  }();
  return *dir;
}

const std::vector<compared_run> large_runs = {
    {"train_plane", {}, "Tovu-SVM-train", {"-K", "30", "plane.txt", "m.model"}, {"m.model"}},
    {"train_same", {}, "Tovu-SVM-train", {"-K", "30", "same.txt", "m.model"}, {"m.model"}},
    {"train_sparse", {}, "Tovu-SVM-train", {"-K", "30", "sparse.txt", "m.model"}, {"m.model"}},
    {"train_cv_same", {}, "Tovu-SVM-train", {"-v", "3", "-K", "20", "same.txt"}, {}},
    {"train_select", {}, "Tovu-SVM-train",
     {"-L", "1", "-M", "2", "-C", "1:10", "-G", "-0.5", "-N", "30", "plane.txt", "m.model"}, {"m.model"}},
    {"predict_plane", {"-K", "30", "plane.txt", "m.model"}, "Tovu-SVM-predict",
     {"plane_test.txt", "m.model", "p.out"}, {"p.out"}},
    {"kelmo_plane", {}, "Kelmo", {"-K", "5", "plane.txt", "plane_test.txt", "k.out"}, {"k.out"}},
    {"kelmo_cube", {}, "Kelmo", {"-K", "6", "cube.txt", "cube_test.txt", "k.out"}, {"k.out"}},
    {"kelmo_cv_same", {}, "Kelmo", {"-K", "9", "-v", "4", "same.txt"}, {}},
    {"kelmosvm_same", {}, "KelmoSVM", {"-K", "20", "same.txt", "same_test.txt", "k.out"}, {"k.out"}},
    {"ostrel_sparse", {}, "Ostrel", {"-T", "0", "-K", "7", "sparse.txt", "e.txt"}, {"e.txt", "e.txt.id"}},
    {"kelmo_cv_ten", {}, "Kelmo", {"-K", "9", "-v", "4", "ten.txt"}, {}},
    {"kelmosvm_grid_ten", {}, "KelmoSVM", {"-v", "3", "-N", "8:16", "-S", "1", "ten.txt"}, {}},
    {"kelmosvm_ten", {}, "KelmoSVM", {"-K", "20", "ten.txt", "ten_test.txt", "k.out"}, {"k.out"}},
    {"ostrel_ten", {}, "Ostrel", {"-T", "3", "-K", "7", "ten.txt", "e.txt"}, {"e.txt"}},
    {"ostrel_same", {}, "Ostrel", {"-T", "2", "-K", "7", "same.txt", "e.txt"}, {"e.txt"}},
};

std::string run_large(const compared_run& run, const char* threads) {
  temp_dir dir;
  const temp_dir& data = large_fixtures();
  for (const char* name : {"plane.txt", "plane_test.txt", "same.txt", "same_test.txt", "sparse.txt", "cube.txt",
                           "cube_test.txt", "ten.txt", "ten_test.txt"})
    if (symlink(data.file(name).c_str(), dir.file(name).c_str()) != 0) ADD_FAILURE() << "symlink " << name;
  return observed_in(run, dir, threads);
}

class LargeThreadCount : public testing::TestWithParam<compared_run> {};

TEST_P(LargeThreadCount, EveryThreadCountWritesWhatOneWrites) {
  const compared_run& run = GetParam();
  const std::string one = run_large(run, "1");
  ASSERT_NE(one.find("status 0\n"), std::string::npos) << one.substr(0, 2000);
  for (const char* threads : {"2", "3", "8"}) {
    const std::string many = run_large(run, threads);
    EXPECT_TRUE(one == many) << run.name << ": " << threads << " threads differ from one";
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, LargeThreadCount, testing::ValuesIn(large_runs),
                         [](const testing::TestParamInfo<compared_run>& info) {
                           return std::string(info.param.name);
                         });

TEST(ThreadSetting, OnlyPositiveDecimalIntegersCount) {
  struct parse_case {
    const char* text;
    int threads;  // 0: not a thread count
  };
  // Leading zeros are decimal, so "0012" is 12 and not octal 10. 2147483647 is the largest 32-bit
  // int and one more is refused; the 20-digit value does not fit in 64 bits either, so a wrapped
  // result would show. Signs, blanks and trailing characters are refused, not skipped.
  const parse_case cases[] = {
      {"1", 1}, {"4", 4}, {"0012", 12}, {"2147483647", 2147483647},
      {"0", 0}, {"-2", 0}, {"+2", 0}, {" 2", 0}, {"2 ", 0}, {"2x", 0}, {"", 0},
      {"1.5", 0}, {"2147483648", 0}, {"99999999999999999999", 0},
  };
  for (const parse_case& c : cases) EXPECT_EQ(parse_thread_count(c.text), c.threads) << c.text;
}

TEST(ThreadSetting, ABadValueWarnsOnceAndTheRunGoesOn) {
  temp_dir dir;
  write_file(dir.file("ring_train.txt"), read_file(fixtures + "ring_train.txt"));
  const std::vector<std::string> args = {"-S", "1", "-K", "30", "ring_train.txt", "m.model"};
  const program_result plain = run_program("Tovu-SVM-train", args, dir.path());
  // Read before the second run, which writes to the same file name.
  const std::string model = read_file(dir.file("m.model"));
  setenv("LKM_THREADS", "four", 1);
  const program_result bad = run_program("Tovu-SVM-train", args, dir.path());
  unsetenv("LKM_THREADS");
  EXPECT_EQ(bad.status, 0);
  EXPECT_EQ(bad.out, plain.out);
  // The comparison is exact, so a second warning or one placed after the normal messages fails.
  // The fallback count is computed in this process, which relies on the program being allowed the
  // same processors as the test.
  EXPECT_EQ(bad.err, "LKM_THREADS=\"four\" is not a positive integer; using " +
                         std::to_string(affinity_thread_count()) + " threads\n" + plain.err);
  EXPECT_EQ(read_file(dir.file("m.model")), model);
}

}  // namespace
