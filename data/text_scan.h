#pragma once
// Number scanning over an in-memory text, consuming exactly what the stdio
// input conversions "%lf" and "%d" consume and giving the same values, so
// that the dataset reader can parse from one buffer instead of a stream.
//
// Each scanner takes a cursor `p` into [p, end) and leaves it where the
// conversion stopped reading, on success and on failure alike: a failed
// conversion may consume input (a sign with no digits, "infin" with the
// character after it), and the reader's next attempt starts there, just as
// a following fscanf call would. The text must be followed by a '\0' at
// `end` (the scanners read it as a stop character); a '\0' before `end` is
// an ordinary character that no number contains.
#include <charconv>
#include <climits>

namespace text_scan {

// White space as the C locale's isspace sees it.
inline bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline void skip_space(const char*& p) {
  while (is_space(*p)) ++p;
}

// The parts of scan_double that ordinary decimal data never reaches.
bool scan_special_double(const char*& p, const char* end, const char* start, bool has_sign,
                         double* value);
double convert_decimal_slow(const char* start, const char* stop);

// "%lf": skips white space (newlines included), then reads the longest run
// that can begin a decimal or hexadecimal floating constant, "inf",
// "infinity" or "nan" (any case, with a sign), and converts it like strtod.
inline bool scan_double(const char*& p, const char* end, double* value) {
  skip_space(p);
  if (p == end) return false;
  const char* start = p;
  bool has_sign = *p == '-' || *p == '+';
  if (has_sign && ++p == end) return false;
  char c = *p;
  if (c == '0' && (p[1] == 'x' || p[1] == 'X')) return scan_special_double(p, end, start, has_sign, value);
  if (c == 'i' || c == 'I' || c == 'n' || c == 'N') return scan_special_double(p, end, start, has_sign, value);

  // Decimal form: digits with at most one '.', then an 'e' exponent (only
  // after a digit) whose sign may follow it directly.
  bool got_digit = false, got_dot = false, long_mantissa = false;
  unsigned long long mantissa = 0;
  int fraction_digits = 0;
  for (;; ++p) {
    c = *p;
    if (is_digit(c)) {
      got_digit = true;
      if (mantissa < 100000000000000000ULL) mantissa = mantissa * 10 + static_cast<unsigned>(c - '0');
      else long_mantissa = true;
      fraction_digits += got_dot;
    } else if (!got_dot && c == '.') {
      got_dot = true;
    } else {
      break;
    }
  }
  int exponent = 0;
  bool long_exponent = false;
  if (got_digit && (c == 'e' || c == 'E')) {
    ++p;
    bool negative_exponent = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    for (; is_digit(*p); ++p) {
      if (exponent < 10000) exponent = exponent * 10 + (*p - '0');
      else long_exponent = true;
    }
    if (negative_exponent) exponent = -exponent;
  }
  if (!got_digit) return false;  // "", "." or a sign alone

  // Both operands exact and one rounding: the correctly rounded value that
  // strtod gives too.
  static constexpr double powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                             1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                             1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  int scale = exponent - fraction_digits;
  if (!long_mantissa && !long_exponent && mantissa <= (1ULL << 53) && scale >= -22 && scale <= 22) {
    double m = static_cast<double>(mantissa);
    double v = scale >= 0 ? m * powers_of_ten[scale] : m / powers_of_ten[-scale];
    *value = *start == '-' ? -v : v;
    return true;
  }
  const char* first = *start == '+' ? start + 1 : start;
  std::from_chars_result r = std::from_chars(first, p, *value);
  if (r.ec != std::errc()) *value = convert_decimal_slow(start, p);  // out of range
  return true;
}

// The conversion under "%d": skips white space, reads a sign and decimal
// digits and converts like strtol, saturating at the long range. Callers that
// must tell an out-of-range number from a wrapped one check the long.
inline bool scan_long(const char*& p, long* value) {
  skip_space(p);
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (!is_digit(*p)) return false;
  const unsigned long long limit = negative ? static_cast<unsigned long long>(LONG_MAX) + 1 : LONG_MAX;
  unsigned long long magnitude = 0;
  bool overflow = false;
  for (; is_digit(*p); ++p) {
    unsigned digit = static_cast<unsigned>(*p - '0');
    if (magnitude > (limit - digit) / 10) overflow = true;
    else magnitude = magnitude * 10 + digit;
  }
  long result;
  if (overflow) result = negative ? LONG_MIN : LONG_MAX;
  else if (negative) result = magnitude == limit ? LONG_MIN : -static_cast<long>(magnitude);
  else result = static_cast<long>(magnitude);
  *value = result;
  return true;
}

// "%d": scan_long, keeping the low int of the result as fscanf does.
inline bool scan_int(const char*& p, int* value) {
  long result;
  if (!scan_long(p, &result)) return false;
  *value = static_cast<int>(result);
  return true;
}

// "#%s": a '#', white space (newlines included), then one word of
// non-space characters, which is discarded.
inline bool scan_comment(const char*& p, const char* end) {
  if (p == end || *p != '#') return false;
  ++p;
  while (p != end && is_space(*p)) ++p;
  if (p == end) return false;
  while (p != end && !is_space(*p)) ++p;
  return true;
}

}  // namespace text_scan
