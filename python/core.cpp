// lkm._core: the engine's training and prediction for Python.
//
// Arrays are converted straight into the engine's sparse vectors; models
// travel as the text of the model file, so that a model trained here is the
// one the programs write and read. The local SVM and the editing methods
// take their settings as the programs' options, read by the programs' own
// parsers, so that defaults, checks and messages are theirs. A failure deep
// in the engine comes back through failure_hook as an engine_error, a
// Python ValueError with the engine's message; input the engine would only
// trip over later is checked here first.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "covertree/cover_tree.h"
#include "covertree/label_vote.h"
#include "covertree/queries.h"
#include "covertree/tree_search.h"
#include "data/interrupt.h"
#include "data/print.h"
#include "data/random.h"
#include "data/read_failure.h"
#include "data/sample_set.h"
#include "data/svm_settings.h"
#include "data/folds.h"
#include "data/perf_measures.h"
#include "local/gamma.h"
#include "local/grid_search.h"
#include "local/lkm_param.h"
#include "local/local_machine.h"
#include "local/machine_model.h"
#include "local/local_predict.h"
#include "local/model_file.h"
#include "local/train_local.h"
#include "svm/trained_svm.h"
#include "tools/common/option_reader.h"
#include "tools/knn/k_search.h"
#include "tools/knn/knn_classifier.h"
#include "tools/knn/options.h"
#include "tools/knnsvm/cross_validation.h"
#include "tools/knnsvm/options.h"
#include "tools/noise/noise_reducer.h"
#include "tools/noise/options.h"
#include "tools/train/options.h"

namespace py = pybind11;

namespace {

using dense_array = py::array_t<double, py::array::c_style | py::array::forcecast>;
using index_array = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;
using column_array = py::array_t<int32_t, py::array::c_style | py::array::forcecast>;

[[noreturn]] void invalid(const std::string& message) { throw std::invalid_argument(message); }

std::string without_trailing_newlines(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A run the engine could not go on with, with the message the program
// prints. Raised in Python as lkm.EngineError, a ValueError.
class engine_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The failure_hook of the module: the engine's state at a failure is not
// known to be whole, so callers leave what the failed run built unfreed.
void throw_engine_error(const read_failure& failure) {
  throw engine_error(without_trailing_newlines(failure.message));
}

// The Python callable that receives the text of a verbose run (set_output),
// or null: the text then goes to the process's standard output as the
// programs write it.
PyObject* output_sink = nullptr;

// The text a verbose run writes to standard output, passed on to
// output_sink: while alive, descriptor 1 points at an unlinked temporary
// file, and drain() hands what the engine wrote since the last call to the
// sink. Every writer of the run (printf, the ordered loops' output, from any
// thread) lands in the file in the order it wrote, so the sink sees the
// bytes a program run prints; a file, not a pipe, so that no writer ever
// blocks on a caller that has not drained yet.
class text_relay {
 public:
  text_relay() {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/lkm-output-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    file_ = mkstemp(buf.data());
    if (file_ < 0) throw std::runtime_error("cannot create a temporary file in " + pattern);
    unlink(buf.data());
    std::fflush(stdout);
    saved_stdout_ = dup(1);
    dup2(file_, 1);
    last_ = std::chrono::steady_clock::now();
  }
  ~text_relay() {
    std::fflush(stdout);
    dup2(saved_stdout_, 1);
    close(saved_stdout_);
    // The rest of the text, also after a failure or an interrupt; an error
    // of the sink itself cannot be raised while another one unwinds.
    try {
      drain();
    } catch (...) {
    }
    close(file_);
  }
  text_relay(const text_relay&) = delete;
  text_relay& operator=(const text_relay&) = delete;

  // Passes the new text on, at most every tenth of a second.
  void drain_when_due() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    drain();
  }
  void drain() {
    std::fflush(stdout);
    std::string text;
    char chunk[65536];
    for (ssize_t got; (got = pread(file_, chunk, sizeof chunk, read_)) > 0; read_ += got) text.append(chunk, got);
    if (text.empty() || !output_sink) return;
    py::handle sink(output_sink);
    sink(py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(text.data(), text.size(), "replace")));
  }

 private:
  int file_ = -1;
  int saved_stdout_ = -1;
  off_t read_ = 0;
  std::chrono::steady_clock::time_point last_;
};

// The relay of the running call, for the interrupt hook.
text_relay* current_relay = nullptr;

