/*
 * Holds one process-wide hook and a stop mark: checks on the installing thread call the hook, and
 * a throw from it sets the mark that makes checks on other threads throw.
 */
#include "data/interrupt.h"

#include <atomic>

namespace {

std::atomic<interrupt_function> installed{nullptr};
std::atomic<bool> stopping{false};
// Set on the thread that installed the hook.
__thread bool hook_thread = false;

}  // namespace

void install_interrupt_hook(interrupt_function hook) {
  installed.store(hook, std::memory_order_relaxed);
  stopping.store(false, std::memory_order_relaxed);
  hook_thread = hook != nullptr;
}

void check_interrupt() {
  const interrupt_function hook = installed.load(std::memory_order_relaxed);
  if (hook == nullptr) return;
  if (!hook_thread) {
    if (stopping.load(std::memory_order_relaxed)) throw run_interrupted{};
    return;
  }
  try {
    hook();
  } catch (...) {
    // Set before the rethrow, so other threads can stop while this one unwinds.
    stopping.store(true, std::memory_order_relaxed);
    throw;
  }
}
