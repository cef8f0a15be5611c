// The environment a fitted instrument carries: the room it was recorded in,
// as one reverb block (an algorithmic room, or a measured impulse response
// played from "room-ir.wav") whose size, decay, predelay and mix follow the
// character's axes. Reads a capture report's room into a measure, sets the
// targets (with stand-ins and issues for what is unmeasured), writes the
// chain, steps the parameters once per round and writes the report lines.
// Pure functions on the caller's thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/src/json.h"
#include "instrument-lab/src/capture/fit/report.h"
#include "instrument-lab/src/capture/mod.h"

namespace vorn_instrument_lab::capture::fit::environment {

using fit::num;

inline constexpr std::array<double, room::band_count> band_hz{125, 250, 500, 1000, 2000, 4000, 8000};

struct Measure {
  std::array<std::optional<double>, room::band_count> release_rt60{};
  std::array<std::optional<double>, room::band_count> note_rt60{};
  std::optional<double> rt60, rt60_bound, predelay, drr_db, tail_correlation;
  double predelay_confidence = 0;
  double drr_confidence = 0;
  std::size_t releases = 0;
  double confidence = 0;
};

struct Targets {
  double rt60 = 0.4;
  bool measured = false;
  std::optional<double> high_ratio;
  double predelay = 0.01;
  double drr_db = 8;
};

struct Fdn {
  double size = 0.05, decay = 0.4, predelay = 0, damping = 0.3, width = 1, mix = 0;
};

using Params = std::variant<Fdn, room::ImpulsePlan>;

Measure measure(const CaptureReport& report);
Targets targets(const Measure& measure, std::vector<Issue>& issues);
vorn_base::json::Value chain(const Params& params, const std::string& impulse_file, double x, double y);
std::vector<Correction> update(Params& params, const Targets& targets, const Measure& probe);
std::vector<report::Entry> entries(const Params& params, const Targets& targets, const Measure& recording,
                                   const std::optional<Measure>& probe, const std::string& probe_text);

// The impulse form's mix: clamp(2/pi * atan(10^(-d/20)), 0, 1), d the mean of
// its 2, 4 and 8 kHz ratios.
double impulse_mix(const room::ImpulsePlan& plan);

}  // namespace vorn_instrument_lab::capture::fit::environment
