// End-to-end model selection in Tovu-SVM-train: -L 1 and -L 2 choices
// reaching the model file, grids left out, rejected values,
// cross-validation and reproducibility.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/run_program.h"
#include "tools/train/options.h"
#include "tests/support/temp_dir.h"

namespace {

std::string example(const char* name) { return std::string(LKM_SOURCE_DIR) + "/examples/" + name; }

// Overlapping hits count too, because the search resumes one character after the last hit.
int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The values printed after each occurrence of `key` (e.g. "*** BEST C ").
std::vector<double> values_after(const std::string& text, const std::string& key) {
  std::vector<double> v;
  // Reading stops at the first character that cannot belong to the number, so " (KP 40)" gives 40
  // and the bracket is ignored. Text that is no number gives 0, so an entry means something only
  // where a value follows the key.
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
    v.push_back(std::strtod(text.c_str() + at + key.size(), nullptr));
  return v;
}

// What a model file says about its local SVMs.
struct model_summary {
  int K = -1, KP = -1, n_local_probs = -1;
  std::string header_gamma;            // empty when the header has none
  std::vector<double> section_gammas;  // one per local SVM section
  double largest_coefficient = 0;      // over every support vector
};

// Walks the text line by line in two states: header fields up to the MODELS line, then the
// sections of the local SVMs. The split matters because gamma occurs in both places: in the header
// it is the chosen value, kept as text, and in a section it is the width of that one SVM.
model_summary summarise(const std::string& text) {
  model_summary m;
  std::istringstream in(text);
  std::string line;
  bool in_models = false, in_sv = false;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (!in_models) {
      if (key == "K") words >> m.K;
      if (key == "KP") words >> m.KP;
      if (key == "n_local_probs") words >> m.n_local_probs;
      if (key == "gamma") words >> m.header_gamma;
      if (key == "MODELS") in_models = true;
      continue;
    }
    // A new section begins here, so the previous support vector list is over. Without this reset
    // the section's own fields would be read as coefficients.
    if (key == "svm_type") in_sv = false;
    if (key == "gamma") {
      double g;
      words >> g;
      m.section_gammas.push_back(g);
    }
    if (key == "SV") {
      in_sv = true;
      continue;
    }
    if (in_sv && !key.empty()) {
      // Coefficients, then the support vector's id.
      std::vector<double> numbers{std::strtod(key.c_str(), nullptr)};
      for (double d; words >> d;) numbers.push_back(d);
      // The last number on the line is the id and is left out: "0.5 -2 17" contributes 0.5 and 2,
      // the absolute values, and not 17.
      for (size_t k = 0; k + 1 < numbers.size(); ++k)
        m.largest_coefficient = std::max(m.largest_coefficient, std::fabs(numbers[k]));
    }
  }
  return m;
}