// Between tasks and inside the engine's long loops: a pending Ctrl-C (or
// any signal whose Python handler raises) stops the run with the handler's
// exception, KeyboardInterrupt; meanwhile the run's text reaches the sink.
void check_python_signals() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  if (current_relay) current_relay->drain_when_due();
}

// Signal checks for the length of a call (run_scope holds one too).
class signal_checks {
 public:
  signal_checks() { install_interrupt_hook(check_python_signals); }
  ~signal_checks() { install_interrupt_hook(nullptr); }
  signal_checks(const signal_checks&) = delete;
  signal_checks& operator=(const signal_checks&) = delete;
};

// One call runs as one program run: engine output on or off for its
// length, and the process-wide generator at its start state, so that a fit
// draws the numbers the program draws whatever ran before it. Some engine
// output (the model selection tables) is printed whatever the silent flag
// says, as the programs print it, so a quiet run also points standard
// output at /dev/null. A verbose run with a sink relays its text there. The
// engine's output is flushed before Python writes again. Signals are
// checked for the whole call.
class run_scope {
 public:
  explicit run_scope(bool verbose) : saved_(print_hook) {
    std::fflush(stdout);
    print_hook = verbose ? print_to_stdout : print_nothing;
    if (!verbose) {
      const int null_fd = open("/dev/null", O_WRONLY);
      if (null_fd >= 0) {
        saved_stdout_ = dup(1);
        if (saved_stdout_ >= 0) dup2(null_fd, 1);
        close(null_fd);
      }
    } else if (output_sink && !current_relay) {
      relay_.reset(new text_relay);
      current_relay = relay_.get();
    }
    random_seed(1);
  }
  ~run_scope() {
    std::fflush(stdout);
    if (saved_stdout_ >= 0) {
      dup2(saved_stdout_, 1);
      close(saved_stdout_);
    }
    if (relay_) current_relay = nullptr;
    relay_.reset();
    print_hook = saved_;
  }
  run_scope(const run_scope&) = delete;
  run_scope& operator=(const run_scope&) = delete;

 private:
  print_function saved_;
  int saved_stdout_ = -1;
  std::unique_ptr<text_relay> relay_;
  signal_checks checks_;
};

// Sets the callable that receives the text of verbose runs (None: the
// process's standard output).
void set_output(py::object sink) {
  Py_XDECREF(output_sink);
  output_sink = sink.is_none() ? nullptr : sink.release().ptr();
}

// The settings records of one program run, filled by a program's option
// parser and freed as the programs free them.
struct program_settings {
  svm_settings settings{};
  lkm_param lkm{};

  program_settings() = default;
  ~program_settings() {
    free_settings_arrays(&settings);
    std::free(lkm.c_grid);
    std::free(lkm.g_grid);
    std::free(lkm.k_grid);
  }
  program_settings(const program_settings&) = delete;
  program_settings& operator=(const program_settings&) = delete;
};

// A program's command line: its name, the options, then file arguments
// that the parser wants to see and the caller never opens.
class command_line {
 public:
  command_line(const char* program, const std::vector<std::string>& options, int files)
      : args_{program} {
    args_.insert(args_.end(), options.begin(), options.end());
    for (int i = 0; i < files; ++i) args_.push_back("file" + std::to_string(i));
    for (const std::string& a : args_) argv_.push_back(a.c_str());
  }
  int argc() const { return static_cast<int>(argv_.size()); }
  const char* const* argv() const { return argv_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<const char*> argv_;
};

// A command line the parser refused, as the error the program reports.
void check_parsed(const parse_result& r) {
  if (r.ok()) return;
  if (r.outcome == parse_outcome::unknown_option) invalid(std::string("unknown option -") + r.letter);
  const std::string note = without_trailing_newlines(r.error_note.empty() ? r.output_note : r.error_note);
  invalid(note.empty() ? "the options do not form a command line of the program" : note);
}

// A file name for the model text, removed when the object goes.
class temp_file {
 public:
  temp_file() {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/lkm-model-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    const int fd = mkstemp(buf.data());
    if (fd < 0) throw std::runtime_error("cannot create a temporary file in " + pattern);
    close(fd);
    name_ = buf.data();
  }
  ~temp_file() { unlink(name_.c_str()); }
  temp_file(const temp_file&) = delete;
  temp_file& operator=(const temp_file&) = delete;
  const char* name() const { return name_.c_str(); }

