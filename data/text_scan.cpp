#include "data/text_scan.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace text_scan {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_xdigit(char c) {
  char l = lower(c);
  return is_digit(c) || (l >= 'a' && l <= 'f');
}

// Reads the letters of `word` in any case. A mismatching character is
// consumed, as the stdio conversion consumes it.
bool expect_letters(const char*& p, const char* end, const char* word) {
  for (; *word; ++word) {
    if (p == end) return false;
    if (lower(*p++) != *word) return false;
  }
  return true;
}

// The collected characters are converted by strtod, as the stdio conversion
// does, so the values agree to the last bit.
double convert(const char* start, const char* stop) {
  std::string text(start, stop);
  return std::strtod(text.c_str(), nullptr);
}

bool scan_hex(const char*& p, const char* start, bool has_sign, double* value) {
  p += 2;  // "0x"
  bool got_digit = false, got_dot = false, got_exp = false;
  for (;; ++p) {
    char c = *p;
    if (is_digit(c) || (!got_exp && is_xdigit(c))) {
      got_digit = true;
    } else if (got_exp && (p[-1] == 'p' || p[-1] == 'P') && (c == '-' || c == '+')) {
      // the exponent's sign, only right after the 'p'
    } else if (got_digit && !got_exp && (c == 'p' || c == 'P')) {
      got_exp = got_dot = true;
    } else if (!got_dot && c == '.') {
      got_dot = true;
    } else {
      break;
    }
  }
  if (p - start == 2 + (has_sign ? 1 : 0)) return false;  // "0x" alone
  *value = convert(start, p);
  return true;
}

}  // namespace

bool scan_special_double(const char*& p, const char* end, const char* start, bool has_sign,
                         double* value) {
  char c = lower(*p);
  if (c == '0') return scan_hex(p, start, has_sign, value);
  if (c == 'n') {
    if (!expect_letters(p, end, "nan")) return false;
  } else {
    if (!expect_letters(p, end, "inf")) return false;
    if (p != end && lower(*p) == 'i' && !expect_letters(p, end, "inity")) return false;
  }
  *value = convert(start, p);
  return true;
}

double convert_decimal_slow(const char* start, const char* stop) { return convert(start, stop); }

}  // namespace text_scan
