// What every capture stage reads: the caller's analysis settings, the
// recording prepared at the 48 kHz analysis rate, and the record with which a
// stage says what it could not measure. Plain values; a `Signal` is only read
// once built, so the stages share it by reference on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio-assets/src/wav.h"

namespace vorn_instrument_lab::capture {

inline constexpr double analysis_rate = 48000.0;

struct AnalysisSettings {
  double lowest_hz = 40.0;
  double highest_hz = 2000.0;
  std::uint64_t seed = 1592597009;

  // The sentence that refuses an unusable pitch range, or nothing.
  std::optional<std::string> check() const;
};

struct Signal {
  std::vector<double> left;
  std::vector<double> right;
  std::vector<double> mono;
  std::vector<double> source_mono;
  double rate = analysis_rate;
  double source_rate = 0;
  double bandwidth = 0;
  bool stereo = false;

  // At most the first 180 s, resampled to 48 kHz. A rate outside 8-384 kHz
  // gives the empty signal.
  static Signal create(const vorn_audio_assets::wav::Audio& audio);

  // Mean power of the two channels over a window of `window_s` centred on
  // every hop of `hop_s`.
  std::vector<double> power_envelope(double hop_s, double window_s) const;

  double duration() const { return static_cast<double>(mono.size()) / rate; }
};

struct Issue {
  std::string what;  // the report section, a dotted path
  std::string why;   // the sentence

  static Issue create(std::string what, std::string why) { return {std::move(what), std::move(why)}; }
};

}  // namespace vorn_instrument_lab::capture