  std::string read() const {
    std::ifstream in(name_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void write(const std::string& text) const {
    std::ofstream out(name_, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) throw std::runtime_error(std::string("cannot write the temporary file ") + name_);
  }

 private:
  std::string name_;
};

// Labelled samples in the engine's layout: sample i ends with the sentinel
// -i, as the dataset reader leaves it. All vectors share one block, which
// this object owns; the sample_set points into it.
class samples {
 public:
  sample_set set;

  samples() = default;
  samples(const samples&) = delete;
  samples& operator=(const samples&) = delete;

  int count() const { return set.count; }

  // Zeros are not stored: a dataset file lists only the features present.
  static samples* from_dense(const dense_array& X, const dense_array& y) {
    if (X.ndim() != 2) invalid("X must be a 2-d array");
    const py::ssize_t n = X.shape(0), d = X.shape(1);
    if (d >= INT32_MAX) invalid("too many features for 32-bit feature indices");
    auto r = X.unchecked<2>();
    int64_t nonzeros = 0;
    for (py::ssize_t i = 0; i < n; ++i)
      for (py::ssize_t j = 0; j < d; ++j) nonzeros += r(i, j) != 0;
    auto* s = new samples;
    s->allocate(n, nonzeros, y);
    for (py::ssize_t i = 0; i < n; ++i) {
      sparse_feature* v = s->x_[i];
      for (py::ssize_t j = 0; j < d; ++j)
        if (r(i, j) != 0) *v++ = sparse_feature{static_cast<int32_t>(j + 1), r(i, j)};
      s->finish(i, v);
    }
    return s;
  }

  // CSR rows with column indices in strictly ascending order.
  static samples* from_csr(const index_array& indptr, const column_array& indices,
                           const dense_array& data, int64_t n_features, const dense_array& y) {
    const py::ssize_t n = indptr.size() - 1;
    if (n < 0) invalid("indptr must not be empty");
    if (n_features >= INT32_MAX) invalid("too many features for 32-bit feature indices");
    auto p = indptr.unchecked<1>();
    auto c = indices.unchecked<1>();
    auto v = data.unchecked<1>();
    if (p(0) != 0 || p(n) > indices.size() || p(n) > data.size())
      invalid("indptr does not fit indices and data");
    int64_t nonzeros = 0;
    for (py::ssize_t i = 0; i < n; ++i) {
      if (p(i + 1) < p(i)) invalid("indptr must not decrease");
      for (int64_t k = p(i); k < p(i + 1); ++k) {
        if (c(k) < 0 || c(k) >= n_features) invalid("a column index lies outside the matrix");
        if (k > p(i) && c(k) <= c(k - 1))
          invalid("column indices of a row must be sorted and without duplicates");
        nonzeros += v(k) != 0;
      }
    }
    auto* s = new samples;
    s->allocate(n, nonzeros, y);
    for (py::ssize_t i = 0; i < n; ++i) {
      sparse_feature* out = s->x_[i];
      for (int64_t k = p(i); k < p(i + 1); ++k)
        if (v(k) != 0) *out++ = sparse_feature{c(k) + 1, v(k)};
      s->finish(i, out);
    }
    return s;
  }

 private:
  std::vector<sparse_feature> store_;
  std::vector<sparse_feature*> x_;
  std::vector<double> y_;

  void allocate(py::ssize_t n, int64_t nonzeros, const dense_array& y) {
    if (n >= INT32_MAX) invalid("too many samples for 32-bit sample ids");
    if (y.ndim() != 1 || y.shape(0) != n) invalid("y must hold one label per sample");
    store_.resize(static_cast<size_t>(nonzeros + n));
    x_.resize(n);
    y_.assign(y.data(), y.data() + n);
    // Rows are laid out one after the other, each followed by its sentinel:
    // row i + 1 starts where finish(i) leaves off.
    if (n > 0) x_[0] = store_.data();
    set.count = static_cast<int32_t>(n);
    set.x = x_.data();
    set.y = y_.data();
  }
  // Closes row i at `end` with its sentinel; the next row starts after it.
  void finish(py::ssize_t i, sparse_feature* end) {
    double norm2 = 0;
    for (const sparse_feature* f = x_[i]; f != end; ++f) norm2 += f->value * f->value;
    if (!std::isfinite(norm2))
      invalid("sample " + std::to_string(i) +
              ": its squared norm is not a finite number (values too large or not finite)");
    *end = sparse_feature{static_cast<int32_t>(-i), 0};
    if (i + 1 < static_cast<py::ssize_t>(x_.size())) x_[i + 1] = end + 1;
  }
};

void check_samples(const samples& s, const char* what) {
  if (s.count() < 1) invalid(std::string(what) + " holds no samples");
}

// ---------------------------------------------------------------------------
// The local SVM: training writes the model file text.

// Trains as Tovu-SVM-train with `options` and returns the model file text
// and the settings the run ended with (model selection chooses C, gamma,
// K and KP).
// A grid search's table as scikit-learn's searches give theirs: one array
// per column, a row per cell in table order, and the chosen row.
py::dict search_table(const grid_search_result& result) {
  const size_t n = result.cells.size();
  py::array_t<double> C(n), gamma(n), score(n);
  py::array_t<int> K(n), KP(n);
  for (size_t i = 0; i < n; ++i) {
    C.mutable_data()[i] = result.cells[i].C;
    gamma.mutable_data()[i] = result.cells[i].gamma;
    K.mutable_data()[i] = result.cells[i].K;
    KP.mutable_data()[i] = result.cells[i].KP;
    score.mutable_data()[i] = result.scores[i];
  }
  py::dict table;
  table["param_C"] = C;
  table["param_gamma"] = gamma;
  table["param_K"] = K;
  table["param_KP"] = KP;
  table["mean_test_score"] = score;
  table["best_index"] = result.best;
  return table;
}

py::tuple train_local_svm(samples& train, const std::vector<std::string>& options, bool verbose) {
  check_samples(train, "the training set");
  program_settings run;
  train_files files;
  const command_line line("Tovu-SVM-train", options, 2);
  check_parsed(parse_train_options(line.argc(), line.argv(), &run.settings, &run.lkm, &files));
  const bool grid = run.lkm.selection_mode == grid_search_mode;
  if (run.lkm.nfold >= 2 && !grid) invalid("cross-validation (-v) does not train a model");
  run.lkm.silent = !verbose;

  temp_file file;
  py::dict table;
  {
    run_scope scope(verbose);
    if (grid) table = search_table(select_by_grid_search(&run.settings, &run.lkm, &train.set));
    // Left unfreed when the engine fails part way (throw_engine_error).
    auto* machine = new local_machine(&run.lkm, &train.set);
    train_local_models(machine);
    const bool written = write_model_file(machine->model.get(), file.name());
    delete machine;
    if (!written) throw std::runtime_error(std::string("cannot write the model file ") + file.name());
  }
  py::dict chosen;
  chosen["C"] = run.settings.C;
  chosen["gamma"] = run.settings.gamma;
  chosen["K"] = run.lkm.K;
  chosen["KP"] = run.lkm.KP;
  if (grid) chosen["grid"] = table;
  return py::make_tuple(py::bytes(file.read()), chosen);
}

// KelmoSVM's grid search (-N, -C, -G with -v n) on the training set: the
// table, without a testing run.
py::dict knn_svm_grid_search(samples& train, const std::vector<std::string>& options, bool verbose) {
  check_samples(train, "the training set");
  program_settings run;
  run.lkm.param = &run.settings;
  knnsvm_files files;
  const command_line line("KelmoSVM", options, 1);
  check_parsed(parse_knnsvm_options(line.argc(), line.argv(), run.settings, run.lkm, files));
  if (!knnsvm_grid_search(run.lkm)) invalid("a grid search needs a grid (-N, -C or -G)");
  const parse_result folds = check_fold_count(run.lkm.nfold, train.count());
  if (!folds.ok()) invalid(folds.error_note);
  grid_search_result result;
  {
    run_scope scope(verbose);
    result.cells = cells_of_grids(run.lkm);
    for (grid_cell& c : result.cells) c.KP = 1;
    const fold_split split = stratified_folds(train.set, run.lkm.nfold);
    const std::vector<std::vector<double>> predicted =
        knnsvm_cross_validation(&train.set, run.settings, run.lkm, result.cells, split);
    perf_measures measures(train.set.y, train.count());
    for (const std::vector<double>& p : predicted)
      result.scores.push_back(measures.evaluate_predictions(p.data(), ACCURACY, false));
    result.best = choose_grid_cell(result.cells, result.scores);
  }
  return search_table(result);
}

// Kelmo's K search (-N with -v n) on the training set: the table.
py::dict knn_grid_search(samples& train, const std::vector<std::string>& options, bool verbose) {
  check_samples(train, "the training set");
  program_settings run;
  kelmo_files files;
  const command_line line("Kelmo", options, 1);
  check_parsed(parse_kelmo_command_line(line.argc(), line.argv(), &run.settings, &run.lkm, &files));
  if (run.lkm.k_grid_count == 0) invalid("a grid search needs a K grid (-N)");
  const parse_result folds = check_fold_count(run.lkm.nfold, train.count());
  if (!folds.ok()) invalid(folds.error_note);
  grid_search_result result;
  {
    run_scope scope(verbose);
    const fold_split split = stratified_folds(train.set, run.lkm.nfold);
    result.scores = k_grid_scores(run.lkm, &train.set, split);
    for (int k = 0; k < run.lkm.k_grid_count; ++k)
      result.cells.push_back({0, 0, run.lkm.k_grid[k], 1});
    result.best = best_k_index(run.lkm, result.scores);
  }
  return search_table(result);
}

// Every prediction call starts with forget_cached_distances: the vectors of
// the previous call are gone and new ones may stand at their addresses.

// A model file loaded for prediction, as the prediction program loads it.
class local_model {
 public:
  // Model file text held in memory (a fitted or unpickled estimator).
  static local_model* from_text(const std::string& text, int strategy) {
    temp_file file;
    file.write(text);
    std::FILE* f = std::fopen(file.name(), "r");
    if (!f) throw std::runtime_error(std::string("cannot read the temporary file ") + file.name());
    return new local_model(f, "model", strategy);
  }
  // A model file of the trainer; the messages name it as the predictor does.
  static local_model* from_file(const std::string& path, int strategy) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) invalid("can't open model file " + path);
    return new local_model(f, path, strategy);
  }
  ~local_model() { release(); }
  local_model(const local_model&) = delete;
  local_model& operator=(const local_model&) = delete;

