// The shortest digits that read back to the same value: the part that the
// number texts (number_text.h, decimal_text.h) share before each lays the
// digits out in its own way. Pure; usable from any thread.
#pragma once

#include <charconv>
#include <cmath>
#include <string>

namespace vorn_base {

// The digits of a positive finite value, no sign and no point, and the
// decimal exponent of the first: the value is d.ddd × 10^exponent.
struct ShortestDigits {
  char digits[32];
  int length = 0;
  int exponent = 0;
};

template <typename F>
ShortestDigits shortest_digits(F value) {
  ShortestDigits out;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;  // 64 characters hold every float and double
  const char* p = buf;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') out.digits[out.length++] = *p;
  }
  if (p != end) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, out.exponent);
  return out;
}

// "NaN", "inf" or "-inf" for a value that is not finite, and true. Otherwise
// false, with a '-' for a negative value (negative zero too) and `value` left
// as its magnitude.
template <typename F>
bool append_non_finite_or_sign(std::string& out, F& value) {
  if (std::isnan(value)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return true;
  }
  if (std::signbit(value)) out += '-';
  value = std::fabs(value);
  return false;
}

}  // namespace vorn_base
