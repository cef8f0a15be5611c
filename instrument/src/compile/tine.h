// The tine (electric piano) family's planner: an FM sine pair whose index
// falls from a strike value to a resting value, a tone, a bell, an optional
// tonebar, a host-noise hammer and an optional damper that replays it at the
// key up, through a pickup, filters, a chorus delay and a pan. `plan` runs at
// compile time and allocates; Plan::evaluate runs for every note, also on the
// audio thread, and allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "dsp/voices/src/instrument_profile.h"
#include "dsp/voices/src/rhodes/rhodes.h"
#include "instrument/src/compile/blocks.h"
#include "instrument/src/compile/eval.h"
#include "instrument/src/compile/param.h"

namespace vorn_instrument::compile {
struct CompiledInstrument;
}

namespace vorn_instrument::compile::tine {

struct Oscillator {
  std::size_t ratio = 0;
  blocks::LevelPlan level{};
};

struct Shaper {
  bool pickup = false;
  std::size_t drive = 0;
  std::size_t offset = 0, reed = 0;  // pickup only
  bool emf = false;
};

struct Damper {
  blocks::FilterPlan filter{};
  std::size_t level = 0;
};

struct Cost {
  std::uint32_t hundredths = 0;
  std::string text;
};

struct Plan {
  blocks::NoisePlan hammer{};
  std::optional<Damper> damper;
  Oscillator tone, bell;
  std::optional<Oscillator> tonebar;
  std::size_t carrier_ratio = 0;
  blocks::LevelPlan carrier_level{};
  std::size_t modulator_ratio = 0;
  std::size_t index_from = 0, index_to = 0;
  std::array<std::size_t, 2> index_end{};
  Shaper shaper{};
  blocks::FilterPlan highpass{}, low_shelf{}, high_shelf{}, lowpass{};
  std::size_t gain = 0;
  blocks::ModulatedParam delay_time{};
  std::size_t delay_mix = 0;
  blocks::ModulatedParam pan{};
  std::size_t envelope = 0;
  std::optional<std::size_t> release_scale, lift;
  blocks::ScopePlan modulators;

  std::expected<vorn_dsp::rhodes::TineProfile, EvalError> evaluate(const CompiledInstrument& instrument,
                                                                   const vorn_dsp::VoiceParams& params,
                                                                   const ControlValues& controls, bool strict,
                                                                   double rate) const noexcept;
  Cost cost() const;
};

Result<Oscillator> oscillator(Compiler& compiler, Node source);
Result<Shaper> shaper(Compiler& compiler, Node block);
Result<Plan> plan(Compiler& compiler, const Obj& voice, const blocks::ScopePlan& modulators);

}  // namespace vorn_instrument::compile::tine
