#pragma once
// Every program in each of its modes on small fixtures, for the tests that
// compare runs which must not differ (thread counts, MPI processes). The
// fixtures give every thread work: 300 training points make a few dozen
// local SVMs, test points and per-sample SVMs, and the selection runs score
// more rows than there are threads.
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string fixtures = std::string(LKM_SOURCE_DIR) + "/tests/tools/golden/";

struct compared_run {
  const char* name;
  // A training run whose model file "m.model" the run reads (made with the
  // same thread count); empty when none is needed.
  std::vector<std::string> model_from;
  const char* program;
  std::vector<std::string> args;
  std::vector<std::string> outputs;  // files the run writes
};

const std::vector<compared_run> compared_runs = {
    {"train", {}, "Tovu-SVM-train", {"-K", "30", "ring_train.txt", "m.model"}, {"m.model"}},
    {"train_cv", {}, "Tovu-SVM-train", {"-v", "3", "-K", "30", "ring_train.txt"}, {}},
    {"train_prob", {}, "Tovu-SVM-train", {"-b", "1", "-K", "30", "ring_train.txt", "m.model"}, {"m.model"}},
    {"train_prob_cv", {}, "Tovu-SVM-train", {"-b", "1", "-v", "3", "-K", "30", "ring_train.txt"}, {}},
    {"train_select",
     {},
     "Tovu-SVM-train",
     {"-L", "1", "-M", "5", "-C", "0.1:10", "-G", "-0.3:2", "-N", "30:60", "ring_train.txt", "m.model"},
     {"m.model"}},
    {"train_select_prob",
     {},
     "Tovu-SVM-train",
     {"-b", "1", "-L", "1", "-M", "3", "-C", "1:10", "-G", "-0.5", "-N", "40", "ring_train.txt", "m.model"},
     {"m.model"}},
    {"train_per_problem",
     {},
     "Tovu-SVM-train",
     {"-L", "2", "-M", "2", "-C", "0.5:5", "-G", "-0.3:1", "-K", "30", "grid_train.txt", "m.model"},
     {"m.model"}},
    {"train_grid_search",
     {},
     "Tovu-SVM-train",
     {"-L", "3", "-v", "3", "-C", "1:100", "-G", "-0.5:0.5", "-N", "20:60", "ring_train.txt", "m.model"},
     {"m.model"}},
    // One cell alone trains its local models in parallel.
    {"train_grid_search_one_cell",
     {},
     "Tovu-SVM-train",
     {"-L", "3", "-v", "2", "-C", "10", "-G", "-0.5", "-N", "30", "ring_train.txt", "m.model"},
     {"m.model"}},
    {"predict_t0", {"-K", "30", "ring_train.txt", "m.model"}, "Tovu-SVM-predict",
     {"-T", "0", "ring_test.txt", "m.model", "p.out"}, {"p.out"}},
    {"predict_t1", {"-K", "30", "grid_train.txt", "m.model"}, "Tovu-SVM-predict",
     {"-T", "1", "grid_test.txt", "m.model", "p.out"}, {"p.out"}},
    {"predict_t2", {"-K", "30", "ring_train.txt", "m.model"}, "Tovu-SVM-predict",
     {"-T", "2", "-K", "3", "ring_test.txt", "m.model", "p.out"}, {"p.out"}},
    {"predict_prob", {"-b", "1", "-K", "30", "ring_train.txt", "m.model"}, "Tovu-SVM-predict",
     {"-b", "1", "ring_test.txt", "m.model", "p.out"}, {"p.out"}},
    {"kelmo", {}, "Kelmo", {"-K", "3", "grid_train.txt", "grid_test.txt", "k.out"}, {"k.out"}},
    {"kelmo_cv", {}, "Kelmo", {"-K", "5", "-v", "4", "ring_train.txt"}, {}},
    {"kelmosvm", {}, "KelmoSVM", {"-K", "20", "ring_train.txt", "ring_test.txt", "k.out"}, {"k.out"}},
    {"kelmosvm_grid", {}, "KelmoSVM", {"-K", "20", "grid_train.txt", "grid_test.txt", "k.out"}, {"k.out"}},
    {"kelmosvm_cv", {}, "KelmoSVM", {"-K", "15", "-v", "3", "ring_train.txt"}, {}},
    {"kelmosvm_grid_search",
     {},
     "KelmoSVM",
     {"-N", "5:20", "-C", "1:100", "-G", "-0.5:1", "-v", "3", "ring_train.txt", "ring_test.txt", "k.out"},
     {"k.out"}},
    {"kelmo_grid_search", {}, "Kelmo", {"-N", "1:3:7", "ring_train.txt", "ring_test.txt", "k.out"}, {"k.out"}},
    {"ostrel_0", {}, "Ostrel", {"-T", "0", "-K", "15", "ring_train.txt", "e.txt"}, {"e.txt", "e.txt.id"}},
    {"ostrel_1", {}, "Ostrel", {"-T", "1", "-K", "30", "ring_train.txt", "e.txt"}, {"e.txt"}},
    {"ostrel_2", {}, "Ostrel", {"-T", "2", "-K", "7", "grid_train.txt", "e.txt"}, {"e.txt"}},
    {"ostrel_3", {}, "Ostrel", {"-T", "3", "-K", "7", "ring_train.txt", "e.txt"}, {"e.txt"}},
    {"knnsvm_nr",
     {},
     "KelmoSVM-nr",
     {"-K", "15", "-L", "1", "-M", "4", "-C", "1:10", "-G", "-0.5:2", "ring_train.txt", "e.txt"},
     {"e.txt", "e.txt.id"}},
};

void PrintTo(const compared_run& run, std::ostream* os) { *os << run.name; }

// The fixtures every run reads, copied into `dir`.
inline void copy_fixtures(const temp_dir& dir) {
  for (const char* data : {"ring_train.txt", "ring_test.txt", "grid_train.txt", "grid_test.txt"})
    write_file(dir.file(data), read_file(fixtures + data));
}

// Everything a run shows, in one text.
std::string observed(const program_result& r, const temp_dir& dir, const compared_run& run) {
  std::string text = "status " + std::to_string(r.status) + "\n== stdout\n" + r.out +
                     "\n== stderr\n" + r.err;
  for (const std::string& f : run.outputs) text += "\n== file " + f + "\n" + read_file(dir.file(f));
  return text;
}

}  // namespace
