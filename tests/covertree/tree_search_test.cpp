// A search state's two ways of keeping its distance cache: the per-query
// table finds what the cache of every node finds, for queries met one run
// of searches at a time, however wide a query grows it.
#include <gtest/gtest.h>

#include <string>

#include "covertree/queries.h"
#include "covertree/tree_search.h"
#include "tests/covertree/tree_fixture.h"

namespace {

TEST(TreeSearch, PerQueryTableGivesTheDenseCachesAnswersAndCounts) {
  point_table points = random_points(3000, 3, 41);
  for (int i = 0; i < 30; ++i) points.add({0.25, 0.5, 0.75});  // coincident: a merged node
  svm_settings settings;
  cover_tree ct(&settings, 0, true);
  add_points(&ct, &points.set);
  point_table queries = random_points(40, 3, 42);
  queries.add({0.25, 0.5, 0.75});
  tree_search dense(ct), per_query(ct, cache_mode::per_query);
  ASSERT_EQ(per_query.cache, nullptr);
  const int first_slots = 1 << per_query.slot_bits;
  struct search_case {
    const char* name;
    int k;  // 1: nearest_node; else knn_candidates with k
  };
  // The wide k makes a query touch more nodes than the first table holds.
  const search_case cases[] = {{"nearest node", 1}, {"3 nearest", 3}, {"400 nearest", 400}};
  for (const search_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case meets the queries anew: the dense cache would otherwise still
    // hold distances of a vector the per-query table has long let go.
    forget_cached_distances(dense);
    forget_cached_distances(per_query);
    for (int q = 0; q < queries.size(); ++q) {
      sparse_feature* v = queries[q];
      // Two searches of one vector in a row: the second meets the first's distances.
      for (int again = 0; again < 2; ++again) {
        tree_search* states[] = {&dense, &per_query};
        std::string found[2];
        for (int s = 0; s < 2; ++s) {
          prepare_query(ct, *states[s], v);
          if (c.k == 1) {
            found[s] = std::to_string(nearest_node(ct, *states[s], v)->id);
          } else {
            const node_set* set = knn_candidates(ct, *states[s], v, c.k);
            for (int j = 0; j < set->count; ++j) found[s] += std::to_string(set->s[j]->id) + " ";
          }
        }
        ASSERT_EQ(found[0], found[1]) << "query " << q;
        ASSERT_EQ(dense.dist_count, per_query.dist_count) << "query " << q;
      }
    }
  }
  EXPECT_GT(1 << per_query.slot_bits, first_slots);
  // Forgetting empties the table: the next search computes every distance again.
  forget_cached_distances(dense);
  forget_cached_distances(per_query);
  prepare_query(ct, dense, queries[0]);
  prepare_query(ct, per_query, queries[0]);
  nearest_node(ct, dense, queries[0]);
  nearest_node(ct, per_query, queries[0]);
  EXPECT_EQ(dense.dist_count, per_query.dist_count);
}

}  // namespace
