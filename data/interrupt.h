#pragma once
// Lets a library caller stop a long run part way: the Python module turns
// Ctrl-C into KeyboardInterrupt within about a second, and shows progress
// text while the run goes on.
//
// The engine calls check_interrupt() between the tasks of its loops
// (ordered_tasks.h) and every so often inside its long sequential loops
// (tree construction, local problems, the SVM solver). The programs install
// no hook: for them a check is one load and a branch, and SIGINT ends them
// as it always did.
//
// The hook runs only on the thread that installed it (the caller's, which
// holds whatever the hook needs, such as Python's GIL); it returns to let
// the run go on, or throws to stop it. Once it has thrown, check_interrupt
// on every other thread throws run_interrupted, so that the other threads
// of a parallel loop stop at their next check too; the loop then rethrows
// the first failure in task order on the caller's thread. A run stopped
// this way may leave what it had allocated unfreed, as a failed run does.
using interrupt_function = void (*)();

// What check_interrupt throws on the threads other than the hook's.
struct run_interrupted {};

// Installs `hook` for the calling thread (nullptr removes it) and clears
// the mark of an earlier stop.
void install_interrupt_hook(interrupt_function hook);

// Calls the hook on the installing thread; elsewhere throws run_interrupted
// once the hook has thrown. Does nothing without a hook.
void check_interrupt();
