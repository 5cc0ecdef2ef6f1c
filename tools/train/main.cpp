// Tovu-SVM-train: trains a local kernel machine on a dataset and writes its
// model file, or estimates its accuracy by n-fold cross-validation.
#include <cstdio>
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "covertree/cover_tree.h"
#include "data/alloc.h"
#include "data/output_file.h"
#include "data/perf_measures.h"
#include "data/print.h"
#include "data/processes.h"
#include "data/reader.h"
#include "data/threads.h"
#include "local/cross_validation.h"
#include "local/grid_search.h"
#include "local/local_machine.h"
#include "local/model_file.h"
#include "local/train_local.h"
#include "svm/trained_svm.h"
#include "tools/common/class_warnings.h"
#include "tools/train/options.h"

namespace {

// Blocks of 128 kB and more are taken from the system and given back to it
// when freed. glibc otherwise raises that bound to the largest block freed
// so far (up to 32 MB): once the file's text is given back, the node pool's
// blocks would lie in the heap, and the room they leave when the tree moves
// its nodes would stay with the process through the whole training.
// Fixing that bound also fixes the heap's trim threshold at its 128 kB
// default, so the small blocks every local SVM frees went back to the system
// after each training and faulted in again for the next (three times the
// page faults at 200,000 points): the heap keeps up to 32 MB of free room.
void give_large_blocks_back() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
#endif
}

void train_and_save(local_machine* machine, const train_files& files) {
  machine->keep_search_room = false;     // writing the model searches nothing
  machine->keep_dataset_arrays = false;  // nor reads the training set again
  train_local_models(machine);
  output_file out(files.model_name);
  if (!out.is_open()) {
    std::fprintf(stderr, "can't create model file %s\n", files.model_name.c_str());
    std::exit(1);
  }
  write_model(out.stream(), machine->model.get());
  if (!out.commit()) {
    std::fprintf(stderr, "can't write model file %s\n", files.model_name.c_str());
    std::exit(1);
  }
}

void cross_validate_and_report(local_machine* machine, const sample_set* train, int cv_measure) {
  double* predicted = cross_validate_local(machine);
  perf_measures(train->y, train->count).print_report(predicted, cv_measure);
  std::free(predicted);
}

// Every early return frees as much as the normal end, so that a memory check
// sees no loss on either road.
void free_run(sample_set* train, svm_settings* param, lkm_param* lkm) {
  free_settings_arrays(param);
  std::free(param);
  std::free(lkm->c_grid);
  std::free(lkm->g_grid);
  std::free(lkm->k_grid);
  std::free(lkm);
  free_dataset(train);
  std::free(train);
}

}  // namespace

int main(int argc, char** argv) {
  give_large_blocks_back();
  start_processes();  // an MPI job's rank, LKM_THREADS: before anything is written
  auto* train = static_cast<sample_set*>(malloc_or_exit(sizeof(sample_set), "train"));
  auto* param = static_cast<svm_settings*>(malloc_or_exit(sizeof(svm_settings), "param"));
  auto* lkm = static_cast<lkm_param*>(malloc_or_exit(sizeof(lkm_param), "lkm_param"));
  *train = sample_set{};

  train_files files;
  const parse_result parsed = parse_train_options(argc, argv, param, lkm, &files);
  if (!parsed.ok()) {
    free_run(train, param, lkm);
    return report_parse_failure(parsed, train_usage_text);
  }
  if (lkm->silent) print_hook = print_nothing;
  read_dataset(files.input_name.c_str(), train);
  const parse_result folds = check_fold_count(lkm->nfold, train->count);
  if (!folds.ok()) {
    free_run(train, param, lkm);
    return report_parse_failure(folds, train_usage_text);
  }
  warn_if_one_class(*train);

  if (lkm->selection_mode == grid_search_mode) select_by_grid_search(param, lkm, train);
  auto* machine = new local_machine(lkm, train);
  machine->keep_problems = false;  // the model file and the folds' predictions need only the models
  if (lkm->nfold < 2)
    train_and_save(machine, files);
  else
    cross_validate_and_report(machine, train, lkm->cv_measure);

  delete machine;
  free_run(train, param, lkm);
  return checked_exit_status(0);
}
