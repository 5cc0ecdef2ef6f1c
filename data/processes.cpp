#include "data/processes.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "data/read_failure.h"
#include "data/threads.h"

#if defined(LKM_WITH_MPI)
#include <mpi.h>
#endif

namespace {

int rank = 0;
int size = 1;
std::vector<int> thread_counts;

// mpirun (Open MPI's or another PMIx launcher) leaves these in every rank's
// environment; a program started by hand finds none and stays alone.
bool launched_by_mpirun() {
  for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_SIZE"})
    if (std::getenv(name) != nullptr) return true;
  return false;
}

// The other ranks run the whole program too; what they would print is rank
// 0's text once more.
void silence_streams() {
  const int null = ::open("/dev/null", O_WRONLY);
  if (null < 0) return;
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(null, STDOUT_FILENO);
  ::dup2(null, STDERR_FILENO);
  ::close(null);
}

#if defined(LKM_WITH_MPI)
// A rank that ends with status 0 finalizes with the others; one that fails
// leaves the job without, so that it never waits in MPI_Finalize for ranks
// that wait for it elsewhere: mpirun ends them.
void leave_job(int status, void*) {
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (status == 0 && !finalized) MPI_Finalize();
}

void gather_thread_counts() {
  int mine = thread_count();
  thread_counts.assign(size, 0);
  MPI_Allgather(&mine, 1, MPI_INT, thread_counts.data(), 1, MPI_INT, MPI_COMM_WORLD);
}
#endif

// Size and checksum of a file, and whether it could be read.
struct file_print {
  uint64_t readable = 0;
  uint64_t size = 0;
  uint64_t checksum = checksum_start;
};

file_print print_of(const char* name) {
  file_print p;
  std::FILE* f = std::fopen(name, "rb");
  if (f == nullptr) return p;
  std::vector<char> chunk(1 << 20);
  std::size_t got;
  while ((got = std::fread(chunk.data(), 1, chunk.size(), f)) > 0) {
    p.checksum = bytes_checksum(chunk.data(), got, p.checksum);
    p.size += got;
  }
  p.readable = std::ferror(f) ? 0 : 1;
  std::fclose(f);
  return p;
}

}  // namespace

void start_processes() {
  static bool started = false;
  if (started) return;
  started = true;
#if defined(LKM_WITH_MPI)
  if (!launched_by_mpirun()) {
    thread_counts.assign(1, thread_count());
    return;
  }
  int provided = 0;
  MPI_Init_thread(nullptr, nullptr, MPI_THREAD_FUNNELED, &provided);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  ::on_exit(leave_job, nullptr);
  if (rank != 0) silence_streams();
  gather_thread_counts();
#else
  (void)launched_by_mpirun;
  (void)silence_streams;
  thread_counts.assign(1, thread_count());
#endif
}

int process_rank() { return rank; }
int process_count() { return size; }

const std::vector<int>& rank_thread_counts() {
  if (thread_counts.empty()) thread_counts.assign(1, thread_count());
  return thread_counts;
}

int job_thread_count() {
  int total = 0;
  for (int t : rank_thread_counts()) total += t;
  return total;
}

std::vector<std::string> gather_everywhere(const std::string& mine) {
  if (size == 1) return {mine};
#if defined(LKM_WITH_MPI)
  // Counts travel as int: one rank's part of a round stays well below 2 GB.
  if (mine.size() > static_cast<std::size_t>(INT32_MAX)) {
    std::fprintf(stderr, "internal error: %zu bytes to send from rank %d\n", mine.size(), rank);
    std::abort();
  }
  const int count = static_cast<int>(mine.size());
  std::vector<int> counts(size), offsets(size);
  MPI_Allgather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, MPI_COMM_WORLD);
  long long total = 0;
  for (int r = 0; r < size; ++r) {
    offsets[r] = static_cast<int>(total);
    total += counts[r];
  }
  if (total > INT32_MAX) {
    std::fprintf(stderr, "internal error: %lld bytes to gather\n", total);
    std::abort();
  }
  std::string all(static_cast<std::size_t>(total), '\0');
  MPI_Allgatherv(mine.data(), count, MPI_BYTE, &all[0], counts.data(), offsets.data(), MPI_BYTE,
                 MPI_COMM_WORLD);
  std::vector<std::string> parts(size);
  for (int r = 0; r < size; ++r) parts[r] = all.substr(offsets[r], counts[r]);
  return parts;
#else
  return {mine};
#endif
}

void require_same_file(const char* name) {
  if (size == 1) return;
  const file_print mine = print_of(name);
  std::string bytes(sizeof mine, '\0');
  std::memcpy(&bytes[0], &mine, sizeof mine);
  const std::vector<std::string> all = gather_everywhere(bytes);
  std::vector<file_print> prints(size);
  for (int r = 0; r < size; ++r) std::memcpy(&prints[r], all[r].data(), sizeof(file_print));
  if (!prints[0].readable) return;
  for (int r = 1; r < size; ++r) {
    if (!prints[r].readable)
      fail_run(false, "process %d of the MPI job can't read %s\n", r, name);
    if (prints[r].size != prints[0].size || prints[r].checksum != prints[0].checksum)
      fail_run(false,
               "process %d of the MPI job read a different %s than process 0 (size or checksum "
               "differ)\n",
               r, name);
  }
}

uint64_t bytes_checksum(const char* data, std::size_t n, uint64_t h) {
  for (std::size_t i = 0; i < n; ++i) {
    h ^= static_cast<unsigned char>(data[i]);
    h *= 1099511628211ull;
  }
  return h;
}
