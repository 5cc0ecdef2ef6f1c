// A trained SVM sent as bytes between MPI ranks comes back bit for bit: the
// same numbers, the same support vectors, the same predictions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "data/print.h"
#include "svm/model_bytes.h"
#include "svm/trained_svm.h"
#include "tests/svm/svm_fixtures.h"

namespace {

// The bytes of `n` values, for comparisons that must be exact (NaN too).
template <class T>
std::string bytes_of(const T* values, long n) {
  // An absent array gets a text of its own, so two null pointers compare equal whatever `n` is,
  // and no string is built from a null pointer.
  if (values == nullptr) return "null";
  return std::string(reinterpret_cast<const char*>(values), n * sizeof(T));
}

TEST(ModelBytes, AModelComesBackBitForBit) {
  print_hook = print_nothing;
  owned_set two, three, target;
  make_two_class(two, 30, 2, 5);
  make_multi_class(three, 40, 3, 2);
  make_regression(target, 30, 2, 6);
  // Each row trains one model. The three-class set makes the pairwise arrays longer than one
  // entry: k = 3 gives 3 pairs and 2 coefficient rows, where k = 2 gives 1 and 1.
  const struct {
    int svm_type, kernel_type, probability;
    owned_set* data;
  } cases[] = {
      {C_SVC, RBF, 1, &three},        {C_SVC, POLY, 0, &two},         {NU_SVC, LINEAR, 1, &two},
      {ONE_CLASS, SIGMOID, 0, &two},  {EPSILON_SVR, RBF, 1, &target}, {NU_SVR, POLY, 0, &target},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.svm_type) + "/" + kernel_name(c.kernel_type));
    svm_settings s = kernel_settings(c.kernel_type);
    s.svm_type = c.svm_type;
    s.probability_estimates = c.probability;
    s.C = 3;
    const sample_set* set = c.data->set();
    trained_svm* model = train_svm(set, &s);

    byte_writer out;
    // Support vectors travel as sample ids, not as features. The reader turns each id back into a
    // pointer through `set->x`, so both sides must number the samples alike.
    pack_trained_svm(*model, [](const sparse_feature* v) { return sample_id(v); }, out);
    const std::string bytes = out.take();
    byte_reader in(bytes);
    trained_svm* back = unpack_trained_svm(in, [&](int32_t k) { return set->x[k]; });
    EXPECT_TRUE(in.at_end());

    EXPECT_EQ(std::memcmp(&back->settings, &model->settings, sizeof(svm_settings)), 0);
    // These two must match before going on, because the loops and byte counts below use the sizes
    // of `model` to index the arrays of `back` too.
    ASSERT_EQ(back->nr_class, model->nr_class);
    ASSERT_EQ(back->total_sv, model->total_sv);
    const int k = model->nr_class, pairs = k * (k - 1) / 2, n = model->total_sv;
    // Compares addresses, not features: each id must lead back to the very same row of `set`.
    for (int i = 0; i < n; ++i) EXPECT_EQ(back->SV[i], model->SV[i]) << i;
    for (int r = 0; r < k - 1; ++r)
      EXPECT_EQ(bytes_of(back->coefficients[r], n), bytes_of(model->coefficients[r], n)) << r;
    EXPECT_EQ(bytes_of(back->rho, pairs), bytes_of(model->rho, pairs));
    // Without `probB`, at most one value of `probA` is compared; if `probA` is null as well, the
    // count goes unused.
    const int prob_a = model->probB == nullptr ? 1 : pairs;
    EXPECT_EQ(bytes_of(back->probA, prob_a), bytes_of(model->probA, prob_a));
    EXPECT_EQ(bytes_of(back->probB, pairs), bytes_of(model->probB, pairs));
    EXPECT_EQ(bytes_of(back->label, k), bytes_of(model->label, k));
    EXPECT_EQ(bytes_of(back->nr_sv, k), bytes_of(model->nr_sv, k));
    // The vectors still belong to the sample set, which therefore has to outlive `back`.
    EXPECT_FALSE(back->owns_vectors);
    for (int t = 0; t < set->count; ++t) {
      // Both buffers start as zeros, so entries that `decision_values` leaves unwritten compare
      // equal.
      std::vector<double> before(pairs), after(pairs);
      decision_values(model, set->x[t], before.data());
      decision_values(back, set->x[t], after.data());
      EXPECT_EQ(bytes_of(after.data(), pairs), bytes_of(before.data(), pairs)) << t;
    }
    free_trained_svm(back);
    free_trained_svm(model);
  }
  print_hook = print_to_stdout;
}

TEST(ModelBytes, AShortMessageEndsTheProgramInsteadOfReadingOn) {
  owned_set two;
  make_two_class(two, 20, 2, 3);
  svm_settings s = kernel_settings(RBF);
  print_hook = print_nothing;
  trained_svm* model = train_svm(two.set(), &s);
  print_hook = print_to_stdout;
  byte_writer out;
  pack_trained_svm(*model, [](const sparse_feature* v) { return sample_id(v); }, out);
  // Dropping a single byte leaves everything before the last value intact, so the reader has to
  // notice the shortage at the very end.
  const std::string cut = out.bytes().substr(0, out.bytes().size() - 1);
  free_trained_svm(model);
  // The statement runs in a child process, which must exit with an error and print this message to
  // stderr; the test process itself carries on.
  EXPECT_DEATH(
      {
        byte_reader in(cut);
        unpack_trained_svm(in, [&](int32_t k) { return two.set()->x[k]; });
      },
      "a task result is shorter than its reader expects");
}

}  // namespace