// Runs the parser in-process, so the settings can be looked at directly. With selection on, an
// omitted grid must become a one-entry list holding the value the run would otherwise use, whether
// it was given (-c 3) or is the default (C of 100).
TEST(TrainSelectionOptions, GridsLeftOutTakeTheValuesAfterTheKernelDefaults) {
  struct grid_case {
    std::vector<std::string> args;
    double C, gamma;
    int K;
  };
  const grid_case cases[] = {
      {{"-L", "1", "-M", "2", "-t", "1"}, 100, 1, 1000},  // the polynomial gamma of 1
      {{"-L", "2", "-M", "2", "-c", "3", "-g", "-0.2", "-K", "70"}, 3, -0.2, 70},
  };
  for (const grid_case& c : cases) {
    std::vector<std::string> words = {"prog"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    words.insert(words.end(), {"in", "model"});
    std::vector<const char*> argv;
    // argv borrows the characters of words, so words must be complete before this loop and stay
    // unchanged until the parser returns.
    for (const std::string& w : words) argv.push_back(w.c_str());
    svm_settings s;
    lkm_param lkm;
    train_files files;
    ASSERT_TRUE(parse_train_options(static_cast<int>(argv.size()), argv.data(), &s, &lkm, &files).ok());
    ASSERT_EQ(lkm.c_grid_count, 1);
    ASSERT_EQ(lkm.g_grid_count, 1);
    ASSERT_EQ(lkm.k_grid_count, 1);
    EXPECT_EQ(lkm.c_grid[0], c.C);
    EXPECT_EQ(lkm.g_grid[0], c.gamma);
    EXPECT_EQ(lkm.k_grid[0], c.K);
    std::free(lkm.c_grid);
    std::free(lkm.g_grid);
    std::free(lkm.k_grid);
  }
  // Without selection no grid is made up.
  const char* argv[] = {"prog", "in", "model"};
  svm_settings s;
  lkm_param lkm;
  train_files files;
  ASSERT_TRUE(parse_train_options(3, argv, &s, &lkm, &files).ok());
  EXPECT_EQ(lkm.c_grid, nullptr);
  EXPECT_EQ(lkm.k_grid_count, 0);
}

// Each test gets its own temp_dir and one model path in it. Successive train() calls share that
// path, so a test must read the model before it trains again.
class TrainSelection : public ::testing::Test {
 protected:
  std::string model() const { return dir.file("model"); }
  // File names go last, since the first argument without a leading '-' ends the options.
  program_result train(std::vector<std::string> options) {
    options.push_back(example("train.txt"));
    options.push_back(model());
    return run_program("Tovu-SVM-train", options);
  }
  temp_dir dir;
};

TEST_F(TrainSelection, LocalSelectionChoicesReachTheModelFile) {
  struct run_case {
    std::vector<std::string> options;
    bool estimated;  // the chosen gamma is a request for a local estimate
  };
  // Each -G grid has one sign throughout, so the kind of the winner is known whichever entry wins:
  // a negative gamma asks for a local estimate, a positive one is a fixed width.
  const run_case cases[] = {
      {{"-L", "1", "-M", "4", "-C", "0.01:0.1", "-G", "-0.2:-0.5", "-N", "50:100:200"}, true},
      {{"-L", "1", "-M", "4", "-C", "0.01:0.1", "-G", "0.5:2", "-N", "50:100"}, false},
  };
  for (const run_case& c : cases) {
    const program_result r = train(c.options);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<double> C = values_after(r.out, "*** BEST C ");
    const std::vector<double> G = values_after(r.out, "*** BEST G ");
    const std::vector<double> K = values_after(r.out, "*** BEST K ");
    const std::vector<double> KP = values_after(r.out, " (KP ");
    ASSERT_EQ(C.size(), 1u) << r.out;
    ASSERT_EQ(G.size(), 1u);
    ASSERT_EQ(K.size(), 1u);
    ASSERT_EQ(KP.size(), 1u);
    EXPECT_EQ(occurrences(r.out, "*** LOCAL MODEL SELECTION ON C and G and K **************\n"), 2);

    const model_summary m = summarise(read_file(model()));
    EXPECT_EQ(m.K, K[0]);
    EXPECT_EQ(m.KP, KP[0]);
    // The header keeps the chosen value itself, even a request such as -0.2, while the sections
    // checked below hold the widths actually used.
    EXPECT_EQ(std::strtod(m.header_gamma.c_str(), nullptr), G[0]);
    ASSERT_EQ(static_cast<int>(m.section_gammas.size()), m.n_local_probs);
    for (double g : m.section_gammas) {
      if (c.estimated)
        EXPECT_GT(g, 0);
      else
        EXPECT_EQ(g, G[0]);
    }
    // Every local SVM was trained with the chosen C: coefficients reach it
    // and never pass it.
    EXPECT_NEAR(m.largest_coefficient, C[0], 1e-12 + C[0] * 1e-9);
    // std::to_string writes six decimals, so a chosen C of 0.1 must show up as "[c 0.100000,".
    EXPECT_NE(r.out.find("train the 1 local SVM model [c " + std::to_string(C[0]) + ","), std::string::npos);
  }
}

TEST_F(TrainSelection, PerProblemSelectionPrintsInSilentModeAndFixedWidthsStayFixed) {
  const program_result r =
      train({"-S", "1", "-L", "2", "-M", "2", "-K", "100", "-C", "0.05:1", "-G", "0.25:4"});
  ASSERT_EQ(r.status, 0) << r.err;
  const model_summary m = summarise(read_file(model()));
  // With a single local problem, one block per problem could not be told from one selection for
  // the whole run.
  ASSERT_GT(m.n_local_probs, 1);
  // Silent: the per-problem blocks alone, one per local problem.
  EXPECT_EQ(occurrences(r.out, "*** L7 MODEL SELECTION ON C and G ***********************\n"), m.n_local_probs);
  EXPECT_EQ(occurrences(r.out, "*** END L7 MODEL SELECTION *******************************\n\n"),
            m.n_local_probs);
  EXPECT_EQ(r.out.find("LOCAL MODEL SELECTION"), std::string::npos);
  EXPECT_EQ(r.out.find("train the"), std::string::npos);
  // Each problem's chosen fixed width is its model's width.
  const std::vector<double> G = values_after(r.out, "*** BEST G ");
  // Vector equality checks number, order and exact value at once: the blocks must be printed in
  // the order of the model's sections. 0.25 and 4 have exact binary forms, so printing and reading
  // them back loses nothing.
  ASSERT_EQ(G, m.section_gammas);
  for (double g : G) EXPECT_TRUE(g == 0.25 || g == 4) << g;

  // A chosen estimate request becomes this problem's own estimate.
  const program_result e = train({"-S", "1", "-L", "2", "-M", "2", "-K", "100", "-G", "-0.5"});
  ASSERT_EQ(e.status, 0) << e.err;
  // The only grid entry is -0.5, so a positive width in a section can only have come from an
  // estimate.
  for (double g : summarise(read_file(model())).section_gammas) EXPECT_GT(g, 0);
}

TEST_F(TrainSelection, GridsLeftOutAreTheCurrentValues) {
  struct default_case {
    std::vector<std::string> options;
    std::vector<std::string> printed;
  };
  // The pieces that begin with K show the start of a score table: K, the C columns, then the first
  // gamma row. With -c 7, -g 0.3 and -K 80 the table has the single column 7.000000 and the row
  // 0.300000, and KP is half of K, 40.
  const default_case cases[] = {
      {{"-L", "1", "-M", "2", "-c", "7", "-g", "0.3", "-K", "80"},
       {"\nK = 80, KP = 40\nG/C\t7.000000\t\n0.300000\t", "*** BEST C 7.000000\n*** BEST G 0.300000\n"
                                                          "*** BEST K 80 (KP 40)\n"}},
      // The default K of 1000 is limited to the 600 training points.
      {{"-L", "1", "-M", "2"}, {"\nK = 600, KP = 300\nG/C\t100.000000\t\n-0.500000\t"}},
      {{"-L", "1", "-M", "2", "-N", "100:5000", "-C", "1"}, {"\nK = 600, KP = 300\n", "\nK = 100, KP = 50\n"}},
      // The linear kernel scores the width 1.
      {{"-t", "0", "-L", "1", "-M", "2", "-N", "60"}, {"\nK = 60, KP = 30\nG/C\t100.000000\t\n1.000000\t"}},
  };
  for (const default_case& c : cases) {
    const program_result r = train(c.options);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& p : c.printed) EXPECT_NE(r.out.find(p), std::string::npos) << p << "\n" << r.out;
  }
  // The polynomial kernel draws its neighbourhoods but selects nothing.
  const program_result poly = train({"-t", "1", "-L", "1", "-M", "2", "-K", "60"});
  ASSERT_EQ(poly.status, 0) << poly.err;
  EXPECT_NE(poly.out.find("] --> return 0\n"), std::string::npos);
  EXPECT_EQ(poly.out.find("MODEL SELECTION"), std::string::npos);
}

