// End-to-end runs of Kelmo on small datasets written into a temp_dir.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

const char* const usage_text =
    "Usage: Kelmo [options] training_dataset_file [testing_dataset_file output_label_file]\n"
    "options:\n"
    "-K neighborhood size k\n"
    "-C conservative variant for the majority rule , 0 or 1 (default 0)\n"
    "-R relaxation parameter for cover trees (default 1)\n"
    "-t kernel_type : set type of kernel function (default 2)\n"
    "\t0 -- linear: u'*v\n"
    "\t1 -- polynomial: (gamma*u'*v + coef0)^degree\n"
    "\t2 -- radial basis function: exp(-gamma*|u-v|^2) [EQUIVALENT TO LINEAR KERNEL!]\n"
    "-d degree : set degree in kernel function (default 3)\n"
    "-r coef0 : set coef0 in kernel function (defaul 1)\n"
    "-s knn strategy : (defaul 0 = majority rule)\n"
    "-g gamma : set gamma in kernel function, negative values for estimation based on histogram "
    "of distances (default = -0.5 for RBF, default = 1 for polynomial kernels)\n"
    "-v n: n-fold cross validation mode\n"
    "-S silent mode (default 0)\n";

struct sample {
  double label;
  std::vector<double> coords;  // feature j+1 = coords[j]; zeros left out
};

std::string dataset(const std::vector<sample>& samples) {
  std::ostringstream text;
  text.precision(17);
  for (const sample& s : samples) {
    text << s.label;
    for (size_t j = 0; j < s.coords.size(); ++j)
      if (s.coords[j] != 0) text << " " << j + 1 << ":" << s.coords[j];
    text << "\n";
  }
  return text.str();
}

std::vector<sample> on_a_line(const std::vector<std::pair<double, double>>& label_x) {
  std::vector<sample> s;
  for (const auto& [label, x] : label_x) s.push_back({label, {x}});
  return s;
}

std::string result_block(int correct, int n, int tp, int predicted_pos, int actual_pos) {
  const double accuracy = double(correct) / n, precision = double(tp) / predicted_pos,
               recall = double(tp) / actual_pos;
  char text[512];
  std::snprintf(text, sizeof text,
                "\n########################### RESULT ##########################\n"
                " Accuracy  = %f [%d/%d]\n"
                " Precision = %f [%d/%d]\n"
                " Recall    = %f [%d/%d]\n"
                " FMeasure  = %f \n"
                "#############################################################\n",
                accuracy, correct, n, precision, tp, predicted_pos, recall, tp, actual_pos,
                2 * precision * recall / (precision + recall));
  return text;
}

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class KelmoTest : public testing::Test {
 protected:
  temp_dir dir;
  std::string file(const std::string& name, const std::vector<sample>& samples) {
    write_file(dir.file(name), dataset(samples));
    return dir.file(name);
  }
  program_result run(std::vector<std::string> args) { return run_program("Kelmo", args); }
};

struct usage_case {
  const char* name;
  std::vector<std::string> args;
  std::string out_before_usage;
  std::string err;
};

TEST_F(KelmoTest, UsageErrors) {
  const std::string train = file("train", on_a_line({{1, 0}, {-1, 1}}));
  const usage_case cases[] = {
      {"no arguments", {}, "", ""},
      {"option without a value", {"-K"}, "", ""},
      {"unknown option", {"-x", "1", train}, "", "Unknown option: -x\n"},
      {"one fold", {"-v", "1", train}, "", "n-fold cross validation: n must >= 2\n"},
      {"no testing file", {train}, "\n\nTesting input file missing!!!\n\n", ""},
      {"no output file", {"-K", "3", train, train}, "\n\nOutput label file missing!!!\n\n", ""},
  };
  for (const usage_case& c : cases) {
    SCOPED_TRACE(c.name);
    const program_result r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out_before_usage + usage_text);
    EXPECT_EQ(r.err, c.err);
  }
}

struct rejected_case {
  std::vector<std::string> options;
  std::string named;  // what the message must mention
};