  // Labels of the stored training points, in file order.
  py::array_t<double> point_labels() const {
    const sample_set* table = model_->stored_points;
    return py::array_t<double>(table->count, table->y);
  }
  int n_local_models() const { return model_->n_local_probs; }
  // The largest feature index of the stored points: the width of the data.
  int max_feature_index() const {
    const sample_set* table = model_->stored_points;
    int most = 0;
    for (int i = 0; i < table->count; ++i)
      for (const sparse_feature* f = table->x[i]; f->index > 0; ++f)
        if (f->index > most) most = f->index;
    return most;
  }
  int strategy() const { return strategy_; }

  // Labels as the prediction program writes them; strategy 2 lets the local
  // models of the first k candidate centres vote.
  py::array_t<double> predict(samples& test, int k, bool verbose) {
    run_scope run(verbose);
    forget_cached_distances(*search_);
    py::array_t<double> out(test.count());
    double* res = out.mutable_data();
    if (strategy_ == 2) {
      if (k < 1) invalid("k of the centre vote must be >= 1");
      std::vector<double> labels(k);
      for (int i = 0; i < test.count(); ++i) {
        check_interrupt();
        res[i] = center_vote_label(model_, *search_, test.set.x[i], k, labels.data());
      }
    } else {
      for (int i = 0; i < test.count(); ++i) {
        check_interrupt();
        sparse_feature* x = test.set.x[i];
        res[i] = predict_label(model_for_point(model_, *search_, x), x);
      }
    }
    return out;
  }

