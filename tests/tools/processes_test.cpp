// MPI jobs never show: every program under mpirun on 1, 2 and 3 processes
// writes what the plain one-thread run writes, byte for byte; a rank that
// dies ends the job with a message and leaves the old output alone; a rank
// that reads another file than rank 0 is refused before any work.
//
// Skipped when the build has no MPI. Every job runs under timeout(1), so
// that a hung job fails the test instead of stalling the suite. The hosts
// test (mpi_hosts_test.sh) runs the same jobs across network namespaces:
// LKM_TEST_MPIRUN_WRAP holds words to start mpirun with (the namespace it
// runs in), LKM_TEST_MPIRUN_OPTIONS more options for it (hosts, launch
// agent, interfaces); both are split at spaces.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/program_runs.h"

namespace {

const std::string mpirun = LKM_MPIRUN;

// mpirun refuses root without these, and CI runs as root; --oversubscribe
// lets three ranks share two cores.
void allow_mpirun() {
  setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 1);
  setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 1);
}

// The words of environment variable `name`, split at spaces.
std::vector<std::string> words_of(const char* name) {
  std::vector<std::string> words;
  std::istringstream text(std::getenv(name) ? std::getenv(name) : "");
  for (std::string w; text >> w;) words.push_back(w);
  return words;
}

// A job: mpirun's options, then one or more app contexts (separated by ":").
std::vector<std::string> job(const std::vector<std::string>& contexts) {
  std::vector<std::string> args = {"-k", "10", "300"};
  for (const std::string& w : words_of("LKM_TEST_MPIRUN_WRAP")) args.push_back(w);
  args.insert(args.end(), {mpirun, "--oversubscribe", "--bind-to", "none"});
  for (const std::string& w : words_of("LKM_TEST_MPIRUN_OPTIONS")) args.push_back(w);
  args.insert(args.end(), contexts.begin(), contexts.end());
  return args;
}

// One app context of `ranks` processes running `program` on `threads` threads.
// In the sanitizer build the ranks check everything but leaks: Open MPI
// keeps its own allocations to the end, and the same runs without MPI check
// the programs' leaks.
std::vector<std::string> context(int ranks, int threads, const std::string& program,
                                 const std::vector<std::string>& args) {
  std::vector<std::string> c = {"-np", std::to_string(ranks), "env",
                                "LKM_THREADS=" + std::to_string(threads)};
  if (const char* asan = std::getenv("ASAN_OPTIONS"))
    c.push_back(std::string("ASAN_OPTIONS=") + asan + ":detect_leaks=0");
  c.push_back(program_path(program));
  c.insert(c.end(), args.begin(), args.end());
  return c;
}

// mpirun's rsh starter (the hosts test's launch agent) races its own
// children for their process group and says so on its standard error when a
// loaded machine lets a child exec first: a line of the launcher's, not of
// the program's, dropped before the streams are compared.
std::string without_launcher_warnings(const std::string& err) {
  std::string kept;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("[", 0) == 0 && line.find("] plm:rsh: Warning: setpgid(") != std::string::npos)
      continue;
    kept += line;
    kept += '\n';
  }
  if (!err.empty() && err.back() != '\n' && !kept.empty()) kept.pop_back();
  return kept;
}

program_result run_job(const std::vector<std::string>& contexts, const std::string& cwd) {
  program_result r = run_program("/usr/bin/timeout", job(contexts), cwd);
  r.err = without_launcher_warnings(r.err);
  return r;
}

