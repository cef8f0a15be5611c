/*
 * Designs band-pass coefficients from one Q shared by the bands, making them equally wide in
 * octaves, and leaves the filter memories at zero.
 */
#include "dsp/blocks/src/spectrum.h"

#include <cmath>
#include <numbers>

namespace vorn_dsp::spectrum {

double third_octave_q() noexcept {
  const double c = std::cbrt(2.0);
  return std::sqrt(c) / (c - 1.0);
}

Analyser Analyser::create(const vorn_base::ProcessSpec& spec) noexcept {
  Analyser a;
  if (!(spec.rate > 0.0)) return a;
  const double q = third_octave_q();
  for (std::size_t i = 0; i < band_count; ++i) {
    const double f = centres[i];
    // At 16000 the limit is 7200, so the bands from 8000 up stay inactive with zero coefficients.
    if (!(f < 0.45 * spec.rate)) continue;
    const double w = 2.0 * std::numbers::pi * f / spec.rate;
    const double alpha = std::sin(w) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    Band& b = a.bands[i];
    b.b0 = alpha / a0;
    b.b2 = -alpha / a0;
    b.a1 = -2.0 * std::cos(w) / a0;
    b.a2 = (1.0 - alpha) / a0;
    b.active = true;
  }
  return a;
}

}  // namespace vorn_dsp::spectrum