  // Probabilities of `classes` (engine labels) from each point's local
  // model; classes its model never saw get 0, a model of one class gives
  // that class 1.
  py::array_t<double> predict_proba(samples& test, const std::vector<int>& classes) {
    forget_cached_distances(*search_);
    const int nc = static_cast<int>(classes.size());
    py::array_t<double> out({static_cast<py::ssize_t>(test.count()), static_cast<py::ssize_t>(nc)});
    double* res = out.mutable_data();
    std::vector<double> probs;
    const signal_checks checks;
    for (int i = 0; i < test.count(); ++i) {
      check_interrupt();
      sparse_feature* x = test.set.x[i];
      const trained_svm* m = model_for_point(model_, *search_, x);
      double* row = res + static_cast<size_t>(i) * nc;
      std::fill(row, row + nc, 0.0);
      probs.assign(m->nr_class, 0.0);
      if (m->nr_class == 1) {
        probs[0] = 1;
      } else {
        if (!m->probA || !m->probB) invalid("the model was trained without probability estimates");
        predict_with_probabilities(m, x, probs.data());
      }
      for (int c = 0; c < m->nr_class; ++c)
        for (int t = 0; t < nc; ++t)
          if (classes[t] == m->label[c]) row[t] = probs[c];
    }
    return out;
  }

