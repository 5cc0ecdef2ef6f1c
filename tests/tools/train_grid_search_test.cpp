// End-to-end grid search of Tovu-SVM-train (-L 3): the table, the choice,
// the model trained with it, the defaults and the values it refuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/tools/report_values.h"
#include "tests/support/temp_dir.h"
#include "tools/train/options.h"

namespace {

std::string example(const char* name) { return std::string(LKM_SOURCE_DIR) + "/examples/" + name; }

// The table lines "C\tgamma\tK\tKP\tmeasure" of a run's output.
std::vector<std::string> table_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out.substr(out.find("C\tgamma\tK\tKP\t")));
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line) && line.rfind("***", 0) != 0) lines.push_back(line);
  return lines;
}

// The table line of one cell, empty when the table has none.
std::string cell_line(const std::vector<std::string>& table, const std::string& C,
                      const std::string& gamma, int K) {
  const std::string key = C + "\t" + gamma + "\t" + std::to_string(K) + "\t";
  for (const std::string& line : table)
    if (line.rfind(key, 0) == 0) return line;
  return "";
}

std::string header_value(const std::string& model, const std::string& key) {
  const size_t at = model.find("\n" + key + " ");
  if (at == std::string::npos) return "";
  const size_t from = at + key.size() + 2;
  return model.substr(from, model.find('\n', from) - from);
}

class TrainGridSearch : public ::testing::Test {
 protected:
  program_result train(std::vector<std::string> options) {
    options.push_back(example("train.txt"));
    options.push_back(dir.file("model"));
    return run_program("Tovu-SVM-train", options);
  }
  temp_dir dir;
};

