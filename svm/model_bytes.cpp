/*
 * Flattens a trained model into a byte stream and rebuilds it on the other side. The stream
 * carries no field names, so unpack_trained_svm must read in exactly the order and types that
 * pack_trained_svm writes; a change to one needs the same change in the other. Lists that can be
 * missing go through put_optional and get_optional, and their lengths come from the class count.
 */
#include "svm/model_bytes.h"

#include "data/alloc.h"

namespace {

// An array that may be absent: its length (-1 when null), then its values.
template <class T>
void put_optional(byte_writer& out, const T* values, int64_t n) {
  out.put<int64_t>(values == nullptr ? -1 : n);
  if (values != nullptr) out.put_array(values, static_cast<std::size_t>(n));
}

template <class T>
T* get_optional(byte_reader& in, const char* label) {
  // A negative length leaves nothing more to read for this list, so the reader already stands at
  // the next field.
  const int64_t n = in.get<int64_t>();
  if (n < 0) return nullptr;
  T* values = alloc_array<T>(static_cast<std::size_t>(n), label);
  in.get_array(values, static_cast<std::size_t>(n));
  return values;
}

// Pairs of classes, one against one: 4 classes give 4 * 3 / 2 = 6. Widened before the product, so
// that it cannot overflow an int.
int64_t pair_count(const trained_svm& m) { return int64_t{m.nr_class} * (m.nr_class - 1) / 2; }

}  // namespace

void pack_trained_svm(const trained_svm& model,
                      const std::function<int32_t(const sparse_feature*)>& position_of,
                      byte_writer& out) {
  // The settings go out as raw memory, so the copy's pointers are cleared first: an address means
  // nothing to the process that reads it.
  svm_settings settings = model.settings;
  settings.weight_count = 0;
  settings.weight_labels = nullptr;
  settings.weights = nullptr;
  out.put(settings);
  out.put<int32_t>(model.nr_class);
  out.put<int32_t>(model.total_sv);
  for (int k = 0; k < model.total_sv; ++k) out.put<int32_t>(position_of(model.SV[k]));
  // With no coefficients the row count is -1, which also keeps the loop below from running.
  const int rows = model.coefficients == nullptr ? -1 : model.nr_class - 1;
  out.put<int32_t>(rows);
  for (int r = 0; r < rows; ++r) out.put_array(model.coefficients[r], model.total_sv);
  put_optional(out, model.rho, pair_count(model));
  // Regression keeps one Laplace scale in probA and no probB.
  put_optional(out, model.probA, model.probB == nullptr ? 1 : pair_count(model));
  put_optional(out, model.probB, pair_count(model));
  put_optional(out, model.label, model.nr_class);
  put_optional(out, model.nr_sv, model.nr_class);
}

trained_svm* unpack_trained_svm(byte_reader& in,
                                const std::function<sparse_feature*(int32_t)>& vector_at) {
  auto* model = new trained_svm();
  model->settings = in.get<svm_settings>();
  model->nr_class = in.get<int32_t>();
  model->total_sv = in.get<int32_t>();
  model->SV = alloc_array<sparse_feature*>(model->total_sv, "model->SV");
  for (int k = 0; k < model->total_sv; ++k) model->SV[k] = vector_at(in.get<int32_t>());
  const int rows = in.get<int32_t>();
  // Zero rows still make an array; -1 leaves coefficients as the constructor set it.
  if (rows >= 0) {
    model->coefficients = alloc_array<double*>(rows, "model->sv_coef");
    for (int r = 0; r < rows; ++r) {
      model->coefficients[r] = alloc_array<double>(model->total_sv, "model->sv_coef[i]");
      in.get_array(model->coefficients[r], model->total_sv);
    }
  }
  model->rho = get_optional<double>(in, "model->rho");
  model->probA = get_optional<double>(in, "model->probA");
  model->probB = get_optional<double>(in, "model->probB");
  model->label = get_optional<int>(in, "model->label");
  model->nr_sv = get_optional<int>(in, "model->nSV");
  return model;
}
