// Reader throughput and memory on a generated dataset of about 200 MB
// (1,000,000 lines of 20 features), and the cost of one tree distance.
//
//   reader_bench [lines] [features]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "data/kernel.h"
#include "data/reader.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double peak_rss_mb() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;  // kilobytes on Linux
}

// Lines like "-1 3:0.5123 9:0.0071 ...": ascending indices, four decimals.
long write_dataset(const std::string& path, int lines, int features) {
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  // The fixed seed makes the same arguments produce the same file, so figures from separate runs
  // are comparable.
  std::mt19937 rng(1);
  char line[64 * 1024];
  for (int i = 0; i < lines; ++i) {
    char* p = line;
    *p++ = rng() % 2 ? '1' : '-';
    // The '-' written for an even draw is only half of the label "-1"; reading it back through
    // p[-1] decides whether the digit still has to follow.
    if (p[-1] == '-') *p++ = '1';
    int index = 0;
    for (int f = 0; f < features; ++f) {
      // Steps of 1 to 5 keep the indices strictly ascending: 20 features end somewhere between
      // index 20 and 100.
      index += 1 + static_cast<int>(rng() % 5);
      *p++ = ' ';
      p = std::to_chars(p, line + sizeof line, index).ptr;
      *p++ = ':';
      // Four fixed decimals give each value six characters, so a draw of 71 is written as 0.0071.
      p = std::to_chars(p, line + sizeof line, (rng() % 10000) / 10000.0, std::chars_format::fixed, 4).ptr;
    }
    *p++ = '\n';
    std::fwrite(line, 1, static_cast<std::size_t>(p - line), out);
  }
  // The position counts bytes still in the stream's buffer, but it has to be taken before the
  // stream is closed.
  long size = std::ftell(out);
  std::fclose(out);
  return size;
}

// Bytes of the vectors at their allocated room (one element per ':' or '#'
// of the line, plus the sentinel; here one per feature).
double vectors_mb(const sample_set& set, int features) {
  // With 16-byte elements, 1,000,000 lines of 20 features come to 1,000,000 * 21 * 16 bytes, or
  // about 320.4 MB.
  return static_cast<double>(set.count) * (features + 1) * sizeof(sparse_feature) / (1024.0 * 1024.0);
}

void free_set(sample_set* set) { free_dataset(set); }

void time_tree_distance(const sample_set& set) {
  svm_settings settings;
  settings.kernel_type = RBF;
  // Self values are computed before the clock starts, which keeps their cost out of the time per
  // call.
  for (int i = 0; i < set.count; ++i) compute_self_value(set.x[i], settings);
  const int calls = 20000000;
  double sum = 0;
  auto start = std::chrono::steady_clock::now();
  // The two strides vary the pairs across the first 1024 and 4096 vectors: k = 1000 pairs vector
  // 1000 with 7001 % 4096 = 2905. Printing the sum keeps the calls from being optimised away.
  for (int k = 0; k < calls; ++k) sum += tree_distance(set.x[k % 1024], set.x[(k * 7 + 1) % 4096], settings);
  double elapsed = seconds_since(start);
  std::printf("tree_distance: %.1f ns per call (checksum %.3f)\n", elapsed / calls * 1e9, sum);
}

}  // namespace

int main(int argc, char** argv) {
  int lines = argc > 1 ? std::atoi(argv[1]) : 1000000;
  int features = argc > 2 ? std::atoi(argv[2]) : 20;
  std::string path = "/tmp/reader_bench_" + std::to_string(getpid()) + ".txt";

  long size = write_dataset(path, lines, features);
  double file_mb = size / (1024.0 * 1024.0);
  std::printf("dataset: %d lines of %d features, %.1f MB\n", lines, features, file_mb);
  // The peak only ever rises, so the level before reading has to be recorded here.
  double baseline_mb = peak_rss_mb();

  sample_set set;
  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    // Each set is freed before the next read, so two never coexist; the last one stays for the
    // count check and the distance timing.
    if (run > 0) free_set(&set);
    auto start = std::chrono::steady_clock::now();
    read_dataset(path.c_str(), &set);
    double elapsed = seconds_since(start);
    if (elapsed < best) best = elapsed;
    std::printf("read %d: %.3f s, %.1f MB/s\n", run + 1, elapsed, size / 1e6 / elapsed);
  }
  // Removing the file before the count check means that the early return leaves nothing behind
  // either.
  std::remove(path.c_str());
  if (set.count != lines) {
    std::fprintf(stderr, "read %d samples, expected %d\n", set.count, lines);
    return 1;
  }
  std::printf("reader: %.1f MB/s (best of 3)\n", size / 1e6 / best);

  double own_mb = vectors_mb(set, features);
  double budget_mb = own_mb * 1.1 + file_mb;
  // Taken before the distance timing, so this peak covers generation and all three reads.
  double peak_mb = peak_rss_mb();
  std::printf("peak memory: %.1f MB (before reading %.1f MB); vectors %.1f MB + 10%% + file %.1f MB = %.1f MB: %s\n",
              peak_mb, baseline_mb, own_mb, file_mb, budget_mb, peak_mb <= budget_mb ? "within" : "OVER");

  time_tree_distance(set);
  free_set(&set);
  return 0;
}
