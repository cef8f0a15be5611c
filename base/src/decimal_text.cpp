#include "base/src/decimal_text.h"

#include "base/src/shortest_digits.h"

namespace vorn_base {

void append_decimal(std::string& out, double value) {
  if (append_non_finite_or_sign(out, value)) return;
  if (value == 0.0) {
    out += '0';
    return;
  }
  // The shortest digits come from the scientific form; fixed notation would
  // print the exact binary value of large numbers (1e23 as
  // 99999999999999991611392) instead of the shortest digits and zeros.
  const ShortestDigits d = shortest_digits(value);
  const char* digits = d.digits;
  // value = 0.digits × 10^(exponent + 1): `point` digits stand before the point.
  const long point = static_cast<long>(d.exponent) + 1;
  const long length = d.length;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, static_cast<std::size_t>(length));
  } else if (point >= length) {
    out.append(digits, static_cast<std::size_t>(length));
    out.append(static_cast<std::size_t>(point - length), '0');
  } else {
    out.append(digits, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits + point, static_cast<std::size_t>(length - point));
  }
}

std::string format_decimal(double value) {
  std::string out;
  append_decimal(out, value);
  return out;
}

}  // namespace vorn_base
