#include "instrument-lab/src/capture/room/bands.h"

#include <cmath>
#include <numbers>

#include "base/src/invariant.h"

namespace vorn_instrument_lab::capture::room {

double crossover(double f, double edge) {
  if (!(f > 0.0)) return 0.0;
  // Well outside the sixth of an octave around the edge the weight is flat;
  // the logarithm decides only near it.
  if (f < edge * 0.88) return 0.0;
  if (f > edge * 1.14) return 1.0;
  const double x = std::log2(f / edge) / (1.0 / 6.0);
  if (x <= -1.0) return 0.0;
  if (x >= 1.0) return 1.0;
  return 0.5 + 0.5 * std::sin(x * std::numbers::pi / 2.0);
}

double band_power(std::size_t band, double f, bool open_ends) {
  VORN_INVARIANT(band < band_count, "room band index out of range");
  if (!(f > 0.0) && !(open_ends && band == 0)) return 0.0;
  const double c = band_centres[band];
  const double lower = open_ends && band == 0 ? 1.0 : crossover(f, c / std::numbers::sqrt2);
  const double upper = open_ends && band == band_count - 1 ? 0.0 : crossover(f, c * std::numbers::sqrt2);
  return lower * (1.0 - upper);
}

double band_weight(std::size_t band, double f) { return std::sqrt(band_power(band, f, false)); }

}  // namespace vorn_instrument_lab::capture::room