// Values no run can use are refused before any work, and so is an output
// file that cannot be created.
TEST_F(KelmoTest, RejectsUnusableValues) {
  const std::string train = file("train", on_a_line({{1, 0}, {-1, 1}}));
  const std::string out = dir.file("out");
  const rejected_case cases[] = {
      {{"-K", "0"}, "-K"},
      {{"-K", "-4"}, "-K"},
      {{"-R", "-1"}, "-R"},
      {{"-R", "1000001"}, "-R must be at most 1000000"},
      {{"-t", "3"}, "-t"},
      {{"-t", "4"}, "-t"},
  };
  for (const rejected_case& c : cases) {
    SCOPED_TRACE(c.options[0] + " " + c.options[1]);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {train, train, out});
    const program_result r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    EXPECT_EQ(read_file(out), "");
  }

  const std::string unwritable = dir.file("no/such/dir/labels");
  const program_result r = run({"-S", "1", train, train, unwritable});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(unwritable), std::string::npos) << r.err;
}

// More folds than samples: refused once the set is read, with the trainer's
// message, before any fold runs. As many folds as samples still run.
TEST_F(KelmoTest, FoldsMustNotOutnumberTheSamples) {
  write_file(dir.file("t.txt"), "1 1:1\n-1 1:2\n1 1:3\n");
  const program_result refused = run({"-v", "5", dir.file("t.txt")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "n-fold cross validation: n must not exceed the number of samples (3)\n");
  EXPECT_EQ(count_of(refused.out, "Fold"), 0) << refused.out;

  const program_result three = run({"-v", "3", "-S", "1", dir.file("t.txt")});
  EXPECT_EQ(three.status, 0) << three.err;
  EXPECT_EQ(count_of(three.out, "RESULT"), 4);
}

// Training points 0 (+1), 1 (-1) and 3 (+1): the tree's report and the
// nearest-node labels of three testing points.
TEST_F(KelmoTest, TestModeWritesLabelsAndReports) {
  const std::string train = file("train", on_a_line({{1, 0}, {-1, 1}, {1, 3}}));
  const std::string test = file("test", on_a_line({{1, 2.9}, {-1, 0.9}, {-1, 0.2}}));
  const std::string out = dir.file("labels");
  const program_result r = run({train, test, out});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "\n--- INIT CT          ---\n"
            "BASE 2.000000, PEN 0\n"
            "MIN DIST 2.76357e-76 \n"
            "--- ---------------  ---\n"
            "\n--- ADD POINTS       ---\n"
            "allocated nodes 20000\n"
            "Added 3 points [reps = 0]. Batch construct 1\n"
            "Calculated dists 2 [total 2]\n"
            "CT Max LEV 2, min LEV -1\n"
            "--- ---------------- ---\n" +
                result_block(2, 3, 1, 2, 1));
  EXPECT_EQ(read_file(out), "1\n-1\n1\n");

  const program_result silent = run({"-S", "1", "-R", "1", train, test, out});
  EXPECT_EQ(silent.out, result_block(2, 3, 1, 2, 1));
  const program_result relaxed = run({"-R", "1", train, test, out});
  EXPECT_NE(relaxed.out.find("BASE 1.414228, PEN 1\n"), std::string::npos);
}

struct vote_case {
  std::vector<std::string> options;
  std::string labels;
};

// Three well separated clusters of three points; the middle one is mixed.
// Testing points near each cluster see only its labels.
TEST_F(KelmoTest, VoteRules) {
  const std::string train = file(
      "train", on_a_line({{1, 0}, {1, 0.1}, {1, 0.2}, {1, 50}, {-1, 50.1}, {-1, 50.2},
                          {-1, 100}, {-1, 100.1}, {-1, 100.2}}));
  const std::string test = file("test", on_a_line({{1, 1}, {-1, 49}, {-1, 99}}));
  const vote_case cases[] = {
      {{"-K", "3"}, "1\n-1\n-1\n"},
      {{"-K", "3", "-C", "1"}, "1\n-1\n-1\n"},
      {{"-K", "3", "-s", "1"}, "3\n1\n0\n"},
      {{"-K", "3", "-s", "7"}, "-1\n-1\n-1\n"},
      {{"-K", "1", "-s", "1"}, "1\n1\n-1\n"},  // k = 1 gives labels, whatever -s says
      {{"-K", "40"}, "-1\n-1\n-1\n"},          // k beyond the set: all nine labels vote
      {{"-K", "40", "-s", "1"}, "4\n4\n4\n"},
  };
  for (const vote_case& c : cases) {
    std::string name;
    for (const std::string& o : c.options) name += o + " ";
    SCOPED_TRACE(name);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-S", "1", train, test, dir.file("labels")});
    const program_result r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("labels")), c.labels);
  }
}