TEST_F(TrainSelection, ValuesSelectionCannotWorkWithAreRejected) {
  struct value_case {
    std::vector<std::string> options;
    const char* message;
  };
  const value_case cases[] = {
      {{"-L", "1"}, "-M"},
      {{"-L", "2", "-M", "0"}, "-M"},
      {{"-L", "4"}, "-M"},  // only the grid search (-L 3) needs no -M
      {{"-O", "4"}, "-O"},
      {{"-L", "1", "-M", "3", "-O", "-1"}, "-O"},
      {{"-L", "1", "-M", "3", "-N", "50:0"}, "-N"},
      {{"-L", "1", "-M", "3", "-T", "1.5"}, "-T"},
  };
  for (const value_case& c : cases) {
    const program_result r = train(c.options);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Status 1 with a note and no usage text is how report_parse_failure treats bad_value; a usage
    // error would print the usage as well.
    EXPECT_EQ(r.out.find("Usage:"), std::string::npos);
  }
  // All cases share the model path, so it must still read as empty after the last one: a refused
  // run writes no model.
  EXPECT_EQ(read_file(model()), "");
}

// -M above the number of training points draws as many neighbourhoods as
// there are points, in every program that selects on drawn neighbourhoods:
// the largest -M ends as quickly as -M n and gives the same run.
TEST_F(TrainSelection, SelectionDrawsAtMostOneNeighbourhoodPerPoint) {
  const std::string data = dir.file("thirty.txt"), out = dir.file("out");
  std::string head;
  std::istringstream all(read_file(example("train.txt")));
  std::string line;
  for (int i = 0; i < 30 && std::getline(all, line); ++i) head += line + "\n";
  write_file(data, head);
  const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
      {"Tovu-SVM-train", {"-L", "1", "-C", "1:100", "-N", "10:20", data, out}},
      {"Ostrel", {"-L", "1", "-C", "1:100", "-K", "20", data, out}},
      {"KelmoSVM-nr", {"-L", "1", "-C", "1:100", "-G", "0.5:2", "-K", "20", data, out}},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.first);
    std::vector<std::string> seen;
    // 2147483647 is the largest value read_int can return, so it is the extreme -M a command line
    // can pass on; 30 is the number of points in the file.
    for (const char* m : {"30", "2147483647"}) {
      std::vector<std::string> args = {"-M", m};
      args.insert(args.end(), run.second.begin(), run.second.end());
      const program_result r = run_program(run.first, args);
      EXPECT_EQ(r.status, 0) << r.err;
      // Output, errors and the written file are compared as one string, taken before the next
      // round overwrites the file.
      seen.push_back(r.out + r.err + read_file(out));
    }
    EXPECT_EQ(seen[1], seen[0]);
  }
}

