// Whether the recording went through a saturating stage, and of what kind:
// the first five harmonics of each clean sustained note are followed every
// 50 ms as it decays, each upper harmonic's level is fitted against the
// fundamental's, and a slope near k dB per dB for harmonic k is the sign of a
// memoryless nonlinearity. Pure computation on the caller's thread apart from
// the VORN_CAPTURE_DEBUG lines; never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "instrument-lab/src/capture/notes.h"
#include "instrument-lab/src/capture/signal.h"

namespace vorn_instrument_lab::capture::saturation {

struct Saturation {
  const char* verdict = "unknown";  // detected, possible, none, unknown
  std::optional<const char*> character;  // even, odd, mixed
  std::optional<double> thd_db;
  std::optional<double> even_odd_db;
  std::optional<double> harmonics_db;
  std::optional<double> drive;
  std::vector<std::pair<std::uint64_t, double>> slopes;  // (harmonic, median slope)
  std::uint64_t notes_used = 0;
  std::uint64_t notes_with_evidence = 0;
  std::vector<Issue> issues;
  double confidence = 0;
};

Saturation analyze(const Signal& signal, std::span<const notes::Note> notes, std::span<const double> release_times);

// The gain g of tanh(g*x) whose third harmonic of a unit sine sits `h3_db`
// below its fundamental; absent outside what gains 0.01 to 30 give.
std::optional<double> drive_for_h3(double h3_db);

}  // namespace vorn_instrument_lab::capture::saturation