// Three classes: the k labels, nearest first, vote by plurality, a tie
// going to the tied label nearest the testing point. Label 1 holds 3 of
// the 5 votes though the nearest label is 2 and the farthest 3.
TEST_F(KelmoTest, ThreeClassesVoteByPlurality) {
  const std::string train = file("train", on_a_line({{2, 1}, {1, 2}, {1, 3}, {1, 4}, {3, 5}}));
  const std::string test = file("test", on_a_line({{1, 0}, {1, 5.4}, {1, 6}}));
  const vote_case cases[] = {
      {{"-K", "5"}, "1\n1\n1\n"},
      {{"-K", "3"}, "1\n1\n1\n"},
      {{"-K", "2"}, "2\n3\n3\n"},  // 2 and 1 tie at 0 (3 and 1 at 5.4, 6): the nearest wins
  };
  for (const vote_case& c : cases) {
    SCOPED_TRACE(c.options[1]);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-S", "1", train, test, dir.file("labels")});
    const program_result r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("labels")), c.labels);
  }
}

// A node holding three coincident points labelled +1, -1, -1 answers -1.
TEST_F(KelmoTest, NearestNodeVotesAmongCoincidentPoints) {
  const std::string train = file("train", on_a_line({{1, 0}, {1, 10}, {-1, 10}, {-1, 10}}));
  const std::string test = file("test", on_a_line({{-1, 9}, {1, 1}}));
  const program_result r = run({train, test, dir.file("labels")});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Added 4 points [reps = 2]."), std::string::npos) << r.out;
  EXPECT_EQ(read_file(dir.file("labels")), "-1\n1\n");
}

std::vector<sample> random_samples(int n, unsigned seed, int dims = 2) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<sample> s;
  for (int i = 0; i < n; ++i) {
    sample p{0, {u(gen), u(gen)}};
    for (int d = 2; d < dims; ++d) p.coords.push_back(u(gen));
    p.label = p.coords[0] * p.coords[1] > 0 ? 1 : -1;
    s.push_back(p);
  }
  return s;
}

double distance(const sample& a, const sample& b) {
  double s = 0;
  for (size_t d = 0; d < a.coords.size(); ++d) s += (a.coords[d] - b.coords[d]) * (a.coords[d] - b.coords[d]);
  return std::sqrt(s);
}

// With k = 1 every testing point gets the label of its nearest training
// point, as a scan of the whole set finds it.
TEST_F(KelmoTest, OneNeighbourMatchesBruteForce) {
  const std::vector<sample> train = random_samples(400, 5), test = random_samples(150, 6);
  std::string expected;
  for (const sample& t : test) {
    double best = 1e300, label = 0;
    for (const sample& p : train) {
      const double d = std::hypot(p.coords[0] - t.coords[0], p.coords[1] - t.coords[1]);
      if (d < best) best = d, label = p.label;
    }
    expected += label > 0 ? "1\n" : "-1\n";
  }
  for (const char* kernel : {"0", "2"}) {
    SCOPED_TRACE(std::string("kernel ") + kernel);
    const program_result r =
        run({"-t", kernel, "-S", "1", file("train", train), file("test", test), dir.file("out")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir.file("out")), expected);
  }
}

