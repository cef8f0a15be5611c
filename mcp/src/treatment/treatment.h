// What a capture does to the characters it fitted before they reach the
// library: the noise blocks come out unless the person asked for noise, and a
// finished record's treatment (tone balance, how held in its level is, its
// width) is fitted against an instrument playing the record's own notes and
// appended to the attitude.
//
// Runs in the worker child on its one job thread; the renders it asks for run
// to completion before it goes on. Nothing here fails: every problem ends in
// an answer that says what happened.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio-assets/src/wav.h"
#include "base/src/json.h"
#include "instrument-lab/src/capture/fit/mod.h"
#include "instrument-lab/src/capture/mod.h"
#include "mcp/src/tone/tone.h"

namespace vorn_mcp::treatment {

using vorn_base::json::Value;

// Takes the noise-adding blocks out of one character chain, in place, and
// says what it took in sentences naming `field`. A chain that is not an
// array is left alone.
std::vector<std::string> quiet_chain(Value& chain, std::string_view field);

// The same over everything a fit made: both characters, the definition's own
// sections, and the report's noise rows, which become "not reproduced".
std::vector<std::string> strip_noise(vorn_instrument_lab::capture::fit::CaptureResult& fit);

// The instrument the record is held against.
struct Target {
  std::string id;
  std::string definition;  // "vorn.instrument/1" text
  std::string why;
  std::optional<std::string> folder;
};

// The blocks one comparison calls for, before anything is rendered with
// them; band and level sums are in dB, record minus instrument.
struct Plan {
  std::vector<std::pair<double, double>> kept;   // the band pass's bands (Hz, difference)
  std::vector<std::pair<double, double>> bands;  // the EQ's (Hz, gain), by frequency
  std::optional<Value> level;                    // the holding compressor block
  std::optional<Value> width;                    // the width block
  std::vector<std::string> left_out;
  std::optional<double> record_spread, before_spread;
  std::optional<double> record_width, before_width;

  bool empty() const { return bands.empty() && !level && !width; }
};

// What the record needs against the instrument with the fitted attitude.
Plan plan(const tone::Profile& record, const tone::Profile& before, const Value& attitude);

// The attitude with the plan's blocks appended to its chain: the level
// block, the EQ, the width block.
Value treated(const Value& attitude, const Plan& plan);

// Moves the EQ's gains towards the residuals the check rendered; true when a
// gain moved.
bool refine(Plan& plan, const tone::Profile& record, const tone::Profile& after);

// The answer of a treatment that added blocks, `after` absent when the check
// did not render.
Value treated_answer(const Value& against, std::string_view target_id, const Plan& plan, const tone::Profile& record,
                     const std::optional<tone::Profile>& after);

// The answer when the record already sits close to the instrument.
Value close_answer(const Value& against, const Plan& plan);

// The definition a built-in reference renders from, resolved as the lab
// resolves ids: the yardstick's list holds a stock suite instrument, whose
// text is not among the built-ins' own. Empty when the id names none.
std::string reference_definition(std::string_view id);

Value fit_treatment(const vorn_audio_assets::wav::Audio& recording,
                    const vorn_instrument_lab::capture::CaptureReport& report, const std::filesystem::path& samples,
                    const std::optional<Target>& target, vorn_instrument_lab::capture::fit::CaptureResult& fit,
                    const std::function<void(std::string_view)>& progress);

}  // namespace vorn_mcp::treatment
