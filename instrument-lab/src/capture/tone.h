// The recording's spectral balance: the long-term average spectrum of its
// frames above the noise gate in sixth-octave bands, a robust tilt line, the
// 3 and 12 dB edges against that line (with the checks that tell a real low
// cut from the music's own range), whether the top is set by the sample rate
// or by the noise, and up to four resonances standing out of the line. Pure
// computation on the caller's thread; never fails.
#pragma once

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "instrument-lab/src/capture/noise.h"
#include "instrument-lab/src/capture/signal.h"

namespace vorn_instrument_lab::capture::tone {

// (centre Hz, level dB per Hz), rising in frequency.
using Bands = std::vector<std::pair<double, double>>;

struct Resonance {
  double hz = 0;
  double gain_db = 0;
  double q = 0;
  const char* kind = "resonance";  // head_bump, resonance
};

struct Tone {
  Bands ltas;
  double tilt_db_per_octave = 0;
  double centroid_hz = 0;
  std::optional<double> low_3db_hz, low_12db_hz, high_3db_hz, high_12db_hz;
  bool limited_by_sample_rate = false;
  bool edge_in_noise_floor = false;
  std::vector<Resonance> resonances;  // at most 4, strongest first
  std::vector<Issue> issues;
  double confidence = 0;
};

// `partials` are the notes' partial frequencies (no resonance is taken within a
// sixth of an octave of one); `lowest_pitch` is +infinity without notes.
Tone analyze(const Signal& signal, const noise::NoiseFloor& floor, std::span<const double> partials,
             double lowest_pitch);

Bands bands(std::span<const double> spectrum, double bin_hz, double top_hz);

struct Edges {
  std::optional<double> low, high;
};
Edges edges(const Bands& bands, double reference, double drop);

struct Tilt {
  double slope = 0;     // dB per octave
  double at_1k = 0;     // dB
};
// NaN for both with fewer than three bands between `lowest` and `highest`.
Tilt tilt_fit(const Bands& bands, double lowest, double highest);

// The bumps of the residual bands (levels against the tilt line) between 30 Hz
// and half of `top_hz`, strongest first, at most four.
std::vector<Resonance> resonances(const Bands& residual, std::span<const double> partials, double top_hz);

// A low edge found against the tilt is a real low cut only within 1.5 octaves
// of where the untilted spectrum itself falls.
bool low_edge_stands(double tilted_hz, std::optional<double> untilted_hz);

}  // namespace vorn_instrument_lab::capture::tone
