// End-to-end runs of Tovu-SVM-train and Tovu-SVM-predict: usage texts,
// error statuses, the model file header, all retrieval strategies,
// probabilities and cross-validation.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "covertree/cover_tree.h"
#include "covertree/tree_search.h"
#include "local/model_file.h"
#include "data/print.h"
#include "data/reader.h"
#include "local/local_machine.h"
#include "local/machine_model.h"
#include "local/local_predict.h"
#include "local/train_local.h"
#include "svm/trained_svm.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

// Compared whole with standard output, so the spelling, tabs and blanks before line ends must
// match what the program prints. A change to the program's usage text has to be made here too.
const std::string train_usage =
    "Usage: Tovu-SVM-train [options] input_dataset_file model_file\n"
    "options:\n"
    "-t kernel_type : set type of kernel function (default 2)\n"
    "\t0 -- linear: u'*v\n"
    "\t1 -- polynomial: (gamma*u'*v + coef0)^degree\n"
    "\t2 -- radial basis function: exp(-gamma*|u-v|^2)\n"
    "-L local model selection (default 0)\n"
    "\t0 -- no local model selecion \n"
    "\t1 -- local model selection on C K and kernel parameters on -M local models (the ranges are "
    "specified with -C -G -N)\n"
    "-R relaxation parameter for cover trees (default 1)\n"
    "-K neighborhood size k\n"
    "-P assignement neighborhood size as fraction of K such that: K'=K*P (default 0.5)\n"
    "-d degree : set degree in kernel function (default 3)\n"
    "-g gamma : set gamma (locally) in kernel function, negative values for estimation based on "
    "histogram of distances (default = -0.5 for RBF, default = 1 for polynomial kernels)\n"
    "-r coef0 : set coef0 in kernel function (default 0)\n"
    "-c cost : set the parameter C of C-SVC, epsilon-SVR, and nu-SVR (default 1)\n"
    "-C c values for local grid model selection separated by ':' \n"
    "-G G values for local grid model selection separated by ':' \n"
    "-N K values for local grid model selection separated by ':' \n"
    "-M number of local models used for local model selection \n"
    "-wi weight: set the parameter C of class i to weight*C, for C-SVC (default 1)\n"
    "-b probability_estimates : whether to train local models for probability estimates, 0 or 1 "
    "(default 0)\n"
    "-v n: n-fold cross validation mode\n"
    "-S silent mode (default 0)\n";

// Also compared whole. The entries for -b and -K share one line of output, since no line break
// stands between them.
const std::string predict_usage =
    "Usage: Tovu-SVM-predict [options] test_file model_file output_label_file\n"
    "options:\n"
    "-T local model retrieval strategy (default 0)\n"
    "\t0 -- nn with all points\n"
    "\t1 -- nn with centers only\n"
    "\t2 -- knn with centers only\n"
    "-b probability_estimates: whether to predict probability estimates, 0 or 1 (default 0);-K k "
    "for knn with centers only (default 3)\n"
    "-M performance measure \n"
    "-S silent mode (default 0)\n";

std::string example(const char* name) { return std::string(LKM_SOURCE_DIR) + "/examples/" + name; }

// Counts overlapping matches too, because the search resumes one character after the last hit:
// "aa" occurs twice in "aaa". The texts searched for here do not overlap themselves, so this
// equals the plain count.
int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Line breaks are dropped and a final one adds no empty element: "a\nb\n" gives two lines and an
// empty text gives none. The tests rely on this when they compare the size with the number of test
// points.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(ToolUsage, BothProgramsPrintTheirUsageAndExitOne) {
  // An empty err means that standard error must stay empty and the usage on standard output is the
  // whole answer.
  struct usage_case {
    const char* program;
    std::vector<std::string> args;
    std::string err;
  };
  const std::string& tu = train_usage;
  // The rows cover no arguments, an unknown option, a value out of range, a last option without
  // its value, and too few file names. None of the files named is created here, as the runs are
  // expected to stop at their arguments.
  const usage_case cases[] = {
      {"Tovu-SVM-train", {}, ""},
      {"Tovu-SVM-train", {"-x", "1", "a"}, "Unknown option: -x\n"},
      {"Tovu-SVM-train", {"-v", "1", "a"}, "n-fold cross validation: n must >= 2\n"},
      {"Tovu-SVM-train", {"-c", "2", "-K"}, ""},
      {"Tovu-SVM-train", {"data.txt"}, ""},
      {"Tovu-SVM-predict", {}, ""},
      {"Tovu-SVM-predict", {"-M", "4", "t", "m", "o"}, "Unknown option: -M\n"},
      {"Tovu-SVM-predict", {"-T"}, ""},
      {"Tovu-SVM-predict", {"t", "m"}, ""},
  };
  for (const usage_case& c : cases) {
    const program_result r = run_program(c.program, c.args);
    const std::string& usage = std::string(c.program) == "Tovu-SVM-train" ? tu : predict_usage;
    EXPECT_EQ(r.status, 1) << c.program << " " << c.err;
    EXPECT_EQ(r.out, usage) << c.program << " " << c.err;
    EXPECT_EQ(r.err, c.err);
  }
}

