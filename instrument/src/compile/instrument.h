// The compiled instrument: every record a successful compile produces, which
// is all a render needs (audio-render's play operations put it on an engine). A CompiledInstrument is immutable once built,
// so any number of threads may evaluate it at once; copies are deep.
//
// note_env, eval, the voice profiles and live_values run on the audio
// thread too: they work on fixed-size tables and allocate nothing. The
// control-value operations run on host threads and allocate only to name an
// unknown macro or variation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/json.h"
#include "base/src/process_spec.h"
#include "dsp/blocks/src/error.h"
#include "dsp/mixer/src/parts.h"
#include "dsp/voices/src/blocks.h"
#include "dsp/voices/src/instrument_profile.h"
#include "instrument/src/chain/records.h"
#include "instrument/src/compile/control_values.h"
#include "instrument/src/compile/eval.h"
#include "instrument/src/compile/family.h"
#include "instrument/src/compile/macro.h"
#include "instrument/src/compile/modal.h"
#include "instrument/src/compile/param.h"
#include "instrument/src/compile/percussion.h"
#include "instrument/src/compile/play.h"
#include "instrument/src/compile/resonator.h"
#include "instrument/src/compile/sampled.h"
#include "instrument/src/compile/tonewheel.h"
#include "instrument/src/compile/strings.h"
#include "instrument/src/compile/tine.h"

namespace vorn_instrument::compile {

enum class Origin : std::uint8_t { Recording, Builder, Import };

struct Metadata {
  std::string id;
  std::uint32_t version = 1;
  std::string name;
  std::optional<std::string> author;
  std::uint8_t gm_program = 0;
  std::vector<std::string> tags;
  std::string license;
  std::string description;
  Origin origin = Origin::Import;
};

struct ValueSpec {
  std::string name;
  double value = 0.0;
};

struct Variation {
  std::string name;
  std::string label;
  std::vector<std::pair<std::size_t, double>> macros;
  std::vector<std::pair<std::size_t, double>> values;
};

enum class StandardControl : std::uint8_t { Attack, Release, Brightness, Reverb };

struct ControlDefaults {
  double attack_ms = 0, release_ms = 0, brightness = 0, reverb = 0;
};

struct ControlError {
  enum class Kind : std::uint8_t { UnknownMacro, UnknownVariation, NonFinite };
  Kind kind = Kind::NonFinite;
  std::string name;
  friend bool operator==(const ControlError&, const ControlError&) = default;
};

// One plan per family; the families other than modal arrive with their planners.
using VoicePlan = std::variant<modal::Plan, resonator::Plan, sampled::Plan, percussion::Plan, tonewheel::Plan,
                               tine::Plan, strings::Plan>;

// While set on a thread, every note's rand, rand2 and rand3 read this value
// (the probe of a definition uses it; the audio thread never does).
void set_random_override(std::optional<double> value) noexcept;

struct CompiledInstrument {
  Metadata metadata;
  VoicePlan plan;
  vorn_dsp::mixer::BusProfile bus{};
  std::optional<vorn_instrument::chain::CompiledChain> chain;
  std::optional<vorn_base::json::Value> body;
  std::vector<Param> params;
  std::vector<MacroSpec> macros;
  std::vector<ValueSpec> values;
  std::vector<Variation> variations;
  std::vector<StandardControl> shown;
  std::size_t attack_seconds = 0;
  double attack_min_ms = 0.0;
  std::size_t release_seconds = 0;
  std::size_t release_inverse = 0;
  std::optional<ControlDefaults> defaults;
  double velocity_min = 0.0, velocity_max = 1.0;
  std::uint32_t cost = 0;

  Kind family() const noexcept;

  // Controls.
  ControlValues default_controls() const noexcept;
  std::optional<double> macro_value(const ControlValues& controls, std::string_view name) const noexcept;
  std::expected<void, ControlError> set_macro(ControlValues& controls, std::string_view name, double value) const;
  std::expected<void, ControlError> apply_variation(ControlValues& controls, std::string_view name) const;

  // Evaluation.
  expr::Inputs note_env(const vorn_dsp::VoiceParams& params, const ControlValues& controls, double rate,
                        double hz) const noexcept;
  std::expected<double, EvalError> eval(std::size_t param, const expr::Inputs& inputs, bool strict,
                                        double rate) const noexcept {
    return eval_param(params, param, inputs, strict, rate);
  }
  std::expected<double, EvalError> eval_unclamped(std::size_t param, const expr::Inputs& inputs) const noexcept {
    return compile::eval_unclamped(params, param, inputs);
  }
  Result<void> check_release_inverse() const;
  // Evaluates every parameter strictly over the fixed grid of notes, rates
  // and control settings; the first fault or out-of-range value refuses the
  // definition. Sets and clears this thread's random override.
  Result<void> probe() const;

  // Voice profiles (lenient).
  std::expected<vorn_dsp::instrument::InstrumentProfile, vorn_dsp::Error> profile(
      const vorn_dsp::VoiceParams& params, const ControlValues& controls, double rate) const noexcept;
  std::expected<vorn_dsp::instrument::InstrumentProfile, vorn_dsp::Error> voice_envelope(
      const vorn_dsp::VoiceParams& params, const ControlValues& controls, double rate, bool first_key) const noexcept;
  // A tonewheel note with the key state of its destination.
  std::expected<vorn_dsp::instrument::InstrumentProfile, vorn_dsp::Error> organ_profile_keyed(
      const vorn_dsp::VoiceParams& params, const ControlValues& controls, double rate,
      const tonewheel::KeyState& keys) const noexcept;
  std::expected<vorn_dsp::rhodes::TineProfile, vorn_dsp::Error> tine_profile(const vorn_dsp::VoiceParams& params,
                                                                            const ControlValues& controls,
                                                                            double rate) const noexcept;
  std::expected<std::pair<vorn_dsp::instrument::InstrumentProfile, vorn_dsp::ice::StringProfile>, vorn_dsp::Error>
  string_profiles(const vorn_dsp::VoiceParams& params, const ControlValues& controls, double rate) const noexcept;
  std::optional<bool> mono(const vorn_dsp::VoiceParams& params, const ControlValues& controls,
                           double rate) const noexcept;
  // None when the voice has no live fields.
  std::expected<std::optional<LiveValues>, vorn_dsp::Error> live_values(const vorn_dsp::VoiceParams& params,
                                                                        const ControlValues& controls,
                                                                        double rate) const noexcept;

  // Engine resources and voices.
  bool needs_waveforms() const noexcept;
  std::uint64_t noise_frames(double rate) const noexcept;
  std::expected<std::optional<vorn_dsp::blocks::PreparedBurst>, vorn_dsp::Error> prepared_burst(
      std::span<const double> host_noise, const vorn_base::ProcessSpec& process) const;
};

}  // namespace vorn_instrument::compile
