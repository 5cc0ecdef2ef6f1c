// Cover tree build and query costs against the bare distance computations
// they need. For each dataset: build time and distances, 1-NN and 10-NN
// query times for 10,000 fresh points, distances per query and as a share of
// a full scan, the time the same number of bare tree_distance calls takes,
// heap allocations made during the queries, and the peak resident memory.
// Bare distances are timed twice: to points drawn at random from the data
// (each call fetches its vectors from memory, as a search must) and to 64
// points that stay in cache (the arithmetic alone).
// Each dataset runs in a child process so that its peak memory is its own.
//
// Usage: cover_tree_bench [-b] [dataset ...]   datasets: dense8 dense3 sparse;
// -b builds only (no queries, no bare distance timing).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "covertree/cover_tree.h"
#include "covertree/queries.h"
#include "data/kernel.h"

// Counts the heap allocations of this process, to show that queries make none.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* __libc_calloc(size_t, size_t);
static long allocation_calls = 0;
extern "C" void* malloc(size_t n) {
  ++allocation_calls;
  return __libc_malloc(n);
}
extern "C" void* realloc(void* p, size_t n) {
  ++allocation_calls;
  return __libc_realloc(p, n);
}
extern "C" void* calloc(size_t a, size_t b) {
  ++allocation_calls;
  return __libc_calloc(a, b);
}

namespace {

using clock_type = std::chrono::steady_clock;
constexpr long kMaxTimedPairs = 200000000;
bool build_only = false;  // -b: skip the queries

double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + 1e-9 * t.tv_nsec;
}

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

struct dataset_shape {
  const char* name;
  int n, dims, nonzeros;  // nonzeros == dims: dense
};

// Vectors in one block each row, as the reader allocates them; sentinel -i.
struct generated {
  std::vector<sparse_feature*> x;
  std::vector<double> y;
  sample_set set;
  ~generated() {
    for (sparse_feature* v : x) std::free(v);
  }
};

// A vector block with the given features and the sentinel -id.
sparse_feature* make_vector(std::vector<std::pair<int, double>>& features, int id) {
  std::sort(features.begin(), features.end());
  auto* v = static_cast<sparse_feature*>(std::malloc((features.size() + 1) * sizeof(sparse_feature)));
  for (size_t k = 0; k < features.size(); ++k) v[k] = {features[k].first, features[k].second};
  v[features.size()] = {-id, 0};
  return v;
}

// Dense rows have uniform values. Sparse rows are about one of 1,000 topics,
// each with 20 features and values of its own: a row keeps each of its
// topic's features with chance 0.9 (else takes a random feature and value)
// and varies the kept values by 10%. Rows drawn uniformly would all be about
// equally far apart, which no metric tree can index.
void generate(const dataset_shape& shape, int n, unsigned seed, generated* out) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::uniform_int_distribution<int> feature(1, shape.dims);
  std::normal_distribution<double> noise(0, 1);
  const bool dense = shape.nonzeros == shape.dims;

  constexpr int kTopics = 1000;
  std::vector<std::vector<std::pair<int, double>>> topics;
  if (!dense) {
    std::mt19937_64 topic_gen(7);  // the same topics for data and queries
    topics.resize(kTopics);
    for (auto& t : topics) {
      while (static_cast<int>(t.size()) < shape.nonzeros) {
        const int j = feature(topic_gen);
        bool seen = false;
        for (const auto& f : t) seen = seen || f.first == j;
        if (!seen) t.emplace_back(j, u(topic_gen));
      }
    }
  }

  out->x.resize(n);
  out->y.resize(n);
  std::vector<std::pair<int, double>> row;
  for (int i = 0; i < n; ++i) {
    row.clear();
    if (dense) {
      for (int j = 1; j <= shape.dims; ++j) row.emplace_back(j, u(gen));
    } else {
      for (const auto& [j, value] : topics[gen() % kTopics]) {
        const bool keep = u(gen) < 0.9;
        const int f = keep ? j : feature(gen);
        bool seen = false;
        for (const auto& r : row) seen = seen || r.first == f;
        if (!seen) row.emplace_back(f, keep ? value * (1 + 0.1 * noise(gen)) : u(gen));
      }
    }
    out->x[i] = make_vector(row, i);
    out->y[i] = u(gen) < 0.5 ? 1 : -1;
  }
  out->set.count = n;
  out->set.x = out->x.data();
  out->set.y = out->y.data();
}

// Time of `calls` bare tree_distance calls between pseudo-random pairs of
// points of `a`. Beyond 2e8 calls the time of the first 2e8 is scaled up.
double bare_pair_time(const std::vector<sparse_feature*>& a, long calls, const svm_settings& s) {
  const long timed = std::min(calls, kMaxTimedPairs);
  uint64_t state = 88172645463325252ull;
  double sink = 0;
  const auto start = clock_type::now();
  for (long c = 0; c < timed; ++c) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    sink += tree_distance(a[state % a.size()], a[(state >> 32) % a.size()], s);
  }
  const double t = seconds_since(start);
  if (sink == -1) std::printf("unlikely\n");
  return timed == calls ? t : t * (double(calls) / timed);
}

// Time of bare tree_distance calls from each query, as many as its search
// computed, to points of `data` drawn at random.
double bare_query_time(const std::vector<sparse_feature*>& queries, const std::vector<int>& counts,
                       const std::vector<sparse_feature*>& data, const svm_settings& s) {
  uint64_t state = 88172645463325252ull;
  double sink = 0;
  const auto start = clock_type::now();
  for (size_t q = 0; q < queries.size(); ++q) {
    const sparse_feature* u = queries[q];
    for (int c = 0; c < counts[q]; ++c) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      sink += tree_distance(u, data[state % data.size()], s);
    }
  }
  const double t = seconds_since(start);
  if (sink == -1) std::printf("unlikely\n");
  return t;
}