// train() writes the file that predict() reads, so a test must train before it predicts, unless
// the missing model is the point. GoogleTest builds a new fixture for each test, so no model
// carries over from one test to another.
class TrainPredict : public ::testing::Test {
 protected:
  std::string model() const { return dir.file("model"); }
  // The options are taken by value because the file arguments are appended to them. The model path
  // is passed even with "-v", which lets a test check that cross-validation writes no model.
  program_result train(std::vector<std::string> options, const std::string& data = example("train.txt")) {
    options.push_back(data);
    options.push_back(model());
    return run_program("Tovu-SVM-train", options);
  }
  // out is a name inside the temporary folder. Repeated calls with the default name write to the
  // same file, so a test must read it before the next call.
  program_result predict(std::vector<std::string> options, const std::string& out = "out") {
    options.push_back(example("test.txt"));
    options.push_back(model());
    options.push_back(dir.file(out));
    return run_program("Tovu-SVM-predict", options);
  }
  temp_dir dir;
};

TEST_F(TrainPredict, RejectedValuesEndWithAMessageAndStatusOne) {
  struct value_case {
    std::vector<std::string> options;
    const char* message;
  };
  // 1000001 is one above the limit for -R. 601 folds are one more than the 600 samples of the
  // example training file.
  const value_case cases[] = {
      {{"-K", "0"}, "-K"},
      {{"-R", "-1"}, "-R"},
      {{"-R", "1000001"}, "-R must be <= 1000000"},
      {{"-t", "3"}, "kernel type -t"},
      {{"-t", "4"}, "kernel type -t"},
      {{"-v", "601"}, "n-fold cross validation"},
  };
  for (const value_case& c : cases) {
    const program_result r = train(c.options);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // A bad value gets its message alone, without the usage text that an unknown option brings.
    EXPECT_EQ(r.out.find("Usage:"), std::string::npos);
  }
  EXPECT_EQ(read_file(model()), "");
}

// A 0: index once passed for the sentinel: the trainer wrote, with status 0,
// a model that the predictor then refused. Every program reads through the
// one reader and stops at the line.
TEST_F(TrainPredict, EveryProgramRejectsAnIndexZeroInItsData) {
  const std::string bad = dir.file("bad.txt"), good = dir.file("good.txt");
  write_file(bad, "1 1:1\n-1 1:2 0:5\n1 1:3\n-1 1:4\n");
  write_file(good, "1 1:1\n-1 1:2\n1 1:3\n-1 1:4\n");
  // The predictor row below needs a model that loads, or it would fail for the wrong reason.
  ASSERT_EQ(train({"-S", "1", "-K", "2"}, good).status, 0);
  const std::string expected_err =
      "Wrong input format at line 2\nfeature indices start at 1 and must ascend strictly, up to 2147483647\n";
  const std::string out = dir.file("out");
  // The programs that take two datasets get the bad file once in each position, so both reads are
  // covered.
  const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
      {"Tovu-SVM-train", {"-S", "1", "-K", "2", bad, dir.file("bad.model")}},
      {"Tovu-SVM-train", {"-S", "1", "-K", "2", "-v", "2", bad}},
      {"Tovu-SVM-predict", {"-S", "1", bad, model(), out}},
      {"Kelmo", {"-S", "1", bad, good, out}},
      {"Kelmo", {"-S", "1", good, bad, out}},
      {"KelmoSVM", {"-S", "1", bad, good, out}},
      {"KelmoSVM", {"-S", "1", good, bad, out}},
  };
  for (const auto& run : runs) {
    // In the Kelmo and KelmoSVM rows the third argument from the end is the first dataset, which
    // tells the two orders apart. In the training rows it falls on an option or its value.
    SCOPED_TRACE(run.first + " " + run.second[run.second.size() - 3]);
    const program_result r = run_program(run.first, run.second);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, expected_err);
  }
  // A run that stops at its input must leave no content under its output names. All the rows with
  // a label file share one name, so one check covers them.
  EXPECT_EQ(read_file(dir.file("bad.model")), "");
  EXPECT_EQ(read_file(out), "");
}