  // Two classes: the local model's decision value, positive towards
  // `positive`; a model of one class answers +1 or -1, its margin.
  py::array_t<double> decision_function(samples& test, int positive) {
    forget_cached_distances(*search_);
    py::array_t<double> out(test.count());
    double* res = out.mutable_data();
    const signal_checks checks;
    for (int i = 0; i < test.count(); ++i) {
      check_interrupt();
      sparse_feature* x = test.set.x[i];
      const trained_svm* m = model_for_point(model_, *search_, x);
      res[i] = signed_decision(m, x, positive);
    }
    return out;
  }

  static double signed_decision(const trained_svm* m, const sparse_feature* x, int positive) {
    if (m->nr_class == 1) return m->label[0] == positive ? 1 : -1;
    if (m->nr_class != 2) invalid("decision values need a model of two classes");
    double d = 0;
    decision_values(m, x, &d);
    return m->label[0] == positive ? d : -d;
  }

 private:
  machine_model* model_ = nullptr;
  std::unique_ptr<tree_search> search_;  // the predictions' state over model_'s tree; null until loaded
  int strategy_;

  // Reads the file open on `f` (closed here) with the model reader's core; a
  // file it rejects raises the reader's message.
  local_model(std::FILE* f, const std::string& name, int strategy) : strategy_(strategy) {
    model_ = new machine_model(new cover_tree(nullptr, -1, true), strategy);
    read_failure failure;
    const bool read = read_model_stream(model_, f, name.c_str(), &failure);
    std::fclose(f);
    std::string problem = read ? point_without_model() : without_trailing_newlines(failure.message);
    if (!problem.empty()) {
      release();
      invalid(problem);
    }
    search_ = std::make_unique<tree_search>(*model_->tree);
  }

  // Every stored point must lead to a model, or a query ending there would
  // have nothing to answer with.
  std::string point_without_model() const {
    const sample_set* prob = model_->points();
    const int points = model_->stored_points ? model_->stored_points->count : prob->count;
    for (int i = 0; i < points; ++i)
      if (prob->lpm_ind[i] < 0 || prob->lpm_ind[i] >= model_->n_local_probs ||
          !model_->local_models[prob->lpm_ind[i]])
        return "model file: point " + std::to_string(i) + " has no local model";
    return "";
  }

  // As after a load, also after a failed one.
  void release() {
    search_.reset();
    svm_settings* settings = model_->tree->param;  // allocated by the model reader
    delete model_;
    std::free(settings);
    model_ = nullptr;
  }
};

// ---------------------------------------------------------------------------
// Kelmo's kNN classifier and KelmoSVM's per-point SVM, both over a tree
// built once on the training set.

class knn_model {
 public:
  // Builds the tree as Kelmo does with `options` in test mode.
  knn_model(samples* train, const std::vector<std::string>& options, bool verbose) : train_(train) {
    check_samples(*train, "the training set");
    kelmo_files files;
    const command_line line("Kelmo", options, 3);
    check_parsed(parse_kelmo_command_line(line.argc(), line.argv(), &run_.settings, &run_.lkm, &files));
    if (run_.lkm.nfold >= 2) invalid("cross-validation (-v) does not build a classifier");
    run_.lkm.silent = !verbose;
    run_scope run(verbose);
    clf_ = new knn_classifier(&run_.lkm, &train_->set);
    clf_->build();
  }
  ~knn_model() { delete clf_; }
  knn_model(const knn_model&) = delete;
  knn_model& operator=(const knn_model&) = delete;

  py::array_t<double> predict(samples& test) {
    forget_cached_distances(*clf_->search);
    py::array_t<double> out(test.count());
    double* res = out.mutable_data();
    const signal_checks checks;
    for (int i = 0; i < test.count(); ++i) {
      check_interrupt();
      res[i] = clf_->test_value(test.set.x[i]);
    }
    return out;
  }

  // How many of the labels that decide each point (the nearest node's
  // points for k = 1, the k labels otherwise) equal each of `classes`.
  py::array_t<double> label_counts(samples& test, const std::vector<double>& classes) {
    const int nc = static_cast<int>(classes.size());
    py::array_t<double> out({static_cast<py::ssize_t>(test.count()), static_cast<py::ssize_t>(nc)});
    double* res = out.mutable_data();
    forget_cached_distances(*clf_->search);
    const double* y = clf_->ct->tree->prob->y;
    const signal_checks checks;
    for (int i = 0; i < test.count(); ++i) {
      check_interrupt();
      double* row = res + static_cast<size_t>(i) * nc;
      std::fill(row, row + nc, 0.0);
      auto count = [&](double label) {
        for (int t = 0; t < nc; ++t)
          if (classes[t] == label) row[t] += 1;
      };
      sparse_feature* x = test.set.x[i];
      if (run_.lkm.K == 1) {
        prepare_query(*clf_->ct, *clf_->search, x);
        const ct_node* node = nearest_node(*clf_->ct, *clf_->search, x);
        for (int j = 0; j < node->point_count; ++j) count(y[node->ind()[j]]);
      } else {
        const int n = clf_->k_labels(x);
        for (int j = 0; j < n; ++j) count(clf_->labels[j]);
      }
    }
    return out;
  }