// A run of the table on plain one thread (ranks 0) or as a job whose ranks
// run the given thread counts; model files a run reads are trained the same
// way.
std::string observed_run(const compared_run& run, const std::vector<int>& rank_threads) {
  temp_dir dir;
  copy_fixtures(dir);
  auto launch = [&](const char* program, const std::vector<std::string>& args) {
    if (rank_threads.empty()) {
      setenv("LKM_THREADS", "1", 1);
      program_result r = run_program(program, args, dir.path());
      unsetenv("LKM_THREADS");
      return r;
    }
    std::vector<std::string> contexts = {"-q"};
    for (size_t r = 0; r < rank_threads.size(); ++r) {
      if (r > 0) contexts.push_back(":");
      const std::vector<std::string> c = context(1, rank_threads[r], program, args);
      contexts.insert(contexts.end(), c.begin(), c.end());
    }
    return run_job(contexts, dir.path());
  };
  if (!run.model_from.empty()) {
    const program_result trained = launch("Tovu-SVM-train", run.model_from);
    EXPECT_EQ(trained.status, 0) << trained.err;
  }
  return observed(launch(run.program, run.args), dir, run);
}

class MpiJob : public testing::TestWithParam<compared_run> {
 protected:
  void SetUp() override {
    if (mpirun.empty()) GTEST_SKIP() << "built without MPI";
    allow_mpirun();
  }
};

TEST_P(MpiJob, EveryProcessCountWritesWhatOnePlainThreadWrites) {
  const compared_run& run = GetParam();
  const std::string plain = observed_run(run, {});
  ASSERT_NE(plain.find("status 0\n"), std::string::npos) << plain;
  // Ranks of one thread each, and ranks of unequal thread counts, which
  // share a round's tasks unequally.
  const std::vector<std::vector<int>> jobs = {{1}, {1, 1}, {1, 1, 1}, {2, 1, 3}};
  for (const std::vector<int>& ranks : jobs) {
    const std::string spread = observed_run(run, ranks);
    EXPECT_TRUE(plain == spread) << run.name << " on " << ranks.size() << " ranks: plain\n"
                                 << plain << "\njob\n" << spread;
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, MpiJob, testing::ValuesIn(compared_runs),
                         [](const testing::TestParamInfo<compared_run>& info) {
                           return std::string(info.param.name);
                         });

// Names in `dir` (hidden ones too), sorted, to see what a run left there.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class MpiFaults : public testing::Test {
 protected:
  void SetUp() override {
    if (mpirun.empty()) GTEST_SKIP() << "built without MPI";
    allow_mpirun();
    copy_fixtures(dir);
  }
  temp_dir dir;
};

TEST_F(MpiFaults, ARankReadingAnotherFileIsRefusedBeforeAnyWork) {
  // Two "hosts": each rank in a folder of its own, with the same file name.
  temp_dir other;
  const std::string ring = read_file(dir.file("ring_train.txt"));
  struct fault_case {
    const char* name;
    std::string other_content;  // rank 1's ring_train.txt; "-": none at all
    const char* message;
  };
  const fault_case cases[] = {
      {"one line less", ring.substr(0, ring.rfind('\n', ring.size() - 2) + 1),
       "process 1 of the MPI job read a different ring_train.txt than process 0 (size or "
       "checksum differ)\n"},
      {"one byte changed", std::string(ring).replace(0, 1, ring[0] == '1' ? "2" : "1"),
       "process 1 of the MPI job read a different ring_train.txt than process 0 (size or "
       "checksum differ)\n"},
      {"missing", "-", "process 1 of the MPI job can't read ring_train.txt\n"},
  };
  const std::vector<std::string> args = {"-K", "30", "ring_train.txt", "m.model"};
  for (const fault_case& c : cases) {
    unlink(other.file("ring_train.txt").c_str());
    if (c.other_content != "-") write_file(other.file("ring_train.txt"), c.other_content);
    std::vector<std::string> contexts = {"-q"};
    for (const std::string& folder : {dir.path(), other.path()}) {
      if (folder != dir.path()) contexts.push_back(":");
      contexts.insert(contexts.end(), {"-wdir", folder});
      const std::vector<std::string> ctx = context(1, 1, "Tovu-SVM-train", args);
      contexts.insert(contexts.end(), ctx.begin(), ctx.end());
    }
    const program_result r = run_job(contexts, dir.path());
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;  // nothing done: not even the tree's first line
    EXPECT_EQ(r.err, c.message) << c.name;
    EXPECT_FALSE(std::ifstream(dir.file("m.model")).good()) << c.name;
  }
}

