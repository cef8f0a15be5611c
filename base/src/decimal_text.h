// Plain decimal text for numbers shown to people in messages: the shortest
// digits that read back to the same double, never an exponent, and whole
// numbers without a fractional part (16, -16, 0.001, 16.5, 1e22 as
// 10000000000000000000000). Non-finite values give "NaN", "inf" and "-inf".
// Unlike format_f64 (number_text.h) this is not a JSON form.
#pragma once

#include <string>

namespace vorn_base {

std::string format_decimal(double value);
void append_decimal(std::string& out, double value);

}  // namespace vorn_base
