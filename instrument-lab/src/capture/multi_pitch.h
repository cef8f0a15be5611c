// How many pitches sound at once in one note, and which: iterative
// harmonic-series matching on the spectral peaks, strongest series first, at
// most six rounds. Pure computation on data owned by the call.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "instrument-lab/src/capture/pitch.h"
#include "instrument-lab/src/capture/signal.h"

namespace vorn_instrument_lab::capture::notes {

struct SpectralPeak {
  double hz = 0;
  double power = 0;
};

struct HarmonicSeries {
  std::vector<std::size_t> peaks;      // indices into the peak list
  std::vector<std::size_t> harmonics;  // harmonic number of each
  double inharmonicity = 0;
};

struct MultiPitch {
  std::vector<double> pitches_hz;  // strongest series first, at most six
  double harmonic_share = 0;
};

HarmonicSeries series(std::span<const SpectralPeak> peaks, double f0);

MultiPitch multi_pitch(const pitch::Spectrum& spectrum, const AnalysisSettings& range, double band_limit);

}  // namespace vorn_instrument_lab::capture::notes
