// Option-parser target: the first byte picks a program, the rest is its
// command line, one argument per '\0'-separated piece. A command line that is
// accepted must leave the run everything its program needs; one that is not
// must say why.
#include <cstdlib>
#include <string>
#include <vector>

#include "covertree/cover_tree.h"
#include "fuzz/targets.h"
#include "svm/trained_svm.h"
#include "tools/knn/options.h"
#include "tools/knnsvm/options.h"
#include "tools/noise/options.h"
#include "tools/predict/options.h"
#include "tools/train/options.h"

namespace {

// Longer command lines add nothing the parsers have not met by then.
constexpr int max_arguments = 40;

// argv[0], then one argument per piece ended by '\0' (or by the end of the
// input, unless that piece is empty).
std::vector<std::string> split_arguments(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args{"", ""};
  for (std::size_t i = 0; i < size && args.size() <= max_arguments; ++i) {
    if (data[i] == 0) args.emplace_back();
    else args.back().push_back(static_cast<char>(data[i]));
  }
  if (args.back().empty()) args.pop_back();
  return args;
}

// The records a parser fills, with what it allocates into them.
struct run_records {
  svm_settings settings;
  lkm_param lkm;
  run_records() { lkm.param = &settings; }
  ~run_records() {
    free_settings_arrays(&settings);
    std::free(lkm.c_grid);
    std::free(lkm.g_grid);
    std::free(lkm.k_grid);
  }
};

std::string check_failure(const parse_result& r) {
  if (r.outcome == parse_outcome::bad_value && r.error_note.empty()) return "bad value without a message";
  return "";
}

// The values every program that builds a tree refuses (bad_value) instead of
// running with.
std::string check_tree_values(const run_records& r) {
  if (r.lkm.K < 1) return "accepted K below 1";
  if (r.lkm.relaxation < 0 || r.lkm.relaxation > max_relaxation) return "accepted a relaxation no tree can take";
  if (r.settings.kernel_type < LINEAR || r.settings.kernel_type > RBF) return "accepted a kernel without a tree distance";
  return "";
}

std::string fuzz_train(int argc, const char* const* argv) {
  run_records r;
  train_files files;
  const parse_result parsed = parse_train_options(argc, argv, &r.settings, &r.lkm, &files);
  if (!parsed.ok()) return check_failure(parsed);
  if (parsed.next_argument >= argc) return "accepted without a dataset";
  if (r.lkm.nfold < 2 && parsed.next_argument + 1 >= argc) return "accepted without a model file";
  return check_tree_values(r);
}

std::string fuzz_predict(int argc, const char* const* argv) {
  predict_options o;
  const parse_result parsed = parse_predict_options(argc, argv, &o);
  if (!parsed.ok()) return check_failure(parsed);
  if (parsed.next_argument + 2 >= argc) return "accepted without its three files";
  if (o.strategy == KNN_CENTERS && o.k < 1) return "accepted a vote of fewer than one centre";
  return "";
}

std::string fuzz_kelmo(int argc, const char* const* argv) {
  run_records r;
  kelmo_files files;
  const parse_result parsed = parse_kelmo_command_line(argc, argv, &r.settings, &r.lkm, &files);
  if (!parsed.ok()) return check_failure(parsed);
  const int files_needed = r.lkm.nfold >= 2 ? 1 : 3;
  if (parsed.next_argument + files_needed > argc) return "accepted without its files";
  return check_tree_values(r);
}

std::string fuzz_knnsvm(int argc, const char* const* argv) {
  run_records r;
  knnsvm_files files;
  const parse_result parsed = parse_knnsvm_options(argc, argv, r.settings, r.lkm, files);
  if (!parsed.ok()) return check_failure(parsed);
  // Cross-validation and grid searches (which set the folds) may run on the
  // training file alone.
  const int files_needed = r.lkm.nfold >= 2 ? 1 : 3;
  if (parsed.next_argument + files_needed > argc) return "accepted without its files";
  return check_tree_values(r);
}

// Ostrel and KelmoSVM-nr: the tree values, and Ostrel's K' never above K.
std::string fuzz_noise(int argc, const char* const* argv, bool ostrel) {
  run_records r;
  noise_files files;
  const parse_result parsed = ostrel ? parse_ostrel_options(argc, argv, &r.settings, &r.lkm, &files)
                                     : parse_knnsvm_nr_options(argc, argv, &r.settings, &r.lkm, &files);
  if (!parsed.ok()) return check_failure(parsed);
  if (parsed.next_argument + 2 > argc) return "accepted without its two files";
  if (ostrel && r.lkm.KP > r.lkm.K) return "accepted an assignment size above K";
  return check_tree_values(r);
}
std::string fuzz_ostrel(int argc, const char* const* argv) { return fuzz_noise(argc, argv, true); }
std::string fuzz_knnsvm_nr(int argc, const char* const* argv) { return fuzz_noise(argc, argv, false); }

struct program_parser {
  const char* name;
  std::string (*parse)(int argc, const char* const* argv);
};

const program_parser parsers[] = {
    {"Tovu-SVM-train", fuzz_train},
    {"Tovu-SVM-predict", fuzz_predict},
    {"Kelmo", fuzz_kelmo},
    {"KelmoSVM", fuzz_knnsvm},
    {"Ostrel", fuzz_ostrel},
    {"KelmoSVM-nr", fuzz_knnsvm_nr},
};

}  // namespace

std::string fuzz_options(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return "";
  const program_parser& program = parsers[data[0] % (sizeof parsers / sizeof parsers[0])];
  std::vector<std::string> args = split_arguments(data + 1, size - 1);
  args[0] = program.name;
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const std::string problem = program.parse(static_cast<int>(args.size()), argv.data());
  return problem.empty() ? "" : std::string(program.name) + ": " + problem;
}
