// What model selection costs and what it buys.
//
// selection_bench [n [M [wide]]]
//   -L 1 selection in-process on n generated points (default 20000) with a
//   3 x 3 x 3 grid (C 1:10:100, gamma -0.1:-0.5:-1, K 250:500:1000) and M
//   neighbourhoods (default 10): tree, draw and selection times, small SVMs
//   trained and the time per small SVM. `wide` takes the 4 x 4 x 3 grid of
//   the accuracy runs instead, on the same data as they train on.
// selection_bench accuracy [n [setups]]
//   Tovu-SVM-train on the local-training benchmark data of n points
//   (default 50000; the data local_scale_bench trains on) with its defaults,
//   with -L 1 and -L 2 on the grid C 1:10:100:1000, gamma
//   -0.1:-0.3:-0.5:-1, K 250:500:1000, M 10, and as one global SVM; test
//   accuracy on the same 5000 test points, training and prediction times,
//   and the values selection chose. `setups` picks some of them, separated
//   by commas (defaults,L1,L2,global), so that long runs can go side by side.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_problem.h"
#include "covertree/cover_tree.h"
#include "covertree/tree_search.h"
#include "data/print.h"
#include "data/reader.h"
#include "local/local_machine.h"
#include "local/machine_model.h"
#include "local/model_selection.h"
#include "local/train_local.h"
#include "svm/engine_counters.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Small SVMs trained by the scoring calls: one per fold and C value.
long small_svms = 0;
long cells = 0;
void counting_scorer(model_selector* selector, const sample_set* nb, const svm_settings& settings,
                     grid_view<double> c_grid, double* row, int inner, int size, int scored) {
  score_settings(selector, nb, settings, c_grid, row, inner, size, scored);
  cells += c_grid.count;
  small_svms += static_cast<long>(c_grid.count) * selector->folds;
}

std::string work_dir() {
  char work_template[] = "/tmp/selection_bench_XXXXXX";
  const char* made = mkdtemp(work_template);
  if (!made) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return made;
}

void remove_dir(const std::string& dir) {
  const std::string cleanup = "rm -rf " + dir;
  if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
}

int speed(int n, int M, bool wide) {
  const std::string work = work_dir();
  const std::string data = work + "/train.txt";
  bench::write_problem(data, n, 1000 + n);

  sample_set train;
  read_dataset(data.c_str(), &train);
  svm_settings settings;
  lkm_param lkm;
  lkm.param = &settings;
  lkm.silent = true;
  lkm.selection_mode = 1;
  lkm.selection_models = M;
  std::vector<double> c_grid = {1, 10, 100};
  std::vector<double> g_grid = {-0.1, -0.5, -1};
  if (wide) {
    c_grid = {1, 10, 100, 1000};
    g_grid = {-0.1, -0.3, -0.5, -1};
  }
  std::vector<int> k_grid = {250, 500, 1000};
  lkm.k_grid = k_grid.data();
  lkm.k_grid_count = static_cast<int>(k_grid.size());
  print_hook = print_nothing;

  local_machine lm(&lkm, &train);
  auto start = clock_type::now();
  lm.model = std::make_unique<machine_model>(new cover_tree(&settings, lkm.relaxation, true));
  lm.prob = add_points(lm.model->tree.get(), &train);
  const double tree_s = seconds_since(start);

  const selection_grids grids = selection_grids_of(lkm, lm.prob->count);
  start = clock_type::now();
  tree_search search(*lm.model->tree, tree_search::seed::from_build);
  // As a training run draws them: enough for the K judged on the most.
  const std::vector<int> per_k = neighbourhoods_per_k(M, grids.kp, lkm.score_all_inner);
  const int drawn = *std::max_element(per_k.begin(), per_k.end());
  const neighbourhood_list nbs = draw_selection_neighbourhoods(lm.model->tree.get(), search, lm.model->seed, drawn,
                                                               grids.k.back(), grids.kp[0], lkm.balance_threshold);
  const double draw_s = seconds_since(start);

  const uint64_t kernels_before = svm_counters.kernel_evaluations;
  start = clock_type::now();
  select_local_model(lm.selector.get(), nbs, &lkm, c_grid, g_grid, grids.k, grids.kp, counting_scorer);
  const double select_s = seconds_since(start);

  std::printf("model selection -L 1: %d points, %d features, grid C %zu x gamma %zu x K %zu, M %d\n", n,
              bench::features, c_grid.size(), g_grid.size(), k_grid.size(), M);
  std::printf("tree build            %10.3f s\n", tree_s);
  std::printf("neighbourhood draws   %10.3f s\n", draw_s);
  std::printf("selection             %10.3f s\n", select_s);
  long planned = 0;
  for (int count : per_k) planned += static_cast<long>(count) * c_grid.size() * g_grid.size();
  std::printf("cells scored          %10ld (every K, a smaller K on more of the %d drawn: %ld)\n", cells,
              drawn, planned);
  std::printf("small SVMs trained    %10ld\n", small_svms);
  std::printf("time per small SVM    %10.3f ms\n", small_svms ? 1000 * select_s / small_svms : 0.0);
  std::printf("kernel evaluations    %10.3g\n",
              static_cast<double>(svm_counters.kernel_evaluations - kernels_before));
  std::printf("chosen                C %g, gamma %g, K %d (KP %d)\n", settings.C, settings.gamma, lkm.K,
              lkm.KP);
  lkm.k_grid = nullptr;
  free_dataset(&train);
  remove_dir(work);
  return 0;
}