// A dataset whose local SVMs take long enough to kill a rank among them:
// points on a plane labelled by a checkerboard, each problem selecting its
// C and gamma on a grid.
std::string slow_dataset() {
  std::ostringstream text;
  uint32_t state = 7;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) / double(1 << 24);
  };
  for (int i = 0; i < 20000; ++i) {
    const double a = next() * 8, b = next() * 8;
    const int label = (static_cast<int>(a) + static_cast<int>(b)) % 2 == 0 ? 1 : -1;
    text << label << " 1:" << a << " 2:" << b << "\n";
  }
  return text.str();
}

// The pid of rank `rank` of the job whose ranks carry `mark` in their
// environment; 0 while there is none.
pid_t rank_pid(const std::string& mark, int rank) {
  const std::string want_mark = "LKM_TEST_JOB=" + mark;
  const std::string want_rank = "OMPI_COMM_WORLD_RANK=" + std::to_string(rank);
  for (const std::string& entry : listing("/proc")) {
    if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string env = read_file("/proc/" + entry + "/environ");
    bool mark_found = false, rank_found = false;
    std::istringstream vars(env);
    std::string var;
    while (std::getline(vars, var, '\0')) {
      mark_found = mark_found || var == want_mark;
      rank_found = rank_found || var == want_rank;
    }
    if (mark_found && rank_found) return static_cast<pid_t>(std::stol(entry));
  }
  return 0;
}

TEST_F(MpiFaults, AKilledRankEndsTheJobWithAMessageAndTheOldModelStays) {
  write_file(dir.file("slow.txt"), slow_dataset());
  write_file(dir.file("m.model"), "the old model\n");
  const std::string mark = std::to_string(getpid());
  setenv("LKM_TEST_JOB", mark.c_str(), 1);
  const std::vector<std::string> args = {"-L", "2", "-M", "2", "-C", "0.1:1:10:100:1000", "-G",
                                         "-0.1:-0.2:-0.5:-1", "-K", "60", "slow.txt", "m.model"};
  const std::vector<std::string> contexts = context(3, 1, "Tovu-SVM-train", args);
  const std::string out_path = dir.file("job.out");

  // The job runs in a thread of its own, so that this one can kill rank 1
  // once the job trains (rank 0 has printed its first model's line).
  program_result result;
  std::thread runner([&] {
    result = run_program_with("/usr/bin/timeout", job(contexts), dir.path(), [] {}, out_path);
  });
  pid_t victim = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < give_up) {
    if (read_file(out_path).find("train the 1 local SVM model") != std::string::npos &&
        (victim = rank_pid(mark, 1)) != 0)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (victim != 0) kill(victim, SIGKILL);
  runner.join();
  unsetenv("LKM_TEST_JOB");
  ASSERT_NE(victim, 0) << "the job never trained:\n" << read_file(out_path) << result.err;

  // Killed mid-training: the last model's line never came.
  const std::string out = read_file(out_path);
  const std::size_t tot = out.find(", tot ");
  ASSERT_NE(tot, std::string::npos) << out;
  const std::string models = out.substr(tot + 6, out.find(',', tot + 6) - tot - 6);
  EXPECT_EQ(out.find("train the " + models + " local SVM model"), std::string::npos) << models;
  EXPECT_NE(result.status, 0);
  EXPECT_NE(result.err.find("process rank 1"), std::string::npos) << result.err;
  EXPECT_EQ(read_file(dir.file("m.model")), "the old model\n");
  // Nothing else: no temporary of the model file.
  const std::vector<std::string> left = listing(dir.path());
  const std::vector<std::string> want = {"grid_test.txt", "grid_train.txt", "job.out", "m.model",
                                         "ring_test.txt", "ring_train.txt", "slow.txt"};
  EXPECT_EQ(left, want);
}

}  // namespace
