// How loud the recording is and how its level moves: sample peak, a gated RMS
// level and the crest between them, integrated loudness, loudness range, and
// whether it was compressed, judged from the knees where single notes' decays
// steepen and a grid fit of threshold, ratio and release that reproduces them.
// Pure computation on the caller's thread; never fails.
#pragma once

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "instrument-lab/src/capture/notes.h"
#include "instrument-lab/src/capture/signal.h"

namespace vorn_instrument_lab::capture::dynamics {

struct Compression {
  const char* verdict = "unknown";  // detected, possible, none, unknown
  std::optional<double> threshold_dbfs_at_output;
  std::optional<double> ratio;
  std::optional<double> release_ms;
  std::optional<std::pair<double, double>> release_range_ms;
  std::uint64_t decays_used = 0;
  std::string evidence;
  double confidence = 0;
};

struct Dynamics {
  double peak_dbfs = -300;
  double rms_dbfs = 0;
  double crest_db = 0;
  std::optional<double> integrated_lufs;
  std::optional<double> loudness_range_lu;
  Compression compression;
  std::vector<Issue> issues;
  double confidence = 0;
};

// One decay that steepens at a knee.
struct Knee {
  std::vector<double> times;   // s
  std::vector<double> levels;  // dBFS
  double knee_db = 0;
  double slope_ratio = 0;
  double slope_after = 0;      // dB per second
  double intercept_after = 0;
};

// `floor_db` is the measured noise floor, -infinity when unmeasured.
Dynamics analyze(const Signal& signal, std::span<const notes::Note> notes, std::span<const double> release_times,
                 double floor_db);

// EBU-style loudness range in LU; absent under 3 s or when every window is gated.
std::optional<double> loudness_range(std::span<const double> left, std::span<const double> right, double rate);

// dBFS of the largest sample around every hop.
std::vector<double> peak_envelope(const Signal& signal, std::size_t hop);

// A knee's levels as a compressor of threshold, ratio and per-frame release
// coefficient would leave its uncompressed after-knee line.
std::vector<double> simulate(const Knee& knee, double threshold, double ratio, double release);

}  // namespace vorn_instrument_lab::capture::dynamics
