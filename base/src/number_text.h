// Exact number-to-text: the shortest digits that read back to the same double,
// laid out the way the system's JSON and reports write numbers ("1.0", "0.25",
// "1e20", "1.5e-7"). Non-finite values have no JSON form; callers decide.
#pragma once

#include <cstdint>
#include <string>

namespace vorn_base {

// Shortest round-trip text of a finite double: plain decimals with at least one
// fractional digit from 1e-5 up to 16 integer digits, scientific notation outside.
// Non-finite values give "NaN", "inf" or "-inf".
std::string format_f64(double value);
void append_f64(std::string& out, double value);

// The same for a single-precision value (shortest digits of the float).
std::string format_f32(float value);

// The scripting language's text of a number (Number to String, radix 10):
// "NaN", "Infinity", "-Infinity", "0" for either zero, shortest digits without
// a decimal point for whole numbers, exponent form ("1e+21", "1.5e-7") for
// magnitudes of at least 1e21 or below 1e-6.
std::string number_text(double value);

std::string format_i64(std::int64_t value);
std::string format_u64(std::uint64_t value);

}  // namespace vorn_base