// On the example's ring the 3 x 3 x 3 grid has its best cell in its centre.
// -L 1's old K walk, which went on while the best average rose, ran to the
// grid's edge there and chose K 160 (with M 3, 5 and 10; 94.0 % on
// examples/test.txt against 95.0 % for K 40); scoring every K it chooses the
// middle K too.
TEST_F(TrainGridSearch, ChoosesTheBestCellAndTrainsTheWholeSetWithIt) {
  const program_result local =
      train({"-S", "1", "-L", "1", "-M", "3", "-C", "1:100:10000", "-G", "-0.5:-0.8:-0.95", "-N", "10:40:160"});
  ASSERT_EQ(local.status, 0) << local.err;
  EXPECT_EQ(header_value(read_file(dir.file("model")), "K"), "40");

  const program_result r =
      train({"-L", "3", "-v", "3", "-C", "1:100:10000", "-G", "-0.5:-0.8:-0.95", "-N", "10:40:160"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("*** L3 GRID SEARCH: 3-fold cross-validation of 27 cells\nC\tgamma\tK\tKP\taccuracy\n"),
            std::string::npos);
  const std::vector<std::string> table = table_lines(r.out);
  ASSERT_EQ(table.size(), 27u);
  EXPECT_EQ(table[0], "1\t-0.5\t10\t5\t" + reported_accuracy(run_program("Tovu-SVM-train",
            {"-S", "1", "-v", "3", "-c", "1", "-g", "-0.5", "-K", "10", example("train.txt")}).out));
  EXPECT_NE(r.out.find("*** BEST C 100.000000\n*** BEST G -0.800000\n*** BEST K 40 (KP 20)\n"
                       "*** END L3 GRID SEARCH\n"),
            std::string::npos)
      << r.out;

  const std::string model = read_file(dir.file("model"));
  EXPECT_EQ(header_value(model, "K"), "40");
  EXPECT_EQ(header_value(model, "KP"), "20");
  EXPECT_EQ(header_value(model, "gamma"), "-0.8");
  EXPECT_NE(r.out.find("train the 1 local SVM model [c 100.000000, g -0.800000 --> "), std::string::npos);
  // Training on the whole set with the chosen values writes the model a
  // plain training with them writes.
  const std::string chosen = model;
  ASSERT_EQ(train({"-c", "100", "-g", "-0.8", "-K", "40"}).status, 0);
  EXPECT_EQ(read_file(dir.file("model")), chosen);
}

TEST_F(TrainGridSearch, EveryCellScoresWhatItsOwnCrossValidationScores) {
  // The K = 40 problems are cut on the tree after those of K = 10, the -v
  // runs on a fresh tree: the same folds, the same machine.
  const program_result r = train({"-S", "1", "-L", "3", "-v", "4", "-C", "1:10", "-G", "-0.3:0.5",
                                  "-N", "10:40", "-P", "0.25", "-w1", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> table = table_lines(r.out);
  ASSERT_EQ(table.size(), 8u);
  struct cell_case {
    const char *C, *gamma;
    int K, KP;
  };
  const cell_case cells[] = {{"10", "-0.3", 40, 10}, {"1", "0.5", 40, 10}, {"10", "0.5", 10, 2}};
  for (const cell_case& c : cells) {
    const program_result cv = run_program(
        "Tovu-SVM-train", {"-S", "1", "-v", "4", "-c", c.C, "-g", c.gamma, "-K", std::to_string(c.K),
                           "-P", "0.25", "-w1", "2", example("train.txt")});
    ASSERT_EQ(cv.status, 0) << cv.err;
    EXPECT_EQ(cell_line(table, c.C, c.gamma, c.K),
              std::string(c.C) + "\t" + c.gamma + "\t" + std::to_string(c.K) + "\t" +
                  std::to_string(c.KP) + "\t" + reported_accuracy(cv.out));
  }
  // Silent: the table stays, the progress lines go.
  EXPECT_EQ(r.out.find("grid search fold"), std::string::npos);
  EXPECT_EQ(r.out.find("train the"), std::string::npos);
}

TEST(TrainGridSearchOptions, GridsLeftOutTakeTheSearchDefaults) {
  struct default_case {
    std::vector<std::string> args;
    std::vector<double> C, gamma;
    int nfold;
  };
  const std::vector<double> decades = {1, 10, 100, 1000, 10000};
  const std::vector<double> quantiles = {-0.1, -0.3, -0.5, -0.7, -0.9};
  const default_case cases[] = {
      {{"-L", "3"}, decades, quantiles, 5},
      {{"-L", "3", "-v", "3", "-C", "2", "-G", "0.5:1"}, {2}, {0.5, 1}, 3},
      // No gamma to search: the linear kernel has none, the polynomial one
      // shapes the tree's distance with it.
      {{"-L", "3", "-t", "0", "-G", "1:2"}, decades, {-0.5}, 5},
      {{"-L", "3", "-t", "1"}, decades, {1}, 5},
  };
  for (const default_case& c : cases) {
    std::vector<std::string> words = {"prog"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    words.insert(words.end(), {"in", "model"});
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    svm_settings s;
    lkm_param lkm;
    train_files files;
    ASSERT_TRUE(parse_train_options(static_cast<int>(argv.size()), argv.data(), &s, &lkm, &files).ok());
    EXPECT_EQ(std::vector<double>(lkm.c_grid, lkm.c_grid + lkm.c_grid_count), c.C);
    EXPECT_EQ(std::vector<double>(lkm.g_grid, lkm.g_grid + lkm.g_grid_count), c.gamma);
    EXPECT_EQ(lkm.k_grid_count, 0);  // filled in from the dataset
    EXPECT_EQ(lkm.nfold, c.nfold);
    EXPECT_EQ(files.model_name, "model");
    std::free(lkm.c_grid);
    std::free(lkm.g_grid);
  }
}

TEST_F(TrainGridSearch, DefaultKGridDoublesUpToAFoldsTrainingPart) {
  // 600 points, 5 folds: 480 in every training part.
  const program_result r = train({"-S", "1", "-L", "3", "-C", "10", "-G", "-0.5"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string Ks;
  for (const std::string& line : table_lines(r.out)) Ks += line.substr(0, line.rfind('\t')) + ";";
  EXPECT_EQ(Ks, "10\t-0.5\t50\t25;10\t-0.5\t100\t50;10\t-0.5\t200\t100;10\t-0.5\t400\t200;"
                "10\t-0.5\t480\t240;");
}

TEST_F(TrainGridSearch, RefusesWhatItCannotRun) {
  struct refused_case {
    std::vector<std::string> args;
    int status;
    const char* where;  // text expected in stdout (usage) or stderr
  };
  const refused_case cases[] = {
      {{"-L", "3", "-N", "20:0"}, 1, "-N"},
      {{"-L", "3", "-v", "1"}, 1, "n-fold cross validation: n must >= 2"},
  };
  for (const refused_case& c : cases) {
    const program_result r = train(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.where), std::string::npos) << r.err;
  }
  // The model file is required: the search ends in a training.
  const program_result missing =
      run_program("Tovu-SVM-train", {"-L", "3", "-v", "3", example("train.txt")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out.rfind("Usage: Tovu-SVM-train", 0), 0u);
}

}  // namespace
