#include "tools/noise/edited_writer.h"

#include <cstdio>

#include "data/output_file.h"

namespace {

bool opened(const output_file& f, const char* what) {
  if (!f.is_open()) std::fprintf(stderr, "can't create %s %s\n", what, f.name().c_str());
  return f.is_open();
}

// Reports a failed write (full disk, I/O error); the file is then dropped.
bool finished(output_file& f, const char* what) {
  if (f.finish()) return true;
  std::fprintf(stderr, "can't write %s %s\n", what, f.name().c_str());
  f.discard();
  return false;
}

bool committed(output_file& f, const char* what) {
  if (f.commit()) return true;
  std::fprintf(stderr, "can't write %s %s\n", what, f.name().c_str());
  return false;
}

// Label and features of one sample, each field ended by a tab.
void write_sample(std::FILE* out, double label, const sparse_feature* x) {
  std::fprintf(out, "%f\t", label);
  for (; x->index > 0; ++x) std::fprintf(out, "%d:%g\t", x->index, x->value);
}

const char* const edited_file = "edited dataset file";
const char* const id_file = "id file";

}  // namespace

bool write_edited(const std::string& name, const sample_set* set, const char* removed) {
  std::printf("%s\n", name.c_str());
  output_file out(name);
  if (!opened(out, edited_file)) return false;
  for (int i = 0; i < set->count; ++i) {
    if (removed[i]) continue;
    write_sample(out.stream(), set->y[i], set->x[i]);
    std::fprintf(out.stream(), "#%d\t\n", sentinel_of(set->x[i])->index);
  }
  return committed(out, edited_file);
}

bool write_edited_with_ids(const std::string& name, const sample_set* set, const char* removed) {
  std::printf("%s\n", name.c_str());
  output_file out(name);
  if (!opened(out, edited_file)) return false;
  output_file ids(name + ".id");
  if (!opened(ids, id_file)) return false;
  for (int i = 0; i < set->count; ++i) {
    if (!removed[i]) write_sample(out.stream(), set->y[i], set->x[i]);
    std::fputs(removed[i] ? "1\n" : "0\n", ids.stream());
    if (!removed[i]) std::fputc('\n', out.stream());
  }
  // Both are complete before either replaces an earlier file, so that a
  // failed run never leaves a new edited dataset beside an old .id file.
  const bool edited_ok = finished(out, edited_file);
  const bool ids_ok = finished(ids, id_file);
  if (!edited_ok || !ids_ok) return false;
  return committed(out, edited_file) && committed(ids, id_file);
}