 private:
  samples* train_;  // kept alive by the Python object (keep_alive); not owned
  program_settings run_;
  knn_classifier* clf_ = nullptr;
};

class knn_svm_model {
 public:
  // Builds the tree as KelmoSVM does with `options`.
  knn_svm_model(samples* train, const std::vector<std::string>& options, bool verbose)
      : train_(train), verbose_(verbose) {
    check_samples(*train, "the training set");
    run_.lkm.param = &run_.settings;
    knnsvm_files files;
    const command_line line("KelmoSVM", options, 3);
    check_parsed(parse_knnsvm_options(line.argc(), line.argv(), run_.settings, run_.lkm, files));
    K_ = run_.lkm.K;
    initial_gamma_ = run_.settings.gamma;
    run_scope run(verbose);
    ct_ = new cover_tree(&run_.settings, run_.lkm.relaxation, !verbose);
    add_points(ct_, &train_->set);
    search_ = std::make_unique<tree_search>(*ct_);
  }
  ~knn_svm_model() {
    search_.reset();
    delete ct_;
  }
  knn_svm_model(const knn_svm_model&) = delete;
  knn_svm_model& operator=(const knn_svm_model&) = delete;

  py::array_t<double> predict(samples& test) { return for_each_point(test, false, 0); }
  py::array_t<double> decision_function(samples& test, int positive) {
    return for_each_point(test, true, positive);
  }

 private:
  // One SVM per testing point on its neighbourhood, as KelmoSVM trains it.
  py::array_t<double> for_each_point(samples& test, bool decision, int positive) {
    run_scope run(verbose_);
    forget_cached_distances(*search_);
    model_selector selector(0);
    py::array_t<double> out(test.count());
    double* res = out.mutable_data();
    for (int i = 0; i < test.count(); ++i) {
      check_interrupt();
      if (verbose_) std::printf("Testing the %d-th point:\t", i);
      sparse_feature* x = test.set.x[i];
      sample_set* neighbourhood = nearest_points(*ct_, *search_, x, K_, 1);
      if (initial_gamma_ <= 0 && run_.settings.kernel_type == RBF) {
        const double q = -initial_gamma_;
        run_.settings.gamma = estimate_gamma(&selector, neighbourhood, q);
        if (verbose_) std::printf("est gamma [%g --> %g]\t", q, run_.settings.gamma);
      }
      trained_svm* model = train_svm(neighbourhood, &run_.settings);
      res[i] = decision ? local_model::signed_decision(model, x, positive) : predict_label(model, x);
      free_trained_svm(model);
      std::free(neighbourhood->x);
      std::free(neighbourhood->y);
      std::free(neighbourhood);
      if (verbose_) std::printf("\n");
    }
    return out;
  }

