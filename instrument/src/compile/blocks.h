// Voice pieces that several synthesis families share: the fixed order of a
// voice's sources and chain blocks, noise sources, filters, gains, constant
// or staged levels, shapers, parameters that follow an instrument modulator,
// and the instrument scope that declares those modulators.
//
// The readers run where definitions compile and allocate; every plan holds
// positions in the compiler's parameter table, never values. The filter and
// level plans are evaluated per note, also on the audio thread: evaluation
// works on the note's input table and allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dsp/blocks/src/scope.h"
#include "dsp/voices/src/blocks.h"
#include "instrument/src/compile/eval.h"
#include "instrument/src/compile/param.h"
#include "instrument/src/expr.h"
#include "instrument/src/json.h"

namespace vorn_instrument::compile {
struct CompiledInstrument;
}

namespace vorn_instrument::compile::blocks {

// Every source and chain type word, in the order choice messages list them.
inline constexpr std::array<std::string_view, 12> source_types = {
    "modal", "samples", "drawbars", "percussion", "fm", "string", "oscillator", "noise", "resonator_piano",
    "drum_kit", "partials", "bowed"};
inline constexpr std::array<std::string_view, 11> chain_types = {
    "lowpass", "tremolo", "pan", "low_shelf", "highpass", "high_shelf", "shaper", "gain", "delay", "amp", "ladder"};

// The orders the string and tine planners require.
inline constexpr std::array<std::string_view, 6> string_sources = {"string",     "string",     "string",
                                                                   "oscillator", "oscillator", "noise"};
inline constexpr std::array<std::string_view, 6> string_chain = {"lowpass",  "amp",        "shaper",
                                                                 "gain",     "high_shelf", "highpass"};
inline constexpr std::array<std::string_view, 4> tine_sources = {"fm", "oscillator", "oscillator", "noise"};
inline constexpr std::array<std::string_view, 8> tine_chain = {"shaper",     "highpass", "gain",  "low_shelf",
                                                               "high_shelf", "lowpass",  "delay", "pan"};

inline constexpr std::size_t max_modulators = 2;
inline constexpr std::size_t max_lfos = 2;
inline constexpr std::size_t max_level_stages = vorn_dsp::blocks::max_stages;

struct FilterValues {
  double frequency = 0.0;
  double q = 0.0;
  double gain_db = 0.0;
};

struct FilterPlan {
  std::size_t frequency = 0;  // cutoff, centre or corner frequency in Hz
  std::size_t q = 0;
  std::size_t gain_db = 0;

  std::expected<FilterValues, EvalError> evaluate(const CompiledInstrument& instrument, const expr::Inputs& inputs,
                                                  bool strict, double rate) const noexcept;
};

struct LevelStage {
  std::size_t to = 0;
  std::size_t end = 0;  // seconds after the onset
  std::optional<std::size_t> over;
};

// A single level (stage_count 0: `from` is the level) or a start level and
// 1 to 4 stages.
struct LevelPlan {
  std::size_t from = 0;
  std::array<LevelStage, max_level_stages> stages{};
  std::size_t stage_count = 0;

  bool is_single() const noexcept { return stage_count == 0; }
  std::expected<vorn_dsp::blocks::Stages, EvalError> evaluate(const CompiledInstrument& instrument,
                                                              const expr::Inputs& inputs, bool strict,
                                                              double rate) const noexcept;
};

struct ModulatedParam {
  std::size_t base = 0;
  std::optional<std::uint8_t> modulator;  // position in the scope
};

struct ScopePlan {
  std::vector<std::string> names;
  std::string path = "$.instrument";
  vorn_dsp::scope::ScopeProfile modulators{};

  // The largest excursion the followed modulator adds to a base: the sum of
  // its LFOs' absolute depths; 0 when nothing is followed.
  double swing(std::optional<std::uint8_t> modulator) const noexcept;
};

struct NoisePlan {
  std::optional<std::size_t> enabled;
  vorn_dsp::blocks::NoiseBurst burst{};
  FilterPlan filter{};
  std::size_t level = 0;
  bool at_release = false;
};

// What a family prepares for its noise source.
struct NoiseRules {
  Range frequency;
  json::Words filter_kinds;
  std::string_view origin;  // "host" or "seed"
  bool enabled_allowed = false;
};

inline constexpr std::array<std::string_view, 1> bandpass_kind = {"bandpass"};
inline constexpr std::array<std::string_view, 1> lowpass_kind = {"lowpass"};
inline constexpr std::array<std::string_view, 1> highpass_kind = {"highpass"};
inline constexpr NoiseRules tine_noise{Range::fixed(0.0, 100000.0), bandpass_kind, "host", false};
inline constexpr NoiseRules string_noise{Range::fixed(0.0, 100000.0), lowpass_kind, "seed", false};
inline constexpr NoiseRules tonewheel_noise{Range::hz0_to_nyquist(), highpass_kind, "seed", true};

Result<std::vector<json::Owned>> sources_in_order(Node sources, json::Words order);
Result<std::vector<json::Owned>> chain_in_order(Node chain, json::Words order);
// Refuses every `ends` but "release".
Result<void> release_end(const Obj& voice);
DefinitionError unused_scope(const ScopePlan& scope);
Result<ScopePlan> scope(const Obj& root, std::span<const expr::Name> names);
Result<ModulatedParam> modulated(Compiler& compiler, Node node, const ScopePlan& scope, Range range);
Result<std::size_t> unmodulated(Compiler& compiler, Node node, Range range, std::string_view refusal);
Result<std::size_t> gain(Compiler& compiler, Node block);
Result<LevelPlan> level(Compiler& compiler, Node node, Range range);
Result<LevelPlan> stages(Compiler& compiler, const Obj& object);
// The drive parameter.
Result<std::size_t> shaper(Compiler& compiler, Node block, std::string_view curve);
Result<FilterPlan> filter_in(Compiler& compiler, Node block, std::string_view kind, Range frequency);
Result<NoisePlan> noise_source(Compiler& compiler, Node source, const NoiseRules& rules, bool release_start);

}  // namespace vorn_instrument::compile::blocks
