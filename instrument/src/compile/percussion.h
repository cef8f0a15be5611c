// The percussion family's planner: a drum kit of up to 16 synthesized pads,
// each a built-in recipe with constant overrides and ten player controls.
// `plan` runs at compile time and allocates; Plan::sound and Plan::evaluate
// run for every hit, also on the audio thread, and allocate nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dsp/voices/src/instrument_profile.h"
#include "dsp/voices/src/percussion/percussion.h"
#include "dsp/voices/src/percussion/percussion_voice.h"
#include "instrument/src/compile/eval.h"
#include "instrument/src/compile/hit_adjustments.h"
#include "instrument/src/compile/param.h"

namespace vorn_instrument::compile {
struct CompiledInstrument;
}

namespace vorn_instrument::compile::percussion {

using vorn_dsp::percussion::PadParams;

inline constexpr std::size_t max_pads = 16;

// The 13 recipe names, in the order `recipe` knows them.
extern const std::array<std::string_view, 13> recipe_names;

std::optional<PadParams> recipe(std::string_view name) noexcept;
Result<PadParams> base(const Obj& base_object, PadParams params);
// A present key read as a constant in lo..=hi into `field`.
Result<void> number(const Obj& object, std::string_view key, float& field, double lo, double hi);

struct Pad {
  std::string name;
  std::string label;
  std::string_view recipe;
  std::uint8_t note = 0;
  std::uint8_t choke = 0;
  PadParams params;
  // tune, decay, tone, drive, level, pan, punch, snap, spread, highpass
  std::array<std::size_t, 10> controls{};
};

struct Sound {
  PadParams pad;
  std::optional<vorn_dsp::percussion::SampleParams> sample;
};

struct Cost {
  std::uint32_t hundredths = 0;
  std::string text;
};

// A parameter's value when it is a plain constant.
using ConstantLookup = std::function<std::optional<double>(std::size_t)>;

struct Plan {
  std::vector<Pad> pads;
  std::array<std::optional<std::uint8_t>, 128> notes{};  // pad position per MIDI note
  std::size_t level = 0;

  std::expected<Sound, EvalError> sound(const Pad& pad, const CompiledInstrument& instrument,
                                        const expr::Inputs& inputs, bool strict, const HitAdjustments& adjustments,
                                        double rate) const noexcept;
  std::expected<vorn_dsp::percussion_voice::PercussionProfile, EvalError> evaluate(
      const CompiledInstrument& instrument, const vorn_dsp::VoiceParams& params, const ControlValues& controls,
      bool strict, double rate, const HitAdjustments& adjustments) const noexcept;
  Cost cost(const ConstantLookup& constant) const;
};

Result<Plan> plan(Compiler& compiler, const Obj& voice);

}  // namespace vorn_instrument::compile::percussion
