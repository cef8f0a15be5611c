/*
 * Scans the ring once for the largest magnitude and the mean square and turns both into dB, giving
 * minus infinity for silence; frames not yet written count as zeros in the mean.
 */
#include "dsp/mixer/src/meter.h"

#include <cmath>
#include <limits>

namespace vorn_dsp::meter {

Reading Meter::reading() const noexcept {
  float peak = 0.0f;
  double sum = 0.0;
  for (const float v : ring) {
    const float a = std::fabs(v);
    if (a > peak) peak = a;  // NaN never compares greater
    sum += static_cast<double>(v) * static_cast<double>(v);
  }
  const double inf = std::numeric_limits<double>::infinity();
  Reading r;
  r.peak = peak > 0.0f ? 20.0 * std::log10(static_cast<double>(peak)) : -inf;
  const double mean = sum / static_cast<double>(ring_size);
  r.rms = mean > 0.0 ? 20.0 * std::log10(std::sqrt(mean)) : -inf;
  return r;
}

}  // namespace vorn_dsp::meter
