#pragma once
// Values read back from a program's report, to compare a selection table's
// line with the report of the run it stands for.
#include <cstdio>
#include <cstdlib>
#include <string>

// The last "Accuracy  = " of a report (a -v run's overall line), in a
// selection table's "%.2f" percent; "" when there is none.
inline std::string reported_accuracy(const std::string& out) {
  const std::string key = "Accuracy  = ";
  const size_t at = out.rfind(key);
  if (at == std::string::npos) return "";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", 100 * std::strtod(out.c_str() + at + key.size(), nullptr));
  return text;
}
