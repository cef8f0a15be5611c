// The recording's noise floor: its quiet frames, broadband level, third-octave
// spectrum, hiss colour and tilt, mains hum, whether the quiet stretch is
// really free of notes, and the clicks outside the note attacks. Pure
// computation on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "instrument-lab/src/capture/onsets.h"
#include "instrument-lab/src/capture/signal.h"

namespace vorn_instrument_lab::capture::dsp {
class Fft;
}

namespace vorn_instrument_lab::capture::noise {

struct HumHarmonic {
  std::uint32_t number = 0;
  double hz = 0;
  double level_dbfs = 0;
};

struct Hum {
  std::vector<HumHarmonic> harmonics;
  double mains_hz = 0;
  double fundamental_hz = 0;
  double level_dbfs = 0;
  double prominence_db = 0;
};

struct Hiss {
  std::string color = "none";  // none, white, pink, bright, dark, unknown
  double level_dbfs = 0;
  double psd_tilt_db_per_octave = 0;
  bool present = false;
};

struct Crackle {
  std::uint64_t count = 0;
  double per_second = 0;
  double level_dbfs = 0;
  bool present = false;
};

struct NoiseFloor {
  std::vector<std::pair<double, double>> quiet_spans;
  std::vector<std::pair<double, double>> bands;  // (centre Hz, dBFS)
  std::vector<double> spectrum;                  // 1025 bins
  std::vector<Issue> issues;
  std::optional<Hum> hum;
  Crackle crackle;
  Hiss hiss;
  double measured_seconds = 0;
  double level_dbfs = 0;
  double digital_silence_seconds = 0;
  double confidence = 0;
  bool measured = false;
  bool clean = false;
};

// 1000 * 2^(k/3) Hz for k = -16 ... 13.
std::vector<double> third_octave_centres();

// One-sided power spectrum, normalised so that 10*log10 of a bin sum is dBFS.
std::vector<double> frame_power(const dsp::Fft& fft, std::span<const double> window, double window_power,
                                std::span<const double> samples);

NoiseFloor measure(const Signal& signal);

Crackle crackle(const Signal& signal, std::span<const onsets::Event> events);

}  // namespace vorn_instrument_lab::capture::noise