// The largest feature index a file may hold: every program that builds a
// tree reads and uses it (the tree's dense rows, too wide for it, are
// skipped), and the largest index below it gives the same answers.
TEST_F(TrainPredict, EveryProgramUsesTheLargestFeatureIndex) {
  const std::string out = dir.file("out");
  std::vector<std::string> outputs;
  for (const char* index : {"2147483646", "2147483647"}) {
    const std::string data = dir.file(std::string("wide") + index);
    write_file(data, std::string("1 1:1\n-1 ") + index + ":3\n1 1:1.5\n-1 " + index + ":2.5\n");
    const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
        {"Tovu-SVM-train", {"-S", "1", "-K", "4", data, model()}},
        {"Tovu-SVM-predict", {"-S", "1", data, model(), out}},
        {"Kelmo", {"-S", "1", data, data, out}},
        {"KelmoSVM", {"-S", "1", "-K", "3", data, data, out}},
        {"Ostrel", {"-S", "1", "-T", "2", "-K", "2", data, out}},
        {"KelmoSVM-nr", {"-S", "1", "-K", "3", data, out}},
    };
    std::string seen;
    for (const auto& run : runs) {
      SCOPED_TRACE(run.first + " with index " + index);
      const program_result r = run_program(run.first, run.second);
      EXPECT_EQ(r.status, 0) << r.err;
      seen += r.out + r.err + read_file(out);
    }
    outputs.push_back(seen);
  }
  EXPECT_EQ(outputs[0], outputs[1]);
}

// Any K at or above the number of training points searches as K = n: the
// largest int (what -K 99999999999 reads as) once overflowed K + 1 in the
// neighbour search, and the programs then trained on nothing or edited
// nothing.
TEST_F(TrainPredict, KAboveTheTrainingSetBehavesAsItsSize) {
  const std::string data = dir.file("forty.txt"), out = dir.file("out");
  {
    std::istringstream all(read_file(example("train.txt")));
    std::string head;
    std::string line;
    for (int i = 0; i < 40 && std::getline(all, line); ++i) head += line + "\n";
    write_file(data, head);
  }
  const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
      {"Kelmo", {data, data, out}},
      {"KelmoSVM", {data, data, out}},
      {"KelmoSVM-nr", {data, out}},
      {"Ostrel", {"-T", "0", data, out}},
      {"Ostrel", {"-T", "2", data, out}},
      {"Ostrel", {"-T", "3", data, out}},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.first + " " + run.second[0]);
    std::vector<std::string> seen;
    for (const char* k : {"40", "99999999999", "2147483647"}) {
      std::vector<std::string> args = {"-S", "1", "-K", k};
      args.insert(args.end(), run.second.begin(), run.second.end());
      const program_result r = run_program(run.first, args);
      EXPECT_EQ(r.status, 0) << r.err;
      seen.push_back(r.out + r.err + read_file(out));
    }
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_EQ(seen[2], seen[0]);
  }
}

// An unusable cost or tolerance ends every program that trains SVMs before
// it reads anything (the data file here does not exist) or builds a tree.
TEST_F(TrainPredict, UnusableCostsEndEveryTrainingProgramBeforeAnyWork) {
  const std::string none = dir.file("none.txt"), out = dir.file("out");
  const std::string cost = "cost -c must be a positive finite number\n";
  const std::string tolerance = "stopping tolerance -e must be > 0\n";
  const struct {
    const char* program;
    std::vector<std::string> args;
    std::string err;
  } runs[] = {
      {"Tovu-SVM-train", {"-c", "nan", none, out}, cost},
      {"Tovu-SVM-train", {"-e", "0", none, out}, tolerance},
      {"Tovu-SVM-train", {"-e", "-1", "-v", "3", none}, tolerance},
      {"Ostrel", {"-T", "0", "-g", "0", "-c", "inf", none, out}, cost},
      {"Ostrel", {"-e", "nan", none, out}, tolerance},
      {"KelmoSVM-nr", {"-c", "inf", none, out}, cost},
      {"KelmoSVM-nr", {"-e", "0", none, out}, tolerance},
      {"KelmoSVM", {"-c", "nan", none, none, out}, "The cost C (-c) must be a positive finite number.\n"},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(std::string(run.program) + " " + run.args[0] + " " + run.args[1]);
    const program_result r = run_program(run.program, run.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, run.err);
    EXPECT_EQ(r.out, "");
  }
}

// The kernel cache budget only changes speed: budgets beyond any memory,
// nan and negative ones train the model the default budget trains.
TEST_F(TrainPredict, AnyCacheBudgetTrainsTheSameModel) {
  ASSERT_EQ(train({"-S", "1", "-K", "100"}).status, 0);
  const std::string expected = read_file(model());
  for (const char* budget : {"1e300", "inf", "nan", "-5"}) {
    SCOPED_TRACE(budget);
    const program_result r = train({"-S", "1", "-K", "100", "-m", budget});
    ASSERT_EQ(r.status, 0) << r.err;
    // The header records the budget as given; the models follow it.
    const std::string text = read_file(model());
    EXPECT_EQ(text.substr(text.find("\nMODELS")), expected.substr(expected.find("\nMODELS")));
  }
}

