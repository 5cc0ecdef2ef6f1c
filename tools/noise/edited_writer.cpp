#include "tools/noise/edited_writer.h"

#include <cstdio>
#include <memory>
#include <utility>

namespace {

struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

file_ptr create_file(const std::string& name, const char* what) {
  file_ptr f(std::fopen(name.c_str(), "w"));
  if (!f) std::fprintf(stderr, "can't create %s %s\n", what, name.c_str());
  return f;
}

// Closes the file and reports a failed write (full disk, I/O error).
bool finish_file(file_ptr f, const std::string& name, const char* what) {
  const bool failed = std::ferror(f.get()) != 0;
  const bool closed = std::fclose(f.release()) == 0;
  if (failed || !closed) {
    std::fprintf(stderr, "can't write %s %s\n", what, name.c_str());
    return false;
  }
  return true;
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
  file_ptr out = create_file(name, edited_file);
  if (!out) return false;
  for (int i = 0; i < set->count; ++i) {
    if (removed[i]) continue;
    write_sample(out.get(), set->y[i], set->x[i]);
    std::fprintf(out.get(), "#%d\t\n", sentinel_of(set->x[i])->index);
  }
  return finish_file(std::move(out), name, edited_file);
}

bool write_edited_with_ids(const std::string& name, const sample_set* set, const char* removed) {
  std::printf("%s\n", name.c_str());
  file_ptr out = create_file(name, edited_file);
  if (!out) return false;
  const std::string ids_name = name + ".id";
  file_ptr ids = create_file(ids_name, id_file);
  if (!ids) return false;
  for (int i = 0; i < set->count; ++i) {
    if (!removed[i]) write_sample(out.get(), set->y[i], set->x[i]);
    std::fputs(removed[i] ? "1\n" : "0\n", ids.get());
    if (!removed[i]) std::fputc('\n', out.get());
  }
  const bool edited_ok = finish_file(std::move(out), name, edited_file);
  const bool ids_ok = finish_file(std::move(ids), ids_name, id_file);
  return edited_ok && ids_ok;
}
