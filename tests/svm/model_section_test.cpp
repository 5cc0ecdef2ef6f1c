/*
 * Checks the text section that stores a trained model: the exact text written, predictions after
 * reading it back, the freedom of layout the reader allows, and its refusal of bad input. Sections
 * are written to and read from memory streams, so no model file is needed. Support vectors are
 * stored as ids into a sample set, which is why each read is given the set and the loaded model
 * points at its vectors. Bad input ends in one of two ways: an unknown name gives a null model and
 * a message on standard error, while a malformed section exits the process and needs a death test.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "data/print.h"
#include "svm/trained_svm.h"
#include "tests/svm/svm_fixtures.h"

namespace {

// open_memstream sets the buffer and size reliably only after a flush or close, so the stream is
// closed before they are read. The buffer is malloc'd and belongs to the caller, hence the free.
std::string section_text(const trained_svm* model) {
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* stream = open_memstream(&buffer, &size);
  write_svm_section(stream, model);
  std::fclose(stream);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

// A read-only stream over `text`; the caller closes it.
std::FILE* text_stream(const std::string& text) {
  static std::vector<std::string> keep;  // fmemopen needs the buffer alive
  keep.push_back(text);
  return fmemopen(&keep.back()[0], keep.back().size(), "r");
}

// The 18 points have ids 0 to 17, which the tests below rely on for the first and last valid id.
class ModelSection : public ::testing::Test {
 protected:
  void SetUp() override {
    print_hook = print_nothing;
    make_two_class(points, 18, 2, 5);
  }
  void TearDown() override { print_hook = print_to_stdout; }
  owned_set points;
};

TEST_F(ModelSection, WritesSupportVectorsAsSampleIds) {
  // The model is put together by hand from local arrays, so it is never handed to
  // free_trained_svm.
  trained_svm m;
  m.settings.svm_type = C_SVC;
  m.settings.kernel_type = RBF;
  m.settings.gamma = 0.5;
  m.nr_class = 2;
  m.total_sv = 2;
  // An id is written negated: points 4 and 17 appear as -4 and -17, each after its coefficient.
  sparse_feature* sv[] = {points.set()->x[4], points.set()->x[17]};
  double coef[] = {0.75, -1};
  // Two classes need one row of coefficients and, for their single pair, one offset.
  double* rows[] = {coef};
  double rho[] = {0.5};
  int label[] = {1, -1};
  int nr_sv[] = {1, 1};
  m.SV = sv;
  m.coefficients = rows;
  m.rho = rho;
  m.label = label;
  m.nr_sv = nr_sv;
  // The RBF kernel writes gamma but neither degree nor coef0, and null probability arrays leave
  // out their lines.
  EXPECT_EQ(section_text(&m),
            "svm_type c_svc\nkernel_type rbf\ngamma 0.5\nnr_class 2\ntotal_sv 2\nrho 0.5\nlabel 1 -1\n"
            "nr_sv 1 1\nSV\n0.75 -4\n-1 -17\n");

  // The polynomial kernel writes all three parameters, and the probability lines now appear
  // between label and nr_sv.
  m.settings.kernel_type = POLY;
  m.settings.degree = 3;
  m.settings.coef0 = 1.25;
  double probA[] = {-2.5}, probB[] = {0.125};
  m.probA = probA;
  m.probB = probB;
  EXPECT_EQ(section_text(&m),
            "svm_type c_svc\nkernel_type polynomial\ndegree 3\ngamma 0.5\ncoef0 1.25\nnr_class 2\ntotal_sv 2\n"
            "rho 0.5\nlabel 1 -1\nprobA -2.5\nprobB 0.125\nnr_sv 1 1\nSV\n0.75 -4\n-1 -17\n");
}

TEST_F(ModelSection, OneClassModelWritesEmptyLists) {
  owned_set same;
  // All three points carry label 3, so there is one class and no pair to separate: no offsets and
  // no support vectors. The rho line is still written, with nothing after its key, and the reader
  // must accept that.
  for (int i = 0; i < 3; ++i) same.add(3, {1.0 + i});
  svm_settings s = kernel_settings(LINEAR);
  trained_svm* model = train_svm(same.set(), &s);
  std::string text = section_text(model);
  EXPECT_EQ(text, "svm_type c_svc\nkernel_type linear\nnr_class 1\ntotal_sv 0\nrho\nlabel 3\nnr_sv 0\nSV\n");
  std::FILE* in = text_stream(text);
  trained_svm* back = svm_load_model2(in, same.set());
  std::fclose(in);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->total_sv, 0);
  EXPECT_EQ(predict_label(back, same.set()->x[0]), 3);
  free_trained_svm(back);
  free_trained_svm(model);
}

// Every formulation, written and read back, predicts as before.
TEST_F(ModelSection, RoundTripPredictsTheSame) {
  owned_set three, target;
  make_multi_class(three, 40, 3, 2);
  make_regression(target, 30, 2, 6);
  const struct {
    int svm_type, kernel_type, probability;
    owned_set* data;
  } cases[] = {
      {C_SVC, RBF, 1, &three},         {C_SVC, POLY, 0, &points},      {NU_SVC, LINEAR, 0, &points},
      {ONE_CLASS, SIGMOID, 0, &points}, {EPSILON_SVR, RBF, 1, &target}, {NU_SVR, POLY, 0, &target},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.svm_type) + "/" + kernel_name(c.kernel_type));
    svm_settings s = kernel_settings(c.kernel_type);
    s.svm_type = c.svm_type;
    s.probability_estimates = c.probability;
    s.C = 3;
    trained_svm* model = train_svm(c.data->set(), &s);
    std::FILE* in = text_stream(section_text(model));
    // Reading against the same set turns the ids back into the same pointers, so the support
    // vectors below can be compared by address. They stay the property of the set, which is what
    // owns_vectors being false records.
    trained_svm* back = svm_load_model2(in, c.data->set());
    std::fclose(in);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->total_sv, model->total_sv);
    EXPECT_EQ(back->probB == nullptr, model->probB == nullptr);
    EXPECT_EQ(back->probA == nullptr, model->probA == nullptr);
    EXPECT_FALSE(back->owns_vectors);
    for (int i = 0; i < model->total_sv; ++i) EXPECT_EQ(back->SV[i], model->SV[i]);
    // Offsets are stored with six digits, so decision values move by as
    // much; only a value that close to 0 may change its label.
    int values = model->nr_class * (model->nr_class - 1) / 2;
    for (int t = 0; t < c.data->size(); ++t) {
      const sparse_feature* x = c.data->set()->x[t];
      std::vector<double> before(values), after(values);
      decision_values(model, x, before.data());
      decision_values(back, x, after.data());
      bool near_zero = false;
      for (int p = 0; p < values; ++p) {
        // The rounding error of a stored offset grows with its size, so the tolerance does too: an
        // offset of 9 allows 1e-4.
        EXPECT_NEAR(after[p], before[p], 1e-5 * (1 + std::fabs(model->rho[p]))) << t;
        near_zero = near_zero || std::fabs(before[p]) < 1e-5 * (1 + std::fabs(model->rho[p]));
      }
      bool regression = c.svm_type == EPSILON_SVR || c.svm_type == NU_SVR;  // the value was compared above
      if (!regression && !near_zero) {
        EXPECT_EQ(predict_label(back, x), predict_label(model, x)) << t;
      }
    }
    free_trained_svm(back);
    free_trained_svm(model);
  }
}

// Keys in another order, values spread over lines, two sections in a row:
// each read stops after its last support vector and the blank space behind it.
TEST_F(ModelSection, ReaderTakesAnyOrderAndWhiteSpace) {
  // The keys may come in any order, except that nr_class has to precede the lists whose lengths
  // follow from it. Words behind SV on its line are skipped, then each support vector is a
  // coefficient and an id, here split over two lines for the first one.
  std::string first =
      "nr_class 2 kernel_type linear\nsvm_type c_svc total_sv 2\nlabel\n-1\n1 nr_sv 1\n1 rho\n0.25\nSV  ignored words\n"
      "0.5\n0\n-0.5 -3\n\n\n";
  // A regression section needs neither label nor nr_sv, and may give probA without probB.
  std::string second = "svm_type epsilon_svr\nkernel_type rbf\ngamma 2\nnr_class 2\ntotal_sv 1\nrho -1\nprobA 0.3\nSV\n2 -1\n";
  std::FILE* in = text_stream(first + second);
  trained_svm* a = svm_load_model2(in, points.set());
  ASSERT_NE(a, nullptr);
  // The position must be checked before the second read: the three newlines are consumed, but not
  // a byte of the next section.
  EXPECT_EQ(std::ftell(in), static_cast<long>(first.size()));
  trained_svm* b = svm_load_model2(in, points.set());
  std::fclose(in);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->label[0], -1);
  EXPECT_EQ(a->SV[0], points.set()->x[0]) << "id 0 is the first point";
  EXPECT_EQ(a->SV[1], points.set()->x[3]);
  // Row 0, second support vector: coefficients are indexed by row first, although the text lists
  // them by vector.
  EXPECT_EQ(a->coefficients[0][1], -0.5);
  EXPECT_EQ(a->rho[0], 0.25);
  EXPECT_EQ(b->settings.svm_type, EPSILON_SVR);
  EXPECT_EQ(b->settings.gamma, 2);
  EXPECT_EQ(b->probB, nullptr);
  EXPECT_EQ(b->probA[0], 0.3);
  EXPECT_EQ(b->SV[0], points.set()->x[1]);
  free_trained_svm(a);
  free_trained_svm(b);
}

TEST_F(ModelSection, UnknownNamesGiveNoModel) {
  // The bad name may come after valid keys, as in the second case, and what was read until then is
  // dropped. The third message quotes the unknown key.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"svm_type c_svr\n", "unknown svm type.\n"},
      {"nr_class 2\nrho 1\nkernel_type gauss\n", "unknown kernel function.\n"},
      {"svm_type c_svc\nweights 1 2\n", "unknown text in model file: [weights]\n"},
  };
  for (const auto& c : cases) {
    std::FILE* in = text_stream(c.text);
    ::testing::internal::CaptureStderr();
    // The reader returns here instead of exiting and leaves the stream open, so the test closes
    // it.
    EXPECT_EQ(svm_load_model2(in, points.set()), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
    std::fclose(in);
  }
  // A null stream also gives a null model.
  EXPECT_EQ(svm_load_model2(nullptr, points.set()), nullptr);
}

// Reads `text` with standard output sent to the death test's pipe and
// standard error discarded, so that only what goes to standard output is seen.
void read_with_stdout_only(const std::string& text, const sample_set* points) {
  // Death tests match only what arrives on standard error. Its descriptor is therefore duplicated
  // before being pointed at /dev/null, and the duplicate then becomes standard output. Nothing is
  // restored, since this runs in the death test's child process.
  int pipe = dup(STDERR_FILENO);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, STDERR_FILENO);
  dup2(pipe, STDOUT_FILENO);
  std::FILE* in = text_stream(text);
  svm_load_model2(in, points);
}

TEST_F(ModelSection, MalformedSectionEndsTheProgram) {
  // A valid beginning that promises one support vector, so the cases built on it fail only in what
  // follows. With ids ending at 17, -18 is one past the last point, and a positive id is refused
  // because ids are stored negated.
  const std::string head = "svm_type c_svc\nkernel_type linear\nnr_class 2\ntotal_sv 1\nrho 0\nlabel 1 -1\nnr_sv 1 0\n";
  // Sizes must agree with each other: nr_sv 1 0 adds up to 1, not 3, and one offset read for two
  // classes does not suit three. The large counts still fit an int: 46340 classes make 1073674630
  // pairs, far more offsets than the two in the stream.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"end before SV", "svm_type c_svc\nkernel_type linear\nnr_class 2\n"},
      {"empty stream", ""},
      {"kernel name missing", "kernel_type"},
      {"number that is not one", "nr_class two\n"},
      {"end inside the support vectors", head + "SV\n0.5"},
      {"coefficient that is not a number", head + "SV\nx -1\n"},
      {"id past the last point", head + "SV\n0.5 -18\n"},
      {"positive id", head + "SV\n0.5 1\n"},
      {"list before nr_class", "svm_type c_svc\nrho 0.5\nnr_class 2\n"},
      {"label before nr_class", "label 1 -1\nnr_class 2\n"},
      {"no classes", "nr_class 0\n"},
      {"per-class counts that disagree with total_sv",
       "svm_type c_svc\nkernel_type linear\nnr_class 2\ntotal_sv 3\nrho 0\nlabel 1 -1\nnr_sv 1 0\nSV\n"},
      {"classifier without nr_sv", "svm_type c_svc\nkernel_type linear\nnr_class 2\ntotal_sv 0\nrho 0\nlabel 1 -1\nSV\n"},
      {"lists sized for another class count",
       "svm_type c_svc\nnr_class 2\nrho 0\nlabel 1 -1\nnr_sv 0 0\nnr_class 3\ntotal_sv 0\nSV\n"},
      {"no offsets", "svm_type epsilon_svr\nkernel_type rbf\nnr_class 2\ntotal_sv 0\nSV\n"},
      {"negative total_sv", "nr_class 2\ntotal_sv -1\n"},
      // counts whose values the rest of the stream cannot hold, refused
      // before anything is allocated for them
      {"support vectors the stream cannot hold",
       "svm_type one_class\nkernel_type linear\nnr_class 2\ntotal_sv 2000000000\nrho 0\nSV\n0.5 0\n"},
      {"offsets the stream cannot hold", "svm_type c_svc\nnr_class 46340\nrho 0.5 0.25\n"},
      {"labels the stream cannot hold", "svm_type c_svc\nnr_class 40000\nlabel 1 2\n"},
      {"gamma nan", "svm_type c_svc\nkernel_type rbf\ngamma nan\n"},
      {"coef0 infinite", "svm_type c_svc\nkernel_type sigmoid\ngamma 1\ncoef0 inf\n"},
      {"token longer than 80 characters", "nr_class " + std::string(90, '1') + "\n"},
      // every line ends with a newline: a stream without it was cut
      {"cut after the last id", head + "SV\n0.5 -1"},
      {"cut after SV", "svm_type c_svc\nkernel_type linear\nnr_class 2\ntotal_sv 0\nrho 0\nlabel 1 -1\nnr_sv 0 0\nSV"},
  };
  for (const auto& c : cases) {
    // The pattern is anchored at both ends, so any further output fails the case, as does a read
    // that returns instead of exiting with code 1.
    EXPECT_EXIT(read_with_stdout_only(c.text, points.set()), ::testing::ExitedWithCode(1),
                "^Error n svm_load_model2\n$")
        << c.name;
  }
}

}  // namespace