// A training set of one class trains as before, every prediction that
// class, and every program that reads one says so in one line.
TEST_F(TrainPredict, EveryProgramWarnsOfATrainingSetOfOneClass) {
  const std::string one = dir.file("one.txt"), mixed = dir.file("mixed.txt"), out = dir.file("out");
  write_file(one, "2 1:1\n2 1:2\n2 1:3\n2 1:4\n");
  write_file(mixed, "1 1:0\n-1 1:2.5\n1 1:5\n");
  const std::string warning = "Warning: the training set holds one class only (label 2)\n";
  const struct {
    const char* program;
    std::vector<std::string> args;
    std::string written;  // the output file; empty: not checked
  } runs[] = {
      {"Tovu-SVM-train", {"-K", "4", one, model()}, ""},
      {"Tovu-SVM-train", {"-K", "4", "-v", "2", one}, ""},
      {"Kelmo", {"-K", "3", one, mixed, out}, "2\n2\n2\n"},
      {"KelmoSVM", {"-K", "3", one, mixed, out}, "2\n2\n2\n"},
      {"Ostrel", {"-K", "3", one, out}, ""},
      {"KelmoSVM-nr", {"-K", "3", one, out}, ""},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.program + std::string(" ") + run.args[0] + " " + run.args[2]);
    std::vector<std::string> args = {"-S", "1"};
    args.insert(args.end(), run.args.begin(), run.args.end());
    const program_result r = run_program(run.program, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, warning);
    if (!run.written.empty()) {
      EXPECT_EQ(read_file(out), run.written);
    }
  }
  const program_result p = run_program("Tovu-SVM-predict", {"-S", "1", mixed, model(), out});
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.err, "");  // the predictor reads no training set
  EXPECT_EQ(read_file(out), "2.000000\n2.000000\n2.000000\n");
  const program_result two = run_program("Kelmo", {"-S", "1", mixed, mixed, out});
  EXPECT_EQ(two.err, "");
}

TEST_F(TrainPredict, OptionsReachTheModelFileHeader) {
  struct header_case {
    std::vector<std::string> options;
    std::vector<std::string> present, absent;
  };
  // KP is cut to an integer, not rounded: 10 * 0.15 = 1.5 gives 1. In the first row KP 500 at the
  // default -P of 0.5 comes from a K of 1000, before K is lowered to the 600 points. The row with
  // "-Kx" shows that characters after the option letter are ignored there.
  const header_case cases[] = {
      // K above the number of points is lowered to it; KP stays K * P.
      {{}, {"\nK 600\nKP 500\n", "\nkernel_type 2\ngamma -0.5\n"}, {"degree", "coef0"}},
      {{"-t", "1", "-c", "1", "-K", "30"}, {"\ndegree 3\ngamma 1\ncoef0 0\n"}, {}},
      {{"-t", "1", "-g", "0.25", "-d", "2", "-r", "1"}, {"\ndegree 2\ngamma 0.25\ncoef0 1\n"}, {}},
      {{"-t", "0"}, {"\nkernel_type 0\n"}, {"gamma", "degree", "coef0"}},
      {{"-K", "100", "-P", "0.25"}, {"\nK 100\nKP 25\n"}, {}},
      {{"-K", "10", "-P", "0.15"}, {"\nK 10\nKP 1\n"}, {}},
      {{"-Kx", "50"}, {"\nK 50\nKP 25\n"}, {}},
      {{"-R", "0"}, {"\nPEN 0\n"}, {}},
  };
  for (const header_case& c : cases) {
    const program_result r = train(c.options);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = read_file(model());
    // The header ends before the first line that starts with a label, -1 or 1, whichever comes
    // first. If one label is missing, its npos is the largest value and loses the comparison.
    // Without the cut, a word that must be absent from the header could be found further down.
    const std::string header = text.substr(0, text.find("\n-1 ") < text.find("\n1 ") ? text.find("\n-1 ")
                                                                                      : text.find("\n1 "));
    // The cut removes the line break that ends the header, so it is put back for patterns that
    // match the header's last line.
    for (const std::string& p : c.present) EXPECT_NE((header + "\n").find(p), std::string::npos) << header;
    for (const std::string& a : c.absent) EXPECT_EQ(header.find(a), std::string::npos) << header;
  }
}

