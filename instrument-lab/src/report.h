// The lab's measured records as the JSON agents read: the analysis of a
// recording or render, the report of one phrase render and the report on an
// instrument's attitude and environment chain. Pure functions that build new
// values and never fail: a number that is not finite, before or after its
// rounding, and an absent measurement are written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/src/json.h"
#include "instrument-lab/src/analysis.h"
#include "instrument-lab/src/phrase.h"
#include "instrument/src/chain/builder.h"
#include "instrument/src/chain/controls.h"
#include "instrument/src/compile/family.h"

namespace vorn_instrument_lab {

// Nanoseconds of processing one cost unit stands for, per voice sample (and
// per bus sample for a chain).
inline constexpr double ns_per_cost_unit = 6.25;
inline constexpr std::uint32_t voice_budget = 48;
inline constexpr std::uint32_t chain_budget = 160;

// The number rounded to `decimals` places, halves away from zero; null when
// absent or not finite before or after rounding.
vorn_base::json::Value opt(std::optional<double> value, std::int32_t decimals);

struct Analysis {
  std::optional<double> integrated_lufs;
  std::vector<double> level_series;                   // dB of each 50 ms block
  std::vector<std::optional<double>> centroid_series;  // Hz of each 50 ms frame
  std::vector<std::pair<phrase::Note, analysis::NoteAnalysis>> notes;
  double duration = 0.0;  // seconds
  double sample_peak = -200.0;  // dBFS
  double true_peak = -200.0;    // dBTP
  std::uint32_t rate = 48000;

  vorn_base::json::Value to_json() const;
};

struct ChainReport {
  std::uint32_t cost = 0;
  std::vector<vorn_instrument::chain::FieldInfo> fields;
  std::vector<vorn_instrument::chain::ParameterState> parameters;

  vorn_base::json::Value to_json() const;
};

struct Report {
  Analysis analysis;
  std::string id;
  std::string name;
  std::optional<ChainReport> chain;
  std::uint64_t bus = 0;
  std::uint64_t refused_notes = 0;
  std::uint64_t most_voices = 0;  // renderer voices in use at once, at the most
  double reverb = 0.0;
  std::uint32_t cost_units = 0;
  std::uint32_t budget = voice_budget;
  bool builtin = false;
  vorn_instrument::compile::Kind family = vorn_instrument::compile::Kind::Modal;

  vorn_base::json::Value to_json() const;
};

}  // namespace vorn_instrument_lab
