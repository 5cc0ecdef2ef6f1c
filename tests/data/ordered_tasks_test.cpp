// The ordered task loop: text in task order while the loop runs, every task
// on the generator state of a one-thread run, commits in order with reruns.
#include "data/ordered_tasks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "data/print.h"
#include "data/random.h"
#include "data/read_failure.h"
#include "data/task_output.h"
#include "data/threads.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(Generator, AJumpAheadLandsWhereTheDrawsLand) {
  for (uint64_t n : {0ull, 1ull, 2ull, 3ull, 1000ull, 65537ull}) {
    random_seed(1982);
    for (uint64_t i = 0; i < n; ++i) random_draw();
    EXPECT_EQ(random_advance(1982, n), random_state()) << n;
  }
  // A stream leaves the shared state alone and counts its draws.
  random_seed(7);
  {
    random_stream stream(random_advance(7, 5));
    random_draw();
    random_draw();
    EXPECT_EQ(stream.draws(), 2u);
    EXPECT_EQ(stream.state(), random_advance(7, 7));
  }
  EXPECT_EQ(random_state(), 7u);
}

// Draws of a task: task i takes i % 3 draws, and a plan that counts them by
// replaying.
int draws_of(int i) { return i % 3; }

TEST(OrderedTasks, TasksDrawAsOnOneThreadAndTheStateEndsWhereOneThreadLeavesIt) {
  const int n = 40;
  random_seed(1982);
  std::vector<std::vector<int>> sequential(n);
  for (int i = 0; i < n; ++i)
    for (int d = 0; d < draws_of(i); ++d) sequential[i].push_back(random_draw());
  const uint32_t after = random_state();

  random_seed(1982);
  const std::vector<uint64_t> plan = plan_draws(n, [](int i) {
    for (int d = 0; d < draws_of(i); ++d) random_draw();  // replaying is allowed
    return static_cast<uint64_t>(draws_of(i));
  });
  EXPECT_EQ(random_state(), 1982u) << "planning drew from the shared state";
  std::vector<std::vector<int>> parallel(n);
  run_ordered_tasks(n, plan, [&](int i) {
    for (int d = 0; d < draws_of(i); ++d) parallel[i].push_back(random_draw());
  });
  EXPECT_EQ(parallel, sequential);
  EXPECT_EQ(random_state(), after);
}

TEST(OrderedTasks, ATaskDrawingOffItsPlanEndsTheProgram) {
  if (loop_threads(8) < 2) GTEST_SKIP() << "one thread: nothing is planned";
  // A forked child cannot start threads of its own once the parent has some.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(run_ordered_tasks(8, {}, [](int i) {
                 if (i == 5) random_draw();
               }),
               "task 5 planned 0 random draws, took 1");
}

TEST(OrderedTasks, CommitsRunInOrderAndARejectedTaskRunsAgain) {
  const int n = 64;
  std::vector<int> runs(n, 0);
  std::vector<int> order;
  run_ordered_tasks(
      n, {}, [&](int i) { ++runs[i]; },
      [&](int i) {
        order.push_back(i);
        return !(i % 10 == 3 && runs[i] == 1);  // every 10th task guessed wrong once
      });
  std::vector<int> want;
  for (int i = 0; i < n; ++i) {
    want.push_back(i);
    if (i % 10 == 3) want.push_back(i);
    EXPECT_EQ(runs[i], i % 10 == 3 ? 2 : 1) << i;
  }
  EXPECT_EQ(order, want);
}

