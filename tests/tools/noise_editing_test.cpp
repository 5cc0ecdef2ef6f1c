// The editing rules and the edited-dataset writers, in-process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "data/print.h"
#include "data/reader.h"
#include "data/svm_settings.h"
#include "local/lkm_param.h"
#include "tests/local/dense_points.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tools/noise/edited_writer.h"
#include "tools/noise/majority.h"
#include "tools/noise/noise_reducer.h"

namespace {

TEST(MajorityAgrees, StrictAndConservativeForms) {
  struct case_ {
    std::vector<double> neighbours;
    double label;
    bool strict, conservative;  // accepted?
  };
  const std::vector<case_> cases = {
      {{1, 1, -1}, -1, false, false},
      {{1, -1}, -1, false, true},  // a tie: only the conservative form accepts
      {{2, 3, 3}, 2, false, false},
      {{-1, -1, 1}, -1, true, true},
      {{5}, 5, true, true},
      {{1, 2, 3}, 2, false, true},  // three-way tie including the label
      {{1, 2, 3}, 7, false, false},  // the label is absent
      {{}, 1, true, false},          // no neighbours
      {{0.5, 0.5, 1}, 0.5, true, true},  // labels compare as doubles
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.neighbours) + " label " + std::to_string(c.label));
    const int n = static_cast<int>(c.neighbours.size());
    EXPECT_EQ(majority_agrees(c.neighbours.data(), n, c.label, false), c.strict);
    EXPECT_EQ(majority_agrees(c.neighbours.data(), n, c.label, true), c.conservative);
  }
}

TEST(MajorityAgrees, ManyDistinctLabels) {
  // More distinct labels than one block of the count table holds.
  std::vector<double> labels;
  for (int i = 0; i < 45; ++i) labels.push_back(i);
  labels.push_back(44);
  EXPECT_TRUE(majority_agrees(labels.data(), static_cast<int>(labels.size()), 44, false));
  EXPECT_FALSE(majority_agrees(labels.data(), static_cast<int>(labels.size()), 3, true));
}

// Samples on a line with the linear kernel: the neighbours of the sample at
// 0 come nearest first in the order of their positions.
class KnnEditing : public testing::Test {
 protected:
  svm_settings settings;
  lkm_param lkm;

  void SetUp() override {
    settings.kernel_type = LINEAR;
    lkm.param = &settings;
    lkm.relaxation = 3;
    lkm.silent = true;
    print_hook = print_nothing;
  }
  void TearDown() override { print_hook = print_to_stdout; }

  // Samples at `positions` (0, 1, 2, ... when empty).
  std::vector<char> flags(const std::vector<double>& labels, std::vector<double> positions, int K,
                          bool conservative, int method) {
    for (std::size_t i = positions.size(); i < labels.size(); ++i)
      positions.push_back(static_cast<double>(i));
    dense_points points(on_a_line(positions), labels);
    lkm.K = K;
    lkm.conservative = conservative;
    noise_reducer nr(&lkm, points.set(), "unused");
    if (method == EDIT_KNN_SVM) return knn_svm_flags(&nr);
    return knn_majority_flags(&nr, method == EDIT_KNN_MAJORITY_SHRINKING);
  }
};

TEST_F(KnnEditing, ShrinkingPrefixesRemoveWhatTheWholeNeighbourhoodKeeps) {
  struct case_ {
    std::vector<double> labels;  // sample 0 first, then its neighbours nearest first
    bool conservative;
    bool kept_by_majority, kept_by_shrinking;  // fate of sample 0
  };
  const std::vector<case_> cases = {
      // prefixes 4 and 3 accept, the tie at 2 rejects
      {{1, 1, -1, 1, 1}, false, true, false},
      // prefixes 5 to 2 accept (the tie at 2 includes 1), the nearest rejects
      {{1, -1, 1, 1, 1, 1}, true, true, false},
      // agreeing with every prefix
      {{1, 1, 1, -1, 1}, false, true, true},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.labels));
    const int K = static_cast<int>(c.labels.size()) - 1;
    EXPECT_EQ(flags(c.labels, {}, K, c.conservative, EDIT_KNN_MAJORITY)[0],
              c.kept_by_majority ? 0 : 1);
    EXPECT_EQ(flags(c.labels, {}, K, c.conservative, EDIT_KNN_MAJORITY_SHRINKING)[0],
              c.kept_by_shrinking ? 0 : 1);
  }
}

