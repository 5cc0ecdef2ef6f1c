// A library caller's interrupt hook stops a loop of tasks on every thread
// and reaches the caller as the hook's own exception.
#include "data/interrupt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "data/ordered_tasks.h"

namespace {

int hook_calls = 0;
void stop_on_third_call() {
  if (++hook_calls == 3) throw std::runtime_error("stop");
}

TEST(Interrupt, TheHooksExceptionStopsTheLoopAndOtherThreadsStopToo) {
  hook_calls = 0;
  install_interrupt_hook(stop_on_third_call);
  std::atomic<int> ran{0};
  // Tasks that take a while, so that the hook's thread takes some of them
  // however many threads the loop has.
  auto slow_task = [&](int) {
    ++ran;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  };
  EXPECT_THROW(run_ordered_tasks(10000, {}, slow_task), std::runtime_error);
  // The loop's tasks run on any number of threads; most never start.
  EXPECT_LT(ran.load(), 10000);
  // A thread other than the hook's stops at its next check once the hook has thrown.
  bool worker_stopped = false;
  std::thread([&] {
    try {
      check_interrupt();
    } catch (const run_interrupted&) {
      worker_stopped = true;
    }
  }).join();
  EXPECT_TRUE(worker_stopped);

  // Removed, the hook is forgotten with its stop: loops run whole again.
  install_interrupt_hook(nullptr);
  EXPECT_NO_THROW(check_interrupt());
  ran = 0;
  run_ordered_tasks(100, {}, [&](int) { ++ran; });
  EXPECT_EQ(ran.load(), 100);
}

TEST(Interrupt, AHookThatReturnsLetsTheRunGoOn) {
  install_interrupt_hook([] {});
  std::atomic<int> ran{0};
  run_ordered_tasks(100, {}, [&](int) { ++ran; });
  EXPECT_EQ(ran.load(), 100);
  install_interrupt_hook(nullptr);
}

}  // namespace
