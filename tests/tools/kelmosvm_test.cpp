// End-to-end runs of KelmoSVM on small datasets written into a temp_dir.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

// Runs KelmoSVM and judges it by its exit status, its two output streams and the label file it
// writes. A test builds points in memory, the fixture saves them as a training and a testing file,
// and the run receives those paths after its options, so the files have to be written first.
// Expected labels come from a scan of the same points or from layouts where the neighbours are
// evident. The usage text is compared whole, so a change to the program's wording must be made
// here too.
const char* const usage_text =
    "Usage: KelmoSVM [options] training_dataset_file [testing_dataset_file output_label_file]\n"
    "options:\n"
    "-R relaxation parameter for cover trees (default 1)\n"
    "-K neighborhood size k\n"
    "-t kernel_type : set type of kernel function (default 2)\n"
    "\t0 -- linear: u'*v\n"
    "\t1 -- polynomial: (gamma*u'*v + coef0)^degree\n"
    "\t2 -- radial basis function: exp(-gamma*|u-v|^2)\n"
    "-c cost : set the parameter C of C-SVC, epsilon-SVR, and nu-SVR (default 1)\n"
    "-d degree : set degree in kernel function (default 3)\n"
    "-g gamma : set gamma (locally) in kernel function, negative values for estimation based on "
    "histogram of distances (default = -0.5 for RBF, default = 1 for polynomial kernels)\n"
    "-r coef0 : set coef0 in kernel function \n"
    "-S silent mode (default 0)\n";

struct point {
  double label, a, b;
};

// Both coordinates are written even when zero: (0.5, 0) labelled 1 becomes "1 1:0.5 2:0". The
// stream's default six significant digits hold three-decimal coordinates up to 10 exactly; finer
// values would be rounded in the file and no longer match those the tests compute with.
std::string dataset(const std::vector<point>& points) {
  std::ostringstream text;
  for (const point& p : points) text << p.label << " 1:" << p.a << " 2:" << p.b << "\n";
  return text.str();
}

// The newline that ends the text adds no empty last entry, so the size can be compared directly
// with the number of labels written.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Gives 1.0 as "1" and -1.0 as "-1", the form the label file is compared in.
std::string label_text(double label) {
  std::ostringstream text;
  text << label;
  return text.str();
}

// Two interleaved classes on a 2-D square, coordinates rounded to three
// decimals as the file stores them.
std::vector<point> random_points(int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> milli(0, 10000);
  std::vector<point> points;
  for (int i = 0; i < n; ++i) {
    const double a = milli(gen) / 1000.0, b = milli(gen) / 1000.0;
    // For example, (0, 0) gives 0 + 1 = 1, above 0.3, so its label is 1; (0, 3) gives about -0.99
    // and the label -1.
    points.push_back({std::sin(a) + std::cos(b) > 0.3 ? 1.0 : -1.0, a, b});
  }
  return points;
}

class KelmoSVM : public testing::Test {
 protected:
  temp_dir dir;
  // These initializers call dir.file, and members are initialized in declaration order, so dir
  // must stay declared above them.
  std::string train = dir.file("train.txt"), test = dir.file("test.txt"), out = dir.file("out.txt");

  void write(const std::vector<point>& train_points, const std::vector<point>& test_points) {
    write_file(train, dataset(train_points));
    write_file(test, dataset(test_points));
  }
  program_result run(std::vector<std::string> options) {
    options.insert(options.end(), {train, test, out});
    return run_program("KelmoSVM", options);
  }
};

TEST_F(KelmoSVM, DefaultPredictsTheNearestTrainingLabel) {
  const std::vector<point> train_points = random_points(400, 1), test_points = random_points(120, 2);
  write(train_points, test_points);
  const program_result r = run({"-S", "1"});
  ASSERT_EQ(r.status, 0) << r.err;

  std::string expected;
  for (const point& t : test_points) {
    // Squared distances rank points as distances do. None can exceed 10*10 + 10*10 = 200, so the
    // first training point replaces 1e300; on a tie the earlier point stays.
    double best = 1e300, label = 0;
    for (const point& p : train_points) {
      const double d = (p.a - t.a) * (p.a - t.a) + (p.b - t.b) * (p.b - t.b);
      if (d < best) best = d, label = p.label;
    }
    expected += label_text(label) + "\n";
  }
  EXPECT_EQ(read_file(out), expected);
}