// With k above 1 the vote is over the k nearest training points, as a scan
// of the whole set ranks them (random points: no equal distances), in the
// plane, where the tree's search answers, and in 12 dimensions, where the
// tree prunes poorly and a scan of its leaves answers.
TEST_F(KelmoTest, KNeighboursMatchBruteForce) {
  for (int dims : {2, 12}) {
    const std::vector<sample> train = random_samples(400, 7, dims), test = random_samples(200, 8, dims);
    const std::string train_file = file("train", train), test_file = file("test", test);
    for (int k : {3, 5}) {
      std::string majority, positives;
      for (const sample& t : test) {
        std::vector<std::pair<double, double>> by_distance;  // (distance, label)
        for (const sample& p : train) by_distance.push_back({distance(p, t), p.label});
        std::sort(by_distance.begin(), by_distance.end());
        int positive = 0;
        for (int j = 0; j < k; ++j) positive += by_distance[j].second == 1;
        // Two classes and odd k: the majority of the k labels.
        majority += 2 * positive > k ? "1\n" : "-1\n";
        positives += std::to_string(positive) + "\n";
      }
      SCOPED_TRACE(std::to_string(dims) + " dimensions, k " + std::to_string(k));
      const std::string ks = std::to_string(k);
      ASSERT_EQ(run({"-K", ks, "-S", "1", train_file, test_file, dir.file("out")}).status, 0);
      EXPECT_EQ(read_file(dir.file("out")), majority);
      ASSERT_EQ(run({"-K", ks, "-s", "1", "-S", "1", train_file, test_file, dir.file("out")}).status, 0);
      EXPECT_EQ(read_file(dir.file("out")), positives);
    }
  }
}

// A polynomial kernel with no gamma given uses gamma 1; with the negative
// default every distance would vanish and all points would merge.
TEST_F(KelmoTest, PolynomialKernelGetsGammaOne) {
  const std::string train = file("train", on_a_line({{1, 1}, {-1, 2}, {1, 4}}));
  const std::string test = file("test", on_a_line({{1, 3.9}, {-1, 2.1}}));
  const program_result r = run({"-t", "1", train, test, dir.file("out")});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("[reps = 0]"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(dir.file("out")), "1\n-1\n");
}

// The k-label path reports its progress every 1000 testing points, also
// when silent.
TEST_F(KelmoTest, ProgressEveryThousandTestingPoints) {
  const std::string train = file("train", random_samples(50, 7));
  const std::string test = file("test", random_samples(2500, 8));
  const program_result r = run({"-K", "3", "-S", "1", train, test, dir.file("out")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, 36), "Tested 0\nTested 1000\nTested 2000\n\n##");
  EXPECT_EQ(count_of(read_file(dir.file("out")), "\n"), 2500);
}

// Cross-validation: one banner pair and report per fold, then the report
// over the whole set; no output file, and the same folds on every run.
TEST_F(KelmoTest, CrossValidation) {
  const std::string train = file("train", random_samples(100, 9));
  const std::string ignored = dir.file("never_written");
  const program_result r = run({"-v", "5", "-K", "3", "-S", "1", train, ignored, ignored});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(ignored), "");
  EXPECT_EQ(count_of(r.out, "RESULT"), 6);
  size_t at = 0;
  for (int f = 0; f < 5; ++f) {
    const std::string begin = "\n\n====== Fold " + std::to_string(f) + " ====";
    const std::string end = "====== END Fold " + std::to_string(f) + " ====";
    const size_t b = r.out.find(begin, at), e = r.out.find(end, at);
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(e, std::string::npos);
    EXPECT_LT(b, e);
    EXPECT_EQ(count_of(r.out.substr(b, e - b), "RESULT"), 1);
    at = e;
  }
  EXPECT_NE(r.out.find("/100]\n", r.out.rfind("RESULT")), std::string::npos);
  EXPECT_EQ(run({"-v", "5", "-K", "3", "-S", "1", train}).out, r.out);

  // Not silent: each fold builds its own tree.
  const program_result loud = run({"-v", "2", train});
  EXPECT_EQ(count_of(loud.out, "--- INIT CT"), 2);
  EXPECT_EQ(count_of(loud.out, "Added "), 2);
}

}  // namespace