TEST_F(KnnEditing, SampleAmongOtherLabelsIsFlagged) {
  // Two groups far apart, gaps growing so that no two distances tie; the
  // last sample of the first group carries the other group's label.
  const double at[] = {0, 0.1, 0.25, 0.45, 0.7, 1.5};
  std::vector<std::vector<double>> rows;
  std::vector<double> labels;
  for (int i = 0; i < 6; ++i) {
    rows.push_back({at[i], 0.0});
    labels.push_back(i == 5 ? 1 : -1);
    rows.push_back({10 + at[i], 5.0});
    labels.push_back(1);
  }
  std::vector<char> expected(12, 0);
  expected[10] = 1;
  for (int method : {EDIT_KNN_SVM, EDIT_KNN_MAJORITY, EDIT_KNN_MAJORITY_SHRINKING}) {
    SCOPED_TRACE(method);
    dense_points points(rows, labels);
    lkm.K = 5;
    // Conservative: the strict prefix test would also reject the samples
    // whose two nearest neighbours are one of each label.
    lkm.conservative = true;
    noise_reducer nr(&lkm, points.set(), "unused");
    const std::vector<char> got =
        method == EDIT_KNN_SVM ? knn_svm_flags(&nr)
                               : knn_majority_flags(&nr, method == EDIT_KNN_MAJORITY_SHRINKING);
    EXPECT_EQ(got, expected);
  }
}

TEST_F(KnnEditing, KAboveTheSetUsesEveryOtherSample) {
  // With K 10 each sample's neighbourhood is the three others.
  const std::vector<char> last_removed = {0, 0, 0, 1};
  EXPECT_EQ(flags({1, 1, 1, -1}, {0, 1, 2, 10}, 10, false, EDIT_KNN_MAJORITY), last_removed);
  EXPECT_EQ(flags({1, 1, 1, -1}, {0, 1, 2, 10}, 10, false, EDIT_KNN_SVM), last_removed);
  // Fewer distinct positions than K + 1 nodes although K is below the count:
  // two nodes, and each neighbourhood still holds the three others.
  for (int method : {EDIT_KNN_SVM, EDIT_KNN_MAJORITY, EDIT_KNN_MAJORITY_SHRINKING})
    EXPECT_EQ(flags({1, 1, 1, -1}, {0, 0, 0, 10}, 3, false, method), last_removed) << method;
}

// ---- Writers.

class EditedWriters : public testing::Test {
 protected:
  temp_dir dir;
  sample_set set;
  std::string edited = dir.file("edited.txt");

  void read(const std::string& dataset) {
    write_file(dir.file("in.txt"), dataset);
    read_dataset(dir.file("in.txt").c_str(), &set);
  }
  void TearDown() override { free_dataset(&set); }
};

TEST_F(EditedWriters, ExactLines) {
  std::string input = "-1 4:0.25 9:1\n1\n0.5 2:0.123456789 3:-2e-07\n";
  for (int i = 3; i < 13; ++i) input += "1 1:" + std::to_string(i) + "\n";
  read(input);
  std::vector<char> removed(13, 1);
  removed[0] = removed[1] = removed[2] = removed[12] = 0;

  testing::internal::CaptureStdout();
  ASSERT_TRUE(write_edited(edited, &set, removed.data()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), edited + "\n");
  EXPECT_EQ(read_file(edited),
            "-1.000000\t4:0.25\t9:1\t#0\t\n"
            "1.000000\t#-1\t\n"
            "0.500000\t2:0.123457\t3:-2e-07\t#-2\t\n"
            "1.000000\t1:12\t#-12\t\n");

  testing::internal::CaptureStdout();
  ASSERT_TRUE(write_edited_with_ids(edited, &set, removed.data()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), edited + "\n");
  EXPECT_EQ(read_file(edited),
            "-1.000000\t4:0.25\t9:1\t\n"
            "1.000000\t\n"
            "0.500000\t2:0.123457\t3:-2e-07\t\n"
            "1.000000\t1:12\t\n");
  EXPECT_EQ(read_file(edited + ".id"), "0\n0\n0\n1\n1\n1\n1\n1\n1\n1\n1\n1\n0\n");
}

TEST_F(EditedWriters, AllRemovedGivesEmptyFiles) {
  read("1 1:1\n-1 1:2\n");
  const char removed[] = {1, 1};
  testing::internal::CaptureStdout();
  ASSERT_TRUE(write_edited(edited, &set, removed));
  EXPECT_EQ(read_file(edited), "");
  write_file(edited, "old content");  // the writer truncates
  ASSERT_TRUE(write_edited_with_ids(edited, &set, removed));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_file(edited), "");
  EXPECT_EQ(read_file(edited + ".id"), "1\n1\n");
}

TEST_F(EditedWriters, FilesThatCannotBeCreatedAreNamed) {
  read("1 1:1\n");
  const char removed[] = {0};
  const std::string missing = dir.file("no/such/dir/edited.txt");
  // A directory named like the side file keeps it from being created.
  const std::string blocked = dir.file("blocked.txt");
  ASSERT_EQ(std::system(("mkdir " + blocked + ".id").c_str()), 0);
  struct case_ {
    std::string name;
    bool with_ids;
    std::string named;  // the file the message names
  };
  const std::vector<case_> cases = {
      {missing, false, missing}, {missing, true, missing}, {blocked, true, blocked + ".id"}};
  for (const case_& c : cases) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = c.with_ids ? write_edited_with_ids(c.name, &set, removed)
                               : write_edited(c.name, &set, removed);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.name + "\n");
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find(c.named + "\n"), std::string::npos) << err;
  }
}

}  // namespace