TEST_F(KelmoSVM, NeighbourhoodOfOneLabelPredictsIt) {
  // Each test point has five -1 neighbours; everything else is far and 1.
  std::vector<point> train_points, test_points;
  for (int c = 0; c < 3; ++c) {
    const double x = 10.0 * c;
    // With x = 0 these run from (0, 0) to (0.4, 0.2), at most about 0.22 from the test point (0.2,
    // 0.1). The nearest point labelled 1 is (3, 4), about 4.8 away, so K = 5 gathers only -1.
    for (int j = 0; j < 5; ++j) train_points.push_back({-1, x + 0.1 * j, 0.05 * j});
    for (int j = 0; j < 8; ++j) train_points.push_back({1, x + 3 + 0.2 * j, 4 + 0.3 * j});
    test_points.push_back({-1, x + 0.2, 0.1});
  }
  write(train_points, test_points);
  const program_result r = run({"-K", "5"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(out), "-1\n-1\n-1\n");
  EXPECT_NE(r.out.find("Accuracy  = 1.000000 [3/3]"), std::string::npos) << r.out;
}

TEST_F(KelmoSVM, GammaIsEstimatedPerPointOnlyWhenAsked) {
  write(random_points(200, 3), random_points(15, 4));
  // The escape in "\test" is a tab followed by "est gamma", the words the lookahead in the other
  // pattern forbids. The bracket shows the given -0.3 without its sign, then the estimate.
  const std::regex estimated("Testing the [0-9]+-th point:\test gamma \\[0\\.3 --> [0-9.e+-]+\\]\t.*");
  const std::regex plain("Testing the [0-9]+-th point:\t(?!est gamma).*");
  struct row {
    std::vector<std::string> options;
    bool estimates;
  };
  const row cases[] = {
      {{"-K", "8", "-g", "-0.3"}, true},
      {{"-K", "8", "-g", "0.2"}, false},
      {{"-K", "8", "-t", "1"}, false},  // polynomial: gamma 1, no estimate
  };
  for (const row& c : cases) {
    const program_result r = run(c.options);
    ASSERT_EQ(r.status, 0) << r.err;
    int point_lines = 0;
    for (const std::string& line : lines_of(r.out)) {
      // Searching backwards from position 0 can match only at the start of the line, so this keeps
      // just the per-point lines.
      if (line.rfind("Testing the ", 0) != 0) continue;
      EXPECT_TRUE(std::regex_match(line, c.estimates ? estimated : plain)) << line;
      ++point_lines;
    }
    // Without this count, a run that printed no per-point lines would pass the loop above
    // unchecked.
    EXPECT_EQ(point_lines, 15);
    EXPECT_EQ(lines_of(read_file(out)).size(), 15u);
  }
}

TEST_F(KelmoSVM, SilentRunPrintsOnlyTheResultBlock) {
  write(random_points(100, 5), random_points(10, 6));
  const program_result r = run({"-S", "1", "-K", "4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Testing the"), std::string::npos);
  EXPECT_EQ(r.out.find("INIT CT"), std::string::npos);
  // The block has to start at offset 0, which rules out any other output ahead of it, not just the
  // two texts searched for above.
  EXPECT_EQ(r.out.rfind("\n########################### RESULT ##########################\n", 0), 0u) << r.out;
}

TEST_F(KelmoSVM, KLargerThanTheTrainingSetUsesWhatExists) {
  // All three training labels are 1, so the point at (5, 5) must get 1 however far away it is; its
  // own -1 is just the label it is scored against.
  write({{1, 0, 0}, {1, 0.5, 0}, {1, 1, 0.2}}, {{1, 0.4, 0.1}, {-1, 5, 5}});
  const program_result r = run({"-S", "1", "-K", "50"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(out), "1\n1\n");
}

TEST_F(KelmoSVM, UsageAndErrors) {
  write({{1, 0, 0}, {-1, 1, 1}}, {{1, 0, 0}});
  struct row {
    std::vector<std::string> args;
    std::string out_prefix;  // standard output before the usage text
    std::string err;         // standard error, or a part of it
  };
  const row cases[] = {
      {{}, "", ""},
      {{train}, "\n\nTesting input file missing!!!\n\n", ""},
      {{train, test}, "\n\nOutput label file missing!!!\n\n", ""},
      {{"-x", "5", train, test, out}, "", "Unknown option: -x\n"},
      {{"-v", "1", train}, "", "n-fold cross validation: n must >= 2\n"},
      {{"-K"}, "", ""},
  };
  for (const row& c : cases) {
    // Called directly because the fixture's run would append all three paths and hide the cases
    // where one is absent.
    const program_result r = run_program("KelmoSVM", c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out_prefix + usage_text);
    EXPECT_EQ(r.err, c.err);
  }

  // Values the run cannot work with: a message, no usage text, status 1.
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"-K", "0"}, {"-K", "-3"}, {"-R", "-1"}, {"-R", "1000001"}, {"-t", "3"}, {"-N", "5:0"}}) {
    // The appended paths name valid files, so the option value is the only thing left to refuse.
    const program_result r = run(options);
    EXPECT_EQ(r.status, 1) << options[0] << " " << options[1];
    EXPECT_NE(r.err.find(options[0]), std::string::npos) << r.err;
    // No earlier run in this test is expected to succeed, so labels found here would come from a
    // refused run.
    EXPECT_TRUE(read_file(out).empty());
  }
}

TEST_F(KelmoSVM, OutputFileThatCannotBeCreatedIsReportedAfterTheResult) {
  write({{1, 0, 0}, {-1, 1, 1}}, {{1, 0, 0}});
  const std::string missing = dir.file("no/such/dir/out.txt");
  // The parent directory does not exist, so the file cannot be opened. The result block must still
  // reach standard output, with the path named on standard error.
  const program_result r = run_program("KelmoSVM", {"-S", "1", train, test, missing});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("RESULT"), std::string::npos);
  EXPECT_NE(r.err.find(missing), std::string::npos) << r.err;
}

TEST_F(KelmoSVM, EmptyTrainingSetIsRejected) {
  // An empty list makes a training file of zero bytes; the error has to name that file.
  write({}, {{1, 0, 0}});
  const program_result r = run({"-S", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(train), std::string::npos) << r.err;
}

}  // namespace
