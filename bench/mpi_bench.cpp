// MPI processes against threads on the same cores: Tovu-SVM-train with -L 1
// model selection and training on 200,000 points of the local-training
// benchmark data (bench_problem.h), and with -L 2 (a selection inside every
// local problem) on 50,000, run as one process of T threads and as
// `mpirun -np P` of T/P threads each (--bind-to none, so that the ranks
// share the same cores as the threads would). Every job's model file must
// be byte for byte the one-process run's: the bench fails otherwise.
//
// "vs T threads" is the job's wall time over the one-process run's: 1.00 is
// as fast, the target is within 1.10. "cores" is the run's CPU time (every
// rank's) over its wall time, to show what the shared machine gave it.
//
// Usage: mpi_bench [points [per_problem_points [T]]] (defaults 200000, 50000
// and the affinity count); needs mpirun on the PATH. As root, set
// OMPI_ALLOW_RUN_AS_ROOT=1 and OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 (the bench
// sets them when unset).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_problem.h"
#include "data/threads.h"

namespace {

struct timed {
  double seconds = 0;
  double cpu_seconds = 0;
  int status = -1;
};

// Runs argv[0] (searched on the PATH) with its output discarded.
timed run_command(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr))
      _exit(126);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  timed t;
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  t.cpu_seconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                  1e-6 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  t.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return t;
}

// One configuration: `ranks` processes of `threads` threads (ranks 0: the
// plain program, no mpirun).
timed train(const std::string& trainer, const std::vector<std::string>& args, int ranks,
            int threads, const std::string& model) {
  std::vector<std::string> command;
  if (ranks > 0)
    command = {"mpirun", "--oversubscribe", "--bind-to", "none", "-np", std::to_string(ranks)};
  command.insert(command.end(), {"env", "LKM_THREADS=" + std::to_string(threads), trainer});
  command.insert(command.end(), args.begin(), args.end());
  command.push_back(model);
  return run_command(command);
}

bool compare_runs(const char* title, const std::string& trainer, std::vector<std::string> args,
                  int T) {
  std::printf("\n%s\n%-22s %9s %8s %14s %6s\n", title, "configuration", "seconds", "cores",
              "vs T threads", "model");
  const std::string base_model = "mpi_bench.base.model";
  const timed base = train(trainer, args, 0, T, base_model);
  if (base.status != 0) {
    std::printf("the one-process run failed (status %d)\n", base.status);
    return false;
  }
  const std::string want = bench::file_text(base_model);
  std::printf("%-22s %9.2f %8.2f %14s %6s\n", ("1 x " + std::to_string(T) + " threads").c_str(),
              base.seconds, base.cpu_seconds / base.seconds, "1.00", "-");
  bool same = true;
  for (int P = 2; P <= T; P *= 2) {
    if (T % P != 0) continue;
    const std::string model = "mpi_bench." + std::to_string(P) + ".model";
    const timed job = train(trainer, args, P, T / P, model);
    const bool identical = job.status == 0 && bench::file_text(model) == want;
    same = same && identical;
    const std::string name = std::to_string(P) + " x " + std::to_string(T / P) + " threads";
    std::printf("%-22s %9.2f %8.2f %14.2f %6s\n", name.c_str(), job.seconds,
                job.cpu_seconds / job.seconds, job.seconds / base.seconds,
                identical ? "same" : "DIFF");
    std::remove(model.c_str());
  }
  std::remove(base_model.c_str());
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  const int points = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int per_problem_points = argc > 2 ? std::atoi(argv[2]) : 50000;
  const int T = argc > 3 ? std::atoi(argv[3]) : affinity_thread_count();
  setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 0);
  setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 0);
  const std::string trainer = bench::bin_dir() + "Tovu-SVM-train";
  std::printf("mpi_bench: T = %d cores; load average at start: ", T);
  std::fflush(stdout);
  std::system("cut -d' ' -f1-3 /proc/loadavg");

  // Its data and models live in a scratch folder, never where it was started.
  char work_template[] = "/tmp/mpi_bench_XXXXXX";
  const char* work = mkdtemp(work_template);
  if (work == nullptr || chdir(work) != 0) {
    std::perror("mpi_bench: scratch folder");
    return 1;
  }
  bench::write_problem("mpi_bench.train", points, 1);
  bench::write_problem("mpi_bench.small", per_problem_points, 1);
  bool same = compare_runs(
      ("-L 1 selection and training, " + std::to_string(points) + " points").c_str(), trainer,
      {"-S", "1", "-L", "1", "-M", "20", "-C", "1:10:100", "-G", "-0.3:-0.5:-1", "-N", "100:200",
       "-K", "200", "mpi_bench.train"},
      T);
  same = compare_runs(
             ("-L 2 per-problem selection, " + std::to_string(per_problem_points) + " points").c_str(),
             trainer,
             {"-S", "1", "-L", "2", "-M", "10", "-C", "1:10:100", "-G", "-0.3:-0.5:-1", "-K", "100",
              "mpi_bench.small"},
             T) &&
         same;
  std::printf("load average at the end: ");
  std::fflush(stdout);
  std::system("cut -d' ' -f1-3 /proc/loadavg");
  std::remove("mpi_bench.train");
  std::remove("mpi_bench.small");
  rmdir(work);
  if (!same) std::printf("a job's model file differs from the one-process run's\n");
  return same ? 0 : 1;
}
