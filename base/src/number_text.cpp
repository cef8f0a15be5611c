/*
 * Turns shortest round-trip digits into text in two styles. The format_f64 family goes through
 * append_shortest, which settles sign, non-finite values and zero before lay_out places the point.
 * number_text follows the scripting language's rules with its own thresholds and adds no ".0".
 * Both hand shortest_digits a positive finite value.
 */
#include "base/src/number_text.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "base/src/shortest_digits.h"

namespace vorn_base {
namespace {

// Lays out shortest digits d (no sign, no dot) with decimal exponent e, meaning
// the value 0.d × 10^e... expressed as digits × 10^(k).
void lay_out(std::string& out, const char* digits, int length, int k) {
  // For 0.25 the digits are "25" and k is -2, so kk is 0 and the third branch writes "0.25"; 1500
  // has "15", k 2, kk 4 and gives "1500.0".
  const int kk = length + k;  // 10^(kk-1) <= v < 10^kk
  if (k >= 0 && kk <= 16) {
    out.append(digits, length);
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, kk);
    out += '.';
    out.append(digits + kk, length - kk);
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, length);
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits + 1, length - 1);
    }
    out += 'e';
    char exp[8];
    // to_chars writes no plus sign, hence "1e20" here but "1e+21" from number_text.
    auto [end, ec] = std::to_chars(exp, exp + sizeof exp, kk - 1);
    (void)ec;
    out.append(exp, end);
  }
}

template <typename F>
void append_shortest(std::string& out, F value) {
  if (append_non_finite_or_sign(out, value)) return;
  // The sign is already written, so negative zero becomes "-0.0".
  if (value == F{0}) {
    out += "0.0";
    return;
  }
  const ShortestDigits d = shortest_digits(value);
  // d.exponent belongs to the first digit; subtracting length - 1 gives the last digit's power,
  // for 0.25 -1 - 1 = -2.
  lay_out(out, d.digits, d.length, d.exponent - (d.length - 1));
}

}  // namespace

void append_f64(std::string& out, double value) { append_shortest(out, value); }

std::string format_f64(double value) {
  std::string out;
  append_shortest(out, value);
  return out;
}

std::string format_f32(float value) {
  std::string out;
  append_shortest(out, value);
  return out;
}

std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  // Negative zero equals 0.0 too and returns before a sign is written.
  if (value == 0.0) return "0";
  std::string out;
  if (value < 0) out += '-';
  const ShortestDigits d = shortest_digits(std::fabs(value));
  const char* digits = d.digits;
  const int k = d.length;
  // 0.000001 has exponent -6, so n is -5 and five zeros follow "0."; 1e-7 has n -6 and takes the
  // exponent form.
  const int n = d.exponent + 1;  // the value is 0.digits × 10^n
  if (k <= n && n <= 21) {
    out.append(digits, k);
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, n);
    out += '.';
    out.append(digits + n, k - n);
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(digits, k);
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits + 1, k - 1);
    }
    out += n - 1 < 0 ? "e-" : "e+";
    out += std::to_string(n - 1 < 0 ? 1 - n : n - 1);
  }
  return out;
}

std::string format_i64(std::int64_t value) { return std::to_string(value); }
std::string format_u64(std::uint64_t value) { return std::to_string(value); }

}  // namespace vorn_base