TEST_F(TrainSelection, EveryFoldSelectsAgainAndRunsRepeatExactly) {
  const std::vector<std::string> options = {"-L", "1", "-M", "3", "-C", "1:100", "-G", "-0.5:0.5",
                                            "-N", "40:80", "-v", "3", example("train.txt")};
  const program_result r = run_program("Tovu-SVM-train", options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(occurrences(r.out, "*** BEST K "), 3);
  EXPECT_EQ(occurrences(r.out, "RESULT"), 4);
  // Each fold trains with the C its own selection chose.
  const std::vector<double> C = values_after(r.out, "*** BEST C ");
  ASSERT_EQ(C.size(), 3u);
  const std::string progress = "train the 1 local SVM model [c ";
  size_t at = 0;
  for (double c : C) {
    // Stepping one character past the hit makes the next round find the next fold's choice. The
    // search for the progress line starts here too, so it meets the first training that follows
    // this fold's selection.
    at = r.out.find("*** BEST C ", at) + 1;
    const size_t line = r.out.find(progress, at);
    ASSERT_NE(line, std::string::npos);
    EXPECT_EQ(std::strtod(r.out.c_str() + line + progress.size(), nullptr), c);
  }
  const program_result again = run_program("Tovu-SVM-train", options);
  EXPECT_EQ(again.out, r.out);

  const std::vector<std::string> t = {"-L", "2", "-M", "2", "-K", "100", "-C", "1:100"};
  ASSERT_EQ(train(t).status, 0);
  const std::string first = read_file(model());
  ASSERT_EQ(train(t).status, 0);
  EXPECT_EQ(read_file(model()), first);
}

}  // namespace