// The "*** BEST" lines of a training run's output, joined.
std::string chosen_values(const std::string& out_file, bool per_problem) {
  std::ifstream in(out_file);
  std::string line, local, summary;
  int problems = 0;
  bool in_local = false;
  for (; std::getline(in, line);) {
    if (line.find("LOCAL MODEL SELECTION") != std::string::npos) in_local = !in_local;
    if (line.rfind("*** BEST ", 0) == 0) {
      if (in_local) local += line.substr(9) + "; ";
      else if (line.rfind("*** BEST C", 0) == 0) ++problems;
    }
  }
  summary = local;
  if (per_problem) summary += std::to_string(problems) + " per-problem selections";
  return summary;
}

bool wanted(const std::string& picked, std::string name) {
  if (picked.empty()) return true;
  if (name.rfind("-L ", 0) == 0) name = "L" + name.substr(3);
  const std::string list = "," + picked + ",";
  return list.find("," + name + ",") != std::string::npos;
}

int accuracy_table(int n, const std::string& picked) {
  const std::string work = work_dir();
  const std::string test_file = work + "/test.txt";
  const std::vector<double> test_labels = bench::write_problem(test_file, bench::test_size, 7);
  const std::string data = work + "/train.txt";
  bench::write_problem(data, n, 1000 + n);
  const std::string bin = bench::bin_dir();

  const std::vector<std::string> grid = {"-C", "1:10:100:1000", "-G", "-0.1:-0.3:-0.5:-1",
                                         "-N", "250:500:1000",  "-M", "10"};
  struct setup {
    const char* name;
    std::vector<std::string> options;
  };
  std::vector<setup> setups = {{"defaults", {}}, {"-L 1", {"-L", "1"}}, {"-L 2", {"-L", "2"}},
                               {"global", {"-K", std::to_string(n), "-P", "1"}}};
  for (setup& s : setups)
    if (s.options.size() == 2 && s.options[0] == "-L") s.options.insert(s.options.end(), grid.begin(), grid.end());

  std::printf("test accuracy on %d test points, trained on %d points (%d features, %.0f%% label noise)\n",
              bench::test_size, n, bench::features, bench::label_noise * 100);
  std::printf("%-9s %10s %10s %12s  %s\n", "model", "train s", "peak MB", "test acc %", "chosen");
  std::fflush(stdout);
  for (const setup& s : setups) {
    if (!wanted(picked, s.name)) continue;
    const std::string model = work + "/model";
    const std::string out = work + "/train.out";
    std::vector<std::string> args = s.options;
    args.push_back(data);
    args.push_back(model);
    const bench::run_stats t = bench::run(bin + "Tovu-SVM-train", args, out);
    if (t.status != 0) {
      std::fprintf(stderr, "%s: training failed with status %d\n", s.name, t.status);
      continue;
    }
    const std::string predicted = work + "/predicted";
    bench::run(bin + "Tovu-SVM-predict", {"-S", "1", test_file, model, predicted});
    std::printf("%-9s %10.1f %10.1f %12.2f  %s\n", s.name, t.seconds, t.peak_kb / 1024.0,
                bench::accuracy(predicted, test_labels),
                chosen_values(out, s.name == std::string("-L 2")).c_str());
    std::fflush(stdout);
  }
  remove_dir(work);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "accuracy")
    return accuracy_table(argc > 2 ? std::atoi(argv[2]) : 50000, argc > 3 ? argv[3] : "");
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int M = argc > 2 ? std::atoi(argv[2]) : 10;
  if (n < 1 || M < 1) {
    std::fprintf(stderr, "usage: selection_bench [n [M [wide]]] | selection_bench accuracy [n [setups]]\n");
    return 1;
  }
  return speed(n, M, argc > 3 && std::string(argv[3]) == "wide");
}
