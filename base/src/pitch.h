// A note number's frequency in equal temperament, A4 (69) at 440 Hz: the one
// formula every layer uses, so that a note has the same pitch, bit for bit,
// wherever it is computed (pow and exp2 differ by an ulp on some fractions).
#pragma once

#include <cmath>

namespace vorn_base {

inline double hz_of_note(double note) noexcept { return 440.0 * std::pow(2.0, (note - 69.0) / 12.0); }

}  // namespace vorn_base