// Standard output redirected to a file for the life of the object.
class stdout_to_file {
 public:
  explicit stdout_to_file(const std::string& path) : path_(path) {
    std::fflush(stdout);
    saved_ = dup(1);
    EXPECT_NE(std::freopen(path.c_str(), "w", stdout), nullptr);
  }
  ~stdout_to_file() {
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }
  long size() const {
    struct stat st;
    return stat(path_.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
  }

 private:
  std::string path_;
  int saved_;
};

TEST(OrderedTasks, TextAppearsInTaskOrderWhileLaterTasksStillRun) {
  if (loop_threads(8) < 2) GTEST_SKIP() << "needs two threads";
  temp_dir dir;
  const std::string path = dir.file("out");
  std::atomic<bool> saw_early_text{false};
  {
    stdout_to_file redirect(path);
    const int n = 8;
    run_ordered_tasks(n, {}, [&](int i) {
      if (i == n - 1) {
        // The last task waits (a bounded time) for the first task's text.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (redirect.size() < 1 && std::chrono::steady_clock::now() < give_up)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        saw_early_text = redirect.size() > 0;
      }
      out_printf("task %d\n", i);
      print_info("info %d\n", i);
      err_printf("%s", "");
    });
  }
  EXPECT_TRUE(saw_early_text) << "nothing was written before the last task ended";
  std::string want;
  for (int i = 0; i < 8; ++i) want += "task " + std::to_string(i) + "\ninfo " + std::to_string(i) + "\n";
  EXPECT_EQ(read_file(path), want);
}

TEST(OrderedTasks, BothStreamsInOneFileKeepTheOneThreadInterleaving) {
  temp_dir dir;
  const std::string path = dir.file("both");
  {
    stdout_to_file redirect(path);
    std::fflush(stderr);
    const int saved_err = dup(2);
    dup2(1, 2);
    run_ordered_tasks(12, {}, [](int i) {
      out_printf("out %d\n", i);
      out_flush();
      err_printf("err %d\n", i);
      print_info("info %d\n", i);
    });
    std::fflush(stderr);
    dup2(saved_err, 2);
    close(saved_err);
  }
  std::string want;
  for (int i = 0; i < 12; ++i) {
    const std::string n = std::to_string(i);
    want += "out " + n + "\nerr " + n + "\ninfo " + n + "\n";
  }
  EXPECT_EQ(read_file(path), want);
}

TEST(OrderedTasks, AFailingTaskStopsTheLoopAfterTheTextOfEveryTaskBeforeIt) {
  temp_dir dir;
  const std::string path = dir.file("out");
  const failure_function program_hook = failure_hook;
  // As a library caller does: the failure reaches the loop's thread as an exception.
  failure_hook = [](const read_failure& f) { throw std::runtime_error(f.message); };
  std::string reported;
  std::vector<std::atomic<int>> committed(40);
  {
    stdout_to_file redirect(path);
    try {
      run_ordered_tasks(
          40, {},
          [](int i) {
            out_printf("task %d\n", i);
            if (i == 9 || i == 30) fail_run(false, "failed at %d\n", i);
          },
          [&](int i) {
            ++committed[i];
            return true;
          });
    } catch (const std::runtime_error& e) {
      reported = e.what();
    }
  }
  failure_hook = program_hook;
  EXPECT_EQ(reported, "failed at 9\n");
  std::string want;
  for (int i = 0; i <= 9; ++i) want += "task " + std::to_string(i) + "\n";
  EXPECT_EQ(read_file(path), want);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(committed[i].load(), i < 9 ? 1 : 0) << i;
}

// A task's text counts against one budget whether it is held (a task on a
// worker thread) or written at once (one thread): text without end fails at
// the same byte either way, instead of growing a held capture without bound,
// and text just within the limit is kept whole.
TEST(TaskOutput, ATasksTextStopsAtTheLimitHeldOrNot) {
  temp_dir dir;
  const std::string mib(size_t{1} << 20, 'x');
  struct case_ {
    bool held;     // captured, as on a worker thread
    size_t extra;  // bytes written after 64 pieces of 1 MiB
    bool fails;
  };
  for (const case_ c : {case_{true, 0, false}, case_{true, 1, true}, case_{false, 0, false},
                        case_{false, 1, true}}) {
    const std::string path = dir.file("out");
    task_output captured;
    const bool defers = defer_failures;
    defer_failures = true;  // as inside a task: the failure is thrown
    bool failed = false;
    {
      stdout_to_file redirect(path);
      try {
        task_text_budget budget;
        std::optional<output_capture> capture;
        if (c.held) capture.emplace(&captured);
        for (int i = 0; i < 64; ++i) out_printf("%s", mib.c_str());
        if (c.extra > 0) print_info("%s", std::string(c.extra, 'y').c_str());
      } catch (const deferred_failure& f) {
        failed = true;
        EXPECT_EQ(f.failure.message, "a task wrote more than 64 MiB of text; run it silent (-S 1)\n");
      }
    }
    defer_failures = defers;
    EXPECT_EQ(failed, c.fails) << c.held << " " << c.extra;
    EXPECT_EQ(c.held ? captured.bytes : read_file(path).size(), task_output_limit) << c.held;
  }
}

// The loops open the budget: a task that writes without end ends the loop
// after the tasks before it and its own first 64 MiB, on any thread count,
// and the elements of a block loop each have a budget of their own.
TEST(OrderedTasks, ATaskWritingWithoutEndFailsAtTheLimit) {
  temp_dir dir;
  const std::string path = dir.file("out");
  const failure_function program_hook = failure_hook;
  failure_hook = [](const read_failure& f) { throw std::runtime_error(f.message); };
  const std::string kib(1024, 'x');
  std::string reported;
  {
    stdout_to_file redirect(path);
    // 65 elements of 1 MiB each in few blocks: no element passes its own budget.
    run_ordered_blocks(65, 64, [&](int) {
      for (int k = 0; k < 1024; ++k) out_printf("%s", kib.c_str());
    });
    try {
      run_ordered_tasks(8, {}, [&](int i) {
        out_printf("task %d\n", i);
        if (i == 2)
          for (;;) out_printf("%s", kib.c_str());
      });
    } catch (const std::runtime_error& e) {
      reported = e.what();
    }
  }
  failure_hook = program_hook;
  EXPECT_EQ(reported, "a task wrote more than 64 MiB of text; run it silent (-S 1)\n");
  const std::string text = read_file(path);
  const size_t blocks = size_t{65} << 20;
  // Task 2 keeps its line and every whole KiB that fits after it.
  const size_t task2 = 7 + (task_output_limit - 7) / 1024 * 1024;
  ASSERT_EQ(text.size(), blocks + 14 + task2);
  EXPECT_EQ(text.substr(blocks, 21), "task 0\ntask 1\ntask 2\n");
}

TEST(OrderedTasks, EachTaskStartsWithTheOwnersPrintHookAndALoopInsideATaskRunsInline) {
  print_hook = print_nothing;
  std::vector<int> silenced(16, 0), inner_threads(16, 0);
  std::vector<int> inner_items(16, 0);
  run_ordered_tasks(16, {}, [&](int i) {
    silenced[i] = print_hook == print_nothing;
    inner_threads[i] = loop_threads(100);
    // Per-thread state of a loop inside the task: one item, whichever
    // thread of the outer loop runs the task.
    per_thread<int> inner(100);
    run_ordered_tasks(100, {}, [&](int) { ++inner.get([] { return std::make_unique<int>(0); }); });
    inner_items[i] = static_cast<int>(inner.made().size()) * 1000 + *inner.made()[0];
  });
  print_hook = print_to_stdout;
  for (int i = 0; i < 16; ++i) {
    EXPECT_TRUE(silenced[i]) << i;
    EXPECT_EQ(inner_threads[i], 1) << i;
    EXPECT_EQ(inner_items[i], 1100) << i;
  }
}

}  // namespace
