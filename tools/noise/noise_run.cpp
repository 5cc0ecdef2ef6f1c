/*
 * Takes one noise-reduction run from the command line to the exit status. The parser passed in
 * fills the records, the reader fills the dataset, and a reducer built on both edits it and writes
 * the result. The print hook can only be set after parsing, because the options decide whether the
 * run is silent.
 */
#include "tools/noise/noise_run.h"

#include <cstdlib>
#include <new>

#include "data/alloc.h"
#include "data/print.h"
#include "data/processes.h"
#include "data/reader.h"
#include "data/threads.h"
#include "tools/common/class_warnings.h"
#include "tools/noise/noise_reducer.h"
#include "tools/noise/settings_release.h"

int run_noise_tool(int argc, char** argv, noise_option_parser parse, const char* usage_text) {
  start_processes();  // an MPI job's rank, LKM_THREADS: before anything is written
  auto* train = new (malloc_or_exit(sizeof(sample_set), "train")) sample_set;
  auto* param = new (malloc_or_exit(sizeof(svm_settings), "param")) svm_settings;
  auto* lkm = new (malloc_or_exit(sizeof(lkm_param), "lkm_param")) lkm_param;

  noise_files files;
  const parse_result parsed = parse(argc, argv, param, lkm, &files);
  if (!parsed.ok()) {
    const int status = report_parse_failure(parsed, usage_text);
    release_settings(param, lkm);  // with the grids and weights parsed so far
    // read_dataset has not run yet, so only the record itself is freed here.
    std::free(train);
    return status;
  }
  if (lkm->silent) print_hook = print_nothing;

  read_dataset(files.input.c_str(), train);
  warn_if_one_class(*train);
  bool written = true;
  {
    // The inner block destroys the reducer before the records and the dataset it points to are
    // freed.
    noise_reducer reducer(lkm, train, files.edited);
    written = reduce_noise(&reducer);
  }

  release_settings(param, lkm);
  free_dataset(train);
  std::free(train);
  return checked_exit_status(written ? 0 : 1);
}