double peak_memory_mb() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

// Nearest distances by a full scan, for a few queries.
double scan_nearest(const generated& data, const sparse_feature* q, const svm_settings& s) {
  double best = 1e300;
  for (const sparse_feature* v : data.x) best = std::min(best, tree_distance(q, v, s));
  return best;
}

void run(const dataset_shape& shape) {
  svm_settings settings;
  settings.kernel_type = LINEAR;
  const int queries = 10000;
  generated data, probe;
  generate(shape, shape.n, 1, &data);
  generate(shape, queries, 2, &probe);
  // Self values of the query points are set outside the timed loops.
  for (sparse_feature* q : probe.x) compute_self_value(q, settings);

  std::printf("\n== %s: %d points x %d features (%d non-zeros per row)\n", shape.name, shape.n,
              shape.dims, shape.nonzeros);
  cover_tree ct(&settings, 0, true);
  const double cpu_start = cpu_seconds();
  auto start = clock_type::now();
  add_points(&ct, &data.set);
  const double build = seconds_since(start);
  const double build_cpu = cpu_seconds() - cpu_start;
  // Read as unsigned: a build of more than 2^31 distances wraps the counter.
  const long build_dists = ct.dist_count;
  std::printf("build:  %.3f s, %ld distances (%.1f per point)%s\n", build, build_dists,
              double(build_dists) / shape.n,
              !build_only && build_dists > kMaxTimedPairs ? "; bare times below scaled from 2e8 calls" : "");
  // On a shared machine the processor time is the steadier figure.
  std::printf("        processor time %.3f s\n", build_cpu);
  const std::vector<sparse_feature*> hot(data.x.begin(), data.x.begin() + 64);
  if (!build_only) {
    const double build_bare = bare_pair_time(data.x, build_dists, settings);
    const double build_hot = bare_pair_time(hot, build_dists, settings);
    std::printf("        bare distances: random pairs %.3f s (ratio %.2f), cached pairs %.3f s (ratio %.2f)\n",
                build_bare, build / build_bare, build_hot, build / build_hot);
  }
  std::printf("        levels %d .. %d, %d nodes in use\n", ct.tree->rt_max_lev,
              ct.tree->rt_min_lev, ct.pool_used);

  if (build_only) {
    std::printf("memory: peak resident %.0f MB\n", peak_memory_mb());
    return;
  }
  std::vector<int> counts(queries);
  tree_search search(ct);
  for (int k : {1, 10}) {
    // The counter is 32 bits wide: count each phase from 0.
    search.dist_count = 0;
    const int before = 0;
    const long allocations_before = allocation_calls;
    double sink = 0;
    start = clock_type::now();
    for (int i = 0; i < queries; ++i) {
      sparse_feature* q = probe.x[i];
      const int64_t query_start = search.dist_count;
      prepare_query(ct, search, q);
      if (k == 1) {
        sink += nearest_node(ct, search, q)->ind()[0];
      } else {
        const node_set* set = knn_candidates(ct, search, q, k);
        sort_candidates(ct, search, q, set, k);
        sink += sorted_node(search, k - 1)->ind()[0];
      }
      counts[i] = search.dist_count - query_start;
    }
    const double t = seconds_since(start);
    const long allocations = allocation_calls - allocations_before;
    const long dists = search.dist_count - before;
    const double bare = bare_query_time(probe.x, counts, data.x, settings);
    const double bare_hot = bare_query_time(probe.x, counts, hot, settings);
    const double per_query = double(dists) / queries;
    std::printf("%2d-NN:  %.3f s, %.1f distances per query (%.4f%% of a scan), %ld heap allocations\n",
                k, t, per_query, 100 * per_query / shape.n, allocations);
    std::printf("        bare distances: to random points %.3f s (ratio %.2f), to cached points %.3f s (ratio %.2f)\n",
                bare, t / bare, bare_hot, t / bare_hot);
    if (sink < 0) std::printf("unlikely\n");
  }

  // Base 2 searches are exact: check a few against a full scan.
  const int checks = shape.n > 200000 ? 20 : 100;
  int equal = 0;
  for (int i = 0; i < checks; ++i) {
    sparse_feature* q = probe.x[i];
    prepare_query(ct, search, q);
    const ct_node* n = nearest_node(ct, search, q);
    equal += tree_distance(n->x()[0], q, settings) == scan_nearest(data, q, settings);
  }
  std::printf("check:  %d of %d nearest nodes equal a full scan\n", equal, checks);
  std::printf("memory: peak resident %.0f MB\n", peak_memory_mb());
}

}  // namespace

int main(int argc, char** argv) {
  const dataset_shape shapes[] = {
      {"dense8", 100000, 8, 8},
      {"dense3", 1000000, 3, 3},
      {"sparse", 100000, 1000, 20},  // 1,000 topics, see generate()
  };
  std::vector<const dataset_shape*> chosen;
  int named = 0;
  for (int a = 1; a < argc; ++a) {
    if (std::strcmp(argv[a], "-b") == 0)
      build_only = true;
    else
      ++named;
  }
  for (const dataset_shape& s : shapes) {
    bool wanted = named == 0;
    for (int a = 1; a < argc; ++a) wanted = wanted || std::strcmp(argv[a], s.name) == 0;
    if (wanted) chosen.push_back(&s);
  }
  for (const dataset_shape* s : chosen) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      run(*s);
      std::fflush(stdout);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}
