// The 29 third-octave band filters of the mixer's spectrum tap. The analyser
// is built at preparation; the tap (owned by the mixer, run on the audio
// thread or one mix worker) filters, accumulates and reads the bands.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/src/process_spec.h"

namespace vorn_dsp::spectrum {

inline constexpr std::size_t band_count = 29;

// ISO nominal third-octave centres, Hz.
inline constexpr std::array<double, band_count> centres = {
    25.0,   31.5,   40.0,   50.0,   63.0,   80.0,   100.0,  125.0,  160.0,   200.0,
    250.0,  315.0,  400.0,  500.0,  630.0,  800.0,  1000.0, 1250.0, 1600.0,  2000.0,
    2500.0, 3150.0, 4000.0, 5000.0, 6300.0, 8000.0, 10000.0, 12500.0, 16000.0};

// The Q of a one-third-octave band: 2^(1/6) / (2^(1/3) − 1), about 4.3185.
double third_octave_q() noexcept;

// A constant 0 dB peak band-pass (b1 = 0, b2 = −b0), normalised.
struct Band {
  double b0 = 0.0;
  double b2 = 0.0;
  double a1 = 0.0;
  double a2 = 0.0;
  double s1 = 0.0;
  double s2 = 0.0;
  double energy = 0.0;
  bool active = false;
};

struct Analyser {
  std::array<Band, band_count> bands{};
  std::uint64_t frames = 0;  // accumulated since the last reading

  // Bands whose centre lies below 0.45 × rate are active; a rate not above 0
  // leaves every band inactive.
  static Analyser create(const vorn_base::ProcessSpec& spec) noexcept;
};

}  // namespace vorn_dsp::spectrum
