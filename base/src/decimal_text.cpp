#include "base/src/decimal_text.h"

#include <charconv>
#include <cmath>

namespace vorn_base {

void append_decimal(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  if (std::signbit(value)) out += '-';
  value = std::fabs(value);
  if (value == 0.0) {
    out += '0';
    return;
  }
  // The shortest digits come from the scientific form ("d.ddde±x"); fixed
  // notation would print the exact binary value of large numbers (1e23 as
  // 99999999999999991611392) instead of the shortest digits and zeros.
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)ec;  // 32 characters hold every double
  std::string digits;
  const char* p = buffer;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') digits += *p;
  }
  int exponent = 0;
  if (p != end) {
    ++p;
    if (p != end && *p == '+') ++p;
    std::from_chars(p, end, exponent);
  }
  // value = 0.digits × 10^(exponent + 1): `point` digits stand before the point.
  const long point = static_cast<long>(exponent) + 1;
  const long length = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= length) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
}

std::string format_decimal(double value) {
  std::string out;
  append_decimal(out, value);
  return out;
}

}  // namespace vorn_base