TEST_F(TrainPredict, SilentTrainingPrintsNothingAndVerboseShowsEveryModel) {
  program_result r = train({"-S", "1", "-K", "100"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // "-w1" carries the class in the option's name, so this sets the weight of class 1, which the
  // report shows as cw1.
  r = train({"-K", "100", "-w1", "-2"});
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("train the 1 local SVM model [c 100.000000, cw1 "), std::string::npos);
  const std::string text = read_file(model());
  // The key and its blank are 14 characters long; atoi then reads the digits up to the line end.
  const int n = std::atoi(text.substr(text.find("n_local_probs ") + 14).c_str());
  // The number of models is counted in three independent places, the header field, the progress
  // lines and the model sections, and all must agree.
  EXPECT_EQ(occurrences(r.out, "local SVM model ["), n);
  EXPECT_EQ(occurrences(text, "\nsvm_type c_svc"), n);
}

// Strategy 0 of the predictor on `test_path` against the machine that the
// trainer builds in process from `train_path` with K, KP and the relaxation:
// point by point the same labels.
void expect_predictor_reproduces_machine(const std::string& train_path, const std::string& test_path,
                                         int K, int KP, int relaxation, const std::string& work) {
  const std::string model = work + "/model", out = work + "/out";
  ASSERT_EQ(run_program("Tovu-SVM-train", {"-S", "1", "-K", std::to_string(K), "-P",
                                           std::to_string(static_cast<double>(KP) / K), "-R",
                                           std::to_string(relaxation), train_path, model})
                .status,
            0);
  const program_result r = run_program("Tovu-SVM-predict", {"-S", "1", test_path, model, out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("RESULT"), std::string::npos);
  const std::vector<std::string> written = lines_of(read_file(out));

  sample_set train_set, test_set;
  read_dataset(train_path.c_str(), &train_set);
  read_dataset(test_path.c_str(), &test_set);
  svm_settings settings;
  lkm_param lkm;
  lkm.param = &settings;
  lkm.K = K;
  lkm.KP = KP;
  lkm.relaxation = relaxation;
  lkm.silent = true;
  print_hook = print_nothing;
  auto* machine = new local_machine(&lkm, &train_set);
  train_local_models(machine);
  EXPECT_EQ(static_cast<int>(written.size()), test_set.count);
  for (int i = 0; i < test_set.count && i < static_cast<int>(written.size()); ++i) {
    char expected[64];
    std::snprintf(expected, sizeof expected, "%.6f",
                  predict_label(model_for_point(machine->model.get(), *machine->search, test_set.x[i]), test_set.x[i]));
    EXPECT_EQ(written[i], expected) << "test point " << i;
  }
  delete machine;
  print_hook = print_to_stdout;
  for (sample_set* set : {&train_set, &test_set}) free_dataset(set);
}

// The predictor with strategy 0 answers exactly as the machine did that
// wrote the model, point by point.
TEST_F(TrainPredict, PredictorReproducesTheTrainedMachine) {
  expect_predictor_reproduces_machine(example("train.txt"), example("test.txt"), 100, 50, 1, dir.path());
}

// Points far beyond the usual top level (2 * BASE^49: about 4.7e7 at -R 1,
// 44 at -R 10) raise the tree's levels above 50: the loaded tree must be
// searched with the radii of the levels it really spans. At -R 10 the points
// and their self values stay exact in the file's 8 digits.
TEST_F(TrainPredict, FarSpreadTrainingSetPredictsAsTheTrainedMachine) {
  // Forty points on a line in two groups, at 0 to 19 and at 1000 to 1019, with the first ten of
  // each labelled 1. For example, i = 35 gives label -1 at 1015. The gap of about 1000 is far
  // above the 44 that the usual levels cover at -R 10.
  std::string data;
  for (int i = 0; i < 40; ++i)
    data += std::string(i % 20 < 10 ? "1" : "-1") + " 1:" + std::to_string((i < 20 ? 0 : 1000) + i % 20) + "\n";
  const std::string path = dir.file("far.txt");
  write_file(path, data);
  // The training file is also the test file, so the search visits both ends of the spread.
  expect_predictor_reproduces_machine(path, path, 10, 5, 10, dir.path());
  const std::string model = read_file(dir.file("model"));
  // Confirms that the data really raised the top level above 50; otherwise the comparison would
  // pass without touching the case. The key and its blank are 11 characters long.
  EXPECT_GT(std::atoi(model.c_str() + model.find("rt_max_lev ") + 11), 50);
}

// The smallest such set: every strategy answers, and an address-sanitizer
// build sees no read outside the radii.
TEST_F(TrainPredict, FarSpreadPointsUnderEveryStrategy) {
  const std::string path = dir.file("far4.txt");
  // No -R is given, so the default of 1 applies, where the usual levels reach about 4.7e7. The two
  // pairs lie 1e8 apart, which is beyond that.
  write_file(path, "1 1:0\n-1 1:1\n1 1:100000000\n-1 1:100000001\n");
  ASSERT_EQ(train({"-S", "1", "-K", "2"}, path).status, 0);
  for (const char* strategy : {"0", "1", "2"}) {
    const program_result r =
        run_program("Tovu-SVM-predict", {"-S", "1", "-T", strategy, path, model(), dir.file("out")});
    EXPECT_EQ(r.status, 0) << strategy << ": " << r.err;
    EXPECT_EQ(lines_of(read_file(dir.file("out"))).size(), 4u) << strategy;
  }
}

TEST_F(TrainPredict, EveryStrategyWritesOneLabelPerTestPoint) {
  ASSERT_EQ(train({"-S", "1", "-K", "100"}).status, 0);
  struct strategy_case {
    std::vector<std::string> options;
    bool progress;
  };
  const strategy_case cases[] = {
      {{"-T", "0"}, false}, {{"-T", "1"}, false}, {{"-T", "3"}, false},
      {{"-T", "2", "-S", "1"}, true}, {{"-T", "2", "-K", "1000"}, true}, {{"-T", "2", "-b", "1"}, true},
      {{"-T", "2", "-K", "1"}, true}, {{"-T", "2", "-K", "2147483647"}, true},
  };
  std::vector<std::string> outputs;
  for (const strategy_case& c : cases) {
    const program_result r = predict(c.options);
    ASSERT_EQ(r.status, 0) << r.err;
    // 300 points: every 30th reports with the centre vote, silent or not.
    EXPECT_EQ(occurrences(r.out, "point tested"), c.progress ? 10 : 0);
    if (c.progress) {
      EXPECT_EQ(r.out.find("0 point tested [0.0%]\n30 point tested [10.0%]\n"), 0u) << r.out;
      EXPECT_NE(r.out.find("\n270 point tested [90.0%]\n\n"), std::string::npos) << r.out;
    }
    const std::vector<std::string> lines = lines_of(read_file(dir.file("out")));
    ASSERT_EQ(lines.size(), 300u);
    for (const std::string& l : lines) ASSERT_TRUE(l == "1.000000" || l == "-1.000000") << l;
    const double accuracy = std::atof(r.out.substr(r.out.find("Accuracy  = ") + 12).c_str());
    EXPECT_GT(accuracy, 0.75);
    outputs.push_back(read_file(dir.file("out")));
  }
  EXPECT_EQ(outputs[2], outputs[1]);  // any strategy but 0 and 2 is the nearest centre
  EXPECT_EQ(outputs[6], outputs[1]);  // the vote of one centre is the nearest centre's
  EXPECT_EQ(outputs[7], outputs[4]);  // a k beyond the centres lets all of them vote
}

TEST_F(TrainPredict, ProbabilitiesOfClassOneWithTheLiftReport) {
  ASSERT_EQ(train({"-S", "1", "-K", "100", "-b", "1"}).status, 0);
  for (const char* strategy : {"0", "1"}) {
    // With "-E 4" the report gives the lift in place of the accuracy, so both the presence of one
    // and the absence of the other are checked.
    const program_result r = predict({"-T", strategy, "-b", "1", "-E", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Lift 20 perc = "), std::string::npos);
    EXPECT_EQ(r.out.find("Accuracy"), std::string::npos);
    int fractional = 0;
    for (const std::string& l : lines_of(read_file(dir.file("out")))) {
      const double p = std::atof(l.c_str());
      EXPECT_GE(p, 0);
      EXPECT_LE(p, 1);
      // Counts values strictly between 0 and 1. The range checks alone would also accept a file of
      // plain zeros and ones, so more than half of the 300 lines must be true fractions.
      fractional += p > 0 && p < 1;
    }
    EXPECT_GT(fractional, 150);
  }
  // Models trained without probabilities give 0, not a label.
  ASSERT_EQ(train({"-S", "1", "-K", "100"}).status, 0);
  ASSERT_EQ(predict({"-b", "1", "-E", "5"}).status, 0);
  for (const std::string& l : lines_of(read_file(dir.file("out")))) EXPECT_EQ(l, "0.000000");
}

TEST_F(TrainPredict, CrossValidationReportsEveryFoldAndWritesNoModel) {
  const program_result r = train({"-v", "5", "-K", "100"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Five folds and the overall report make six.
  EXPECT_EQ(occurrences(r.out, "RESULT"), 6);
  EXPECT_EQ(occurrences(r.out, "====== END Fold "), 5);
  // The overall report covers every sample.
  EXPECT_NE(r.out.rfind("/600]"), std::string::npos);
  // Folds are numbered from 0, so "END Fold 4" closes the last one, and the report on all 600
  // samples must come after it.
  EXPECT_GT(r.out.rfind("/600]"), r.out.rfind("END Fold 4"));
  EXPECT_EQ(read_file(model()), "");

  // Called directly, because train() would add a model path; with "-v" the dataset alone is
  // enough. Silent mode drops the fold headings but keeps all six reports.
  const program_result quiet =
      run_program("Tovu-SVM-train", {"-S", "1", "-v", "5", "-K", "100", "-E", "4", example("train.txt")});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(occurrences(quiet.out, "Fold"), 0);
  EXPECT_EQ(occurrences(quiet.out, "Lift 20 perc"), 6);
}

// A polynomial kernel with gamma 0 puts every point at distance 0: 300
// coincident points, one problem of K 60 that assigns 30. The other 270 keep
// its model but not the centre's rank 0, so the file's centres (rank 0) are
// exactly its problems, and every strategy still predicts the same labels.
TEST_F(TrainPredict, StoredRankZeroMarksTheCentresAlone) {
  std::string data;
  for (int i = 0; i < 300; ++i)
    data += std::string(i % 3 ? "1" : "-1") + " 1:" + std::to_string(i % 17) + " 2:" + std::to_string(i % 5) + "\n";
  const std::string path = dir.file("coincident.txt");
  write_file(path, data);
  ASSERT_EQ(train({"-S", "1", "-K", "60", "-t", "1", "-g", "0"}, path).status, 0);

  {
    auto* loaded = new machine_model(new cover_tree(nullptr, -1, true));
    ASSERT_TRUE(read_model_file(loaded, model().c_str()));
    const sample_set* points = loaded->points();
    ASSERT_EQ(points->count, 300);
    int centres = 0;
    for (int i = 0; i < points->count; ++i) {
      centres += points->k_rank[i] == 0;
      EXPECT_EQ(points->lpm_ind[i], 0) << "point " << i;
    }
    EXPECT_EQ(loaded->n_local_probs, 1);
    EXPECT_EQ(centres, loaded->n_local_probs);
    svm_settings* read_settings = loaded->tree->param;  // the reader's; the model does not own it
    delete loaded;
    std::free(read_settings);
  }

  std::vector<std::string> labels[3];
  for (int strategy = 0; strategy < 3; ++strategy) {
    const program_result r = run_program(
        "Tovu-SVM-predict", {"-S", "1", "-T", std::to_string(strategy), path, model(), dir.file("out")});
    ASSERT_EQ(r.status, 0) << r.err;
    labels[strategy] = lines_of(read_file(dir.file("out")));
    EXPECT_EQ(labels[strategy].size(), 300u);
  }
  EXPECT_EQ(labels[1], labels[0]);
  EXPECT_EQ(labels[2], labels[0]);
}

// The stratified split leaves a fold of this set empty: both programs with -v
// still train and report every fold, nfold + 1 blocks in all.
TEST_F(TrainPredict, EmptyFoldIsReportedByEveryProgramWithFolds) {
  // Three points of one class and two of the other, too few to give each of the four folds a
  // member of both classes.
  write_file(dir.file("e.txt"), "1 1:1\n-1 1:2\n1 1:3\n-1 1:4\n1 1:10\n");
  for (const char* program : {"Tovu-SVM-train", "Kelmo"}) {
    SCOPED_TRACE(program);
    const program_result r = run_program(program, {"-S", "1", "-K", "2", "-v", "4", dir.file("e.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Four folds and the overall report make five blocks, so the empty fold is not skipped.
    EXPECT_EQ(occurrences(r.out, "RESULT"), 5);
    // The accuracy of no samples is 0/0. The minus sign reflects the sign bit of the resulting
    // NaN, so this exact text depends on the platform's arithmetic and C library.
    EXPECT_EQ(occurrences(r.out, "Accuracy  = -nan [0/0]"), 1) << r.out;  // the empty fold
    EXPECT_NE(r.out.rfind("/5]"), std::string::npos);
  }
}

// Trees without any branching node (one point, or coincident points only)
// are stored and restored like any other.
TEST_F(TrainPredict, TreesWithoutBranchingRoundTrip) {
  const char* datasets[] = {"1 1:2\n", "-1 1:0.5\n-1 1:0.5\n-1 1:0.5\n"};
  for (const char* data : datasets) {
    write_file(dir.file("tiny.txt"), data);
    // K 5 exceeds both the one and the three points, so it has to be lowered to their number here
    // too.
    ASSERT_EQ(train({"-S", "1", "-K", "5"}, dir.file("tiny.txt")).status, 0);
    // Even a tree of a single node must store its node line.
    EXPECT_NE(read_file(model()).find(" LEVEL "), std::string::npos);
    for (const char* strategy : {"0", "1", "2"}) {
      const program_result r = run_program(
          "Tovu-SVM-predict", {"-S", "1", "-T", strategy, dir.file("tiny.txt"), model(), dir.file("out")});
      ASSERT_EQ(r.status, 0) << data << " -T " << strategy << ": " << r.err;
      // Each dataset holds one class only, so every strategy must return that label, once per line
      // of the file. The first character, 1 or -, tells the two datasets apart.
      const std::string expected = data[0] == '1' ? "1.000000\n" : "-1.000000\n-1.000000\n-1.000000\n";
      EXPECT_EQ(read_file(dir.file("out")), expected);
    }
  }
}

TEST_F(TrainPredict, FileProblemsEndWithStatusOne) {
  // The folder "no" is never created, so the model file cannot be opened for writing.
  program_result r = run_program("Tovu-SVM-train", {"-S", "1", example("train.txt"), dir.file("no/model")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(dir.file("no/model")), std::string::npos);

  // Must run before the first successful training below: no model exists yet, and the message has
  // to name its path.
  r = predict({});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(model()), std::string::npos);

  ASSERT_EQ(train({"-S", "1", "-K", "100"}).status, 0);
  r = predict({}, "no/out");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(dir.file("no/out")), std::string::npos);

  std::string text = read_file(model());
  // Replaces the first line only and keeps the rest from its line break on, so the version is the
  // one thing wrong with the file.
  write_file(model(), "COVER TREE version 0.6" + text.substr(text.find('\n')));
  r = predict({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, model() + " file: Wrong cover type version (line: COVER TREE version 0.6\n\n)");

  // The model still has the wrong version at this point, so a message about -K shows that the
  // option is checked before the model is read.
  r = predict({"-T", "2", "-K", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("-K"), std::string::npos);

  // One key renamed in the last section: no strategy may run with the
  // sections shifted or a model missing.
  ASSERT_EQ(train({"-S", "1", "-K", "100"}).status, 0);
  text = read_file(model());
  // rfind picks the last section, so all the others are read before the fault is met. The new key
  // has the same length, and replace changes text in place.
  write_file(model(), text.replace(text.rfind("\nrho "), 5, "\nrhx "));
  for (const char* strategy : {"0", "1", "2"}) {
    r = predict({"-S", "1", "-T", strategy});
    EXPECT_EQ(r.status, 1) << strategy;
    EXPECT_EQ(r.out, "Error n svm_load_model2\n") << strategy;
    EXPECT_EQ(r.err, "unknown text in model file: [rhx]\n") << strategy;
  }

  // The model cut inside its last support-vector id, and a kernel type the
  // tree cannot use: both once predicted with status 0.
  ASSERT_EQ(train({"-S", "1", "-K", "100"}).status, 0);
  text = read_file(model());
  write_file(model(), text.substr(0, text.size() - 2));
  r = predict({"-S", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error n svm_load_model2\n");
  // The cut above worked on a copy, so text is still the whole model and the kernel type is its
  // only fault. find takes the first match, which is in the tree's header, and the message must
  // therefore come from reading the tree and not from loading a local model.
  write_file(model(), text.replace(text.find("kernel_type 2\n"), 14, "kernel_type 9\n"));
  r = predict({"-S", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, model() + " file: Wrong input format at line: kernel_type 9\n\n");
}

}  // namespace

namespace {

// -b 1 asked of a model trained without it warns once on standard error,
// before the (unchanged) output; a model trained with -b 1, and the centre
// vote, which writes labels, do not warn.
TEST_F(TrainPredict, ProbabilitiesOfAModelWithoutThemAreAWarning) {
  struct probability_case {
    bool trained_with_b1;
    const char* strategy;
    bool warns;
  };
  const probability_case cases[] = {
      {false, "0", true}, {false, "1", true}, {false, "2", false}, {true, "0", false}, {true, "1", false},
  };
  const std::string warning = "warning: model file " + model() +
                              " holds no probability information (train it with -b 1): its probabilities are 0\n";
  for (const probability_case& c : cases) {
    ASSERT_EQ(train({"-S", "1", "-K", "100", "-b", c.trained_with_b1 ? "1" : "0"}).status, 0);
    const program_result r = predict({"-b", "1", "-T", c.strategy});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.warns ? warning : "") << c.trained_with_b1 << " " << c.strategy;
    // Without -b 1 the warning never shows.
    EXPECT_EQ(predict({"-T", c.strategy}).err, "");
  }
}

}  // namespace

namespace {

// From 1000 test points on, the nearest-point strategies report too (every
// n/1000-th point), unless silent; the predictions do not change.
TEST_F(TrainPredict, ManyTestPointsReportWithEveryStrategy) {
  ASSERT_EQ(train({"-S", "1", "-K", "100"}).status, 0);
  const std::string test = read_file(example("test.txt"));
  const std::string many = dir.file("many.txt");
  write_file(many, test + test + test + test + test + test + test);  // 2100 points
  for (const char* strategy : {"0", "1", "2"}) {
    const auto run = [&](std::vector<std::string> options, const std::string& out) {
      options.insert(options.end(), {"-T", strategy, many, model(), dir.file(out)});
      return run_program("Tovu-SVM-predict", options);
    };
    const program_result loud = run({}, "loud"), quiet = run({"-S", "1"}, "quiet");
    ASSERT_EQ(loud.status, 0) << loud.err;
    EXPECT_EQ(occurrences(loud.out, "point tested"), 1050) << strategy;
    EXPECT_NE(loud.out.find("\n2098 point tested [99.9%]\n"), std::string::npos) << strategy;
    EXPECT_EQ(occurrences(quiet.out, "point tested"), strategy == std::string("2") ? 1050 : 0);
    EXPECT_EQ(read_file(dir.file("loud")), read_file(dir.file("quiet")));
  }
}

}  // namespace
