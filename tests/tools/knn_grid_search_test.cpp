// Cross-validation of KelmoSVM (-v) and the cross-validated grids of Kelmo
// (-N) and KelmoSVM (-N, -C, -G): reports, tables, choices and the testing
// run with the best cell.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/tools/report_values.h"
#include "tests/support/temp_dir.h"

namespace {

// Checks cross-validation and grid search mainly by comparing runs with each other instead of with
// stored accuracies. A table row must repeat the accuracy of a separate -v run with the same
// parameters and fold count, and the output after the table must equal a plain run with the
// winning values. The winners themselves are written into the tests, so they depend on the
// contents of the ring files, and changing those files may change them.
const std::string fixtures = std::string(LKM_SOURCE_DIR) + "/tests/tools/golden/";
// Built from fixtures, which must stay defined above: globals in one source file are initialized
// in order.
const std::string train = fixtures + "ring_train.txt";
const std::string test = fixtures + "ring_test.txt";

// The search resumes one character after each match, so overlapping matches count too.
int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The text after the table's end line: what the testing run printed.
std::string after_table(const std::string& out, const std::string& end_line) {
  const size_t at = out.find(end_line);
  // A missing end line gives an empty string, so callers first assert that the line is there to
  // get a clearer failure.
  return at == std::string::npos ? "" : out.substr(at + end_line.size());
}

TEST(KelmoSVMCrossValidation, ReportsFoldByFoldLikeKelmo) {
  // No file named "ignored" is created; with -v the testing path must not be needed.
  const program_result r = run_program("KelmoSVM", {"-S", "1", "-K", "15", "-v", "3", train, "ignored"});
  ASSERT_EQ(r.status, 0) << r.err;
  // This does not also count the closing banners, where "END " stands between the equals signs and
  // "Fold".
  EXPECT_EQ(occurrences(r.out, "====== Fold "), 3);
  EXPECT_EQ(occurrences(r.out, "====== END Fold "), 3);
  // One report for each of the three folds and one over the whole set.
  EXPECT_EQ(occurrences(r.out, "RESULT"), 4);
  EXPECT_EQ(r.out.find("Testing the"), std::string::npos);
  // The folds are Kelmo's: the same stratified split of the same file.
  const program_result kelmo = run_program("Kelmo", {"-S", "1", "-K", "15", "-v", "3", train});
  // Keeps only the fold banners. The accuracies in the result blocks may differ between the two
  // programs, but the banners must agree line for line.
  auto banners = [](const std::string& out) {
    std::string lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("======", 0) == 0) lines += line + "\n";
    return lines;
  };
  EXPECT_EQ(banners(r.out), banners(kelmo.out));
  const program_result refused = run_program("KelmoSVM", {"-v", "400", train});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("number of samples (300)"), std::string::npos) << refused.err;
}

TEST(KelmoSVMGridSearch, EveryCellScoresItsOwnCrossValidationAndTheBestPredicts) {
  temp_dir dir;
  // Three K values, two of C and two of gamma make the 12 cells announced in the heading.
  const program_result r =
      run_program("KelmoSVM", {"-S", "1", "-N", "5:20:60", "-C", "1:100", "-G", "-0.5:1", "-v", "3", train,
                               test, dir.file("grid.out")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("*** KNN-SVM GRID SEARCH: 3-fold cross-validation of 12 cells\nC\tgamma\tK\taccuracy\n"
                       "1\t-0.5\t5\t"),
            std::string::npos)
      << r.out;
  struct cell_case {
    const char *C, *gamma, *K;
  };
  // Two cells stand in for the twelve, since each needs a cross-validation run of its own. One has
  // a negative gamma, the other a positive one.
  for (const cell_case& c : {cell_case{"100", "-0.5", "20"}, cell_case{"1", "1", "60"}}) {
    const program_result cv =
        run_program("KelmoSVM", {"-S", "1", "-c", c.C, "-g", c.gamma, "-K", c.K, "-v", "3", train});
    // Accuracy is compared as printed text, so the cell and the separate run must agree in every
    // digit; both use 3 folds.
    const std::string line = std::string(c.C) + "\t" + c.gamma + "\t" + c.K + "\t" + reported_accuracy(cv.out) + "\n";
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  }
  const std::string end = "*** BEST C 100.000000\n*** BEST G 1.000000\n*** BEST K 60\n*** END KNN-SVM GRID SEARCH\n\n";
  ASSERT_NE(r.out.find(end), std::string::npos) << r.out;
  // The testing run is the run with the best values.
  const program_result plain =
      run_program("KelmoSVM", {"-S", "1", "-c", "100", "-g", "1", "-K", "60", train, test, dir.file("plain.out")});
  // Everything printed after the table must match, so extra output from the search would fail here
  // too.
  EXPECT_EQ(after_table(r.out, end), plain.out);
  EXPECT_EQ(read_file(dir.file("grid.out")), read_file(dir.file("plain.out")));

  // Without a testing file the search stops after its table; without -v it
  // takes 5 folds, and a grid left out is the one current value.
  const program_result alone = run_program("KelmoSVM", {"-S", "1", "-c", "7", "-N", "5:9", train});
  ASSERT_EQ(alone.status, 0) << alone.err;
  EXPECT_NE(alone.out.find("5-fold cross-validation of 2 cells\nC\tgamma\tK\taccuracy\n7\t-0.5\t5\t"),
            std::string::npos)
      << alone.out;
  // The search must print neither a testing report nor the reports of its folds.
  EXPECT_EQ(alone.out.find("RESULT"), std::string::npos);
}

TEST(KelmoGridSearch, EveryKScoresItsOwnCrossValidationAndTheBestPredicts) {
  temp_dir dir;
  const program_result r =
      run_program("Kelmo", {"-S", "1", "-N", "1:3:5:9", "-v", "4", train, test, dir.file("grid.out")});
  ASSERT_EQ(r.status, 0) << r.err;
  // The expected table is built as one string, so the rows must follow each other in the order
  // given to -N, with nothing between them.
  std::string table = "*** KNN GRID SEARCH: 4-fold cross-validation of 4 cells\nK\taccuracy\n";
  for (const char* K : {"1", "3", "5", "9"})
    table += std::string(K) + "\t" +
             reported_accuracy(run_program("Kelmo", {"-S", "1", "-K", K, "-v", "4", train}).out) + "\n";
  EXPECT_NE(r.out.find(table), std::string::npos) << r.out;
  const std::string end = "*** BEST K 5\n*** END KNN GRID SEARCH\n\n";
  ASSERT_NE(r.out.find(end), std::string::npos) << r.out;
  const program_result plain = run_program("Kelmo", {"-S", "1", "-K", "5", train, test, dir.file("plain.out")});
  EXPECT_EQ(after_table(r.out, end), plain.out);
  EXPECT_EQ(read_file(dir.file("grid.out")), read_file(dir.file("plain.out")));

  // Equal scores go to the smaller K: K 1 twice.
  const program_result tie = run_program("Kelmo", {"-S", "1", "-N", "1:1", train});
  EXPECT_NE(tie.out.find("*** BEST K 1\n"), std::string::npos);
  // One unusable entry refuses the whole grid, even though 3 alone would be valid.
  const program_result refused = run_program("Kelmo", {"-N", "3:0", train});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("-N"), std::string::npos) << refused.err;
}

}  // namespace
