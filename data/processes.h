#pragma once
// The processes of one run: the program alone, or the ranks of an MPI job
// started by mpirun, which together behave as that one program.
//
// Every rank runs the whole program on its own copy of the inputs: it reads
// the files itself (after agreeing with rank 0 that they hold the same bytes)
// and builds the same tree, so no vector ever travels. Only the ordered task
// loops (ordered_tasks.h) deal their tasks to the ranks and send each task's
// result back to all of them, so that after a loop every rank holds the
// state of a one-process run. Rank 0 alone writes: the other ranks' standard
// output and standard error go to /dev/null from start_processes on, and
// their output files are never created (output_file.h).
//
// Without MPI in the build, or without mpirun's environment, there is one
// process and every function below is a plain answer (rank 0 of 1) or does
// nothing. A job of one process is the plain program.
//
// MPI is called from the thread that called start_processes only, outside
// the loops' parallel regions.
//
// Ending. A rank that returns from main or exits with status 0 leaves the
// job through MPI_Finalize. Any other status leaves without it: mpirun then
// ends every other rank and returns non-zero, and a rank that dies is named
// in mpirun's own message. Either way, rank 0's files appear only complete.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Joins the MPI job when the program runs under mpirun (and the build has
// MPI), silences the streams of ranks other than 0, then reads the thread
// count (threads.h), so that a bad LKM_THREADS is reported once and before
// anything else. Programs call it first thing, once; later calls do nothing.
void start_processes();

// This process's rank (0 without a job) and the processes of the job (1
// without one).
int process_rank();
int process_count();
inline bool first_process() { return process_rank() == 0; }

// Threads over every process of the job: the sum of their thread_count().
int job_thread_count();
// The thread counts of every rank, in rank order.
const std::vector<int>& rank_thread_counts();

// Every rank passes its own bytes and receives every rank's, in rank order.
// Collective: every rank calls it at the same point.
std::vector<std::string> gather_everywhere(const std::string& mine);

// Fails the run on every rank (the message printed by rank 0) unless every
// rank can read the file `name` and finds the same size and checksum as
// rank 0. Collective. A file rank 0 itself cannot open passes: the caller's
// own read fails on every rank with its usual message.
void require_same_file(const char* name);

// A 64-bit checksum (FNV-1a) of `size` bytes, continuing from `h`: a file
// read in parts sums to the checksum of the whole.
constexpr uint64_t checksum_start = 14695981039346656037ull;
uint64_t bytes_checksum(const char* data, std::size_t size, uint64_t h = checksum_start);