  samples* train_;  // kept alive by the Python object (keep_alive); not owned
  bool verbose_;
  int K_ = 1;
  double initial_gamma_ = -0.5;
  program_settings run_;
  cover_tree* ct_ = nullptr;
  std::unique_ptr<tree_search> search_;  // the predictions' state over ct_
};

// ---------------------------------------------------------------------------
// The editing methods of Ostrel: which samples a run removes.

// The flags Ostrel computes with `options`, one per sample in input order
// (1: removed). The method is -T; the program runs nothing for a method
// outside 0..3, which here is an error.
py::array_t<int8_t> editing_flags(samples& train, const std::vector<std::string>& options, bool verbose) {
  check_samples(train, "the dataset");
  program_settings run;
  noise_files files;
  const command_line line("Ostrel", options, 2);
  check_parsed(parse_ostrel_options(line.argc(), line.argv(), &run.settings, &run.lkm, &files));
  const int method = run.lkm.score_all_inner;
  if (method < EDIT_KNN_SVM || method > EDIT_KNN_MAJORITY_SHRINKING)
    invalid("the editing method -T must be 0, 1, 2 or 3");
  run.lkm.silent = !verbose;

  std::vector<char> flags;
  {
    run_scope scope(verbose);
    // Left unfreed when the engine fails part way (throw_engine_error).
    auto* reducer = new noise_reducer(&run.lkm, &train.set, "");
    if (method == EDIT_KNN_SVM)
      flags = knn_svm_flags(reducer);
    else if (method == EDIT_LOCAL_MACHINE)
      flags = local_machine_flags(reducer);
    else
      flags = knn_majority_flags(reducer, method == EDIT_KNN_MAJORITY_SHRINKING);
    delete reducer;
  }
  py::array_t<int8_t> out(static_cast<py::ssize_t>(flags.size()));
  std::copy(flags.begin(), flags.end(), out.mutable_data());
  return out;
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "Engine of the local kernel machines: conversion, training, prediction.";
  m.attr("__version__") = LKM_VERSION;

  py::class_<samples>(m, "Samples")
      .def_static("from_dense", &samples::from_dense, py::arg("X"), py::arg("y"),
                  py::return_value_policy::take_ownership)
      .def_static("from_csr", &samples::from_csr, py::arg("indptr"), py::arg("indices"), py::arg("data"),
                  py::arg("n_features"), py::arg("y"), py::return_value_policy::take_ownership)
      .def_property_readonly("count", &samples::count);

  failure_hook = throw_engine_error;
  py::register_exception<engine_error>(m, "EngineError", PyExc_ValueError);
  // The threads other than the caller's stop with run_interrupted once the
  // caller's check has raised; the loop may rethrow theirs first.
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const run_interrupted&) {
      PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
  });
  m.def("set_output", &set_output, py::arg("sink"),
        "Sets the callable that receives the text of verbose runs (None: standard output).");

  m.def("train_local_svm", &train_local_svm, py::arg("samples"), py::arg("options"), py::arg("verbose"),
        "Trains as Tovu-SVM-train with these options; returns the model file text and the\n"
        "settings the run ended with (C, gamma, K, KP).");
  m.def("knn_grid_search", &knn_grid_search, py::arg("samples"), py::arg("options"), py::arg("verbose"),
        "Cross-validates Kelmo's K grid (-N, -v) on the samples; returns the table (param_K,\n"
        "mean_test_score arrays and best_index).");
  m.def("knn_svm_grid_search", &knn_svm_grid_search, py::arg("samples"), py::arg("options"),
        py::arg("verbose"),
        "Cross-validates KelmoSVM's grid (-N, -C, -G, -v) on the samples; returns the table\n"
        "(param_C, param_gamma, param_K, mean_test_score arrays and best_index).");
  m.def("editing_flags", &editing_flags, py::arg("samples"), py::arg("options"), py::arg("verbose"),
        "Runs Ostrel's editing with these options; one flag per sample, 1 where it is removed.");


  py::class_<local_model>(m, "LocalModel")
      .def(py::init(&local_model::from_text), py::arg("text"), py::arg("strategy"))
      .def_static("from_file", &local_model::from_file, py::arg("path"), py::arg("strategy"))
      .def("point_labels", &local_model::point_labels)
      .def_property_readonly("n_local_models", &local_model::n_local_models)
      .def_property_readonly("strategy", &local_model::strategy)
      .def_property_readonly("max_feature_index", &local_model::max_feature_index)
      .def("predict", &local_model::predict, py::arg("samples"), py::arg("k"), py::arg("verbose"))
      .def("predict_proba", &local_model::predict_proba, py::arg("samples"), py::arg("classes"))
      .def("decision_function", &local_model::decision_function, py::arg("samples"), py::arg("positive"));

  py::class_<knn_model>(m, "KnnModel")
      .def(py::init<samples*, const std::vector<std::string>&, bool>(), py::arg("samples").none(false),
           py::arg("options"), py::arg("verbose"), py::keep_alive<1, 2>(),
           "Builds the tree as Kelmo does with these options.")
      .def("predict", &knn_model::predict, py::arg("samples"))
      .def("label_counts", &knn_model::label_counts, py::arg("samples"), py::arg("classes"));

  py::class_<knn_svm_model>(m, "KnnSvmModel")
      .def(py::init<samples*, const std::vector<std::string>&, bool>(), py::arg("samples").none(false),
           py::arg("options"), py::arg("verbose"), py::keep_alive<1, 2>(),
           "Builds the tree as KelmoSVM does with these options.")
      .def("predict", &knn_svm_model::predict, py::arg("samples"))
      .def("decision_function", &knn_svm_model::decision_function, py::arg("samples"), py::arg("positive"));
}
