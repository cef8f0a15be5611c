// The strings family's planner: three detuned string pairs (a triangle and a
// sawtooth each), a constant body oscillator, a partial whose level may
// move and a seeded thump, all detuned by one instrument modulator or none,
// through a lowpass that may sweep, an amp, the tape curve, a gain and two
// filters. `plan` runs at compile time and allocates; Plan::evaluate runs for
// every note, also on the audio thread, and allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "dsp/voices/src/ice/ice.h"
#include "dsp/voices/src/instrument_profile.h"
#include "instrument/src/compile/blocks.h"
#include "instrument/src/compile/eval.h"
#include "instrument/src/compile/param.h"

namespace vorn_instrument::compile {
struct CompiledInstrument;
}

namespace vorn_instrument::compile::strings {

struct StringPlan {
  std::size_t ratio = 0, detune = 0, level = 0, saw = 0;
};

struct OscillatorPlan {
  std::size_t ratio = 0, detune = 0;
  std::uint8_t waveform = 0;  // the engine's table code
};

struct Cost {
  std::uint32_t hundredths = 0;
  std::string text;
};

using Profiles = std::pair<vorn_dsp::instrument::InstrumentProfile, vorn_dsp::ice::StringProfile>;

struct Plan {
  blocks::NoisePlan noise{};
  std::array<StringPlan, 3> strings{};
  std::optional<std::uint8_t> detune_modulator;
  OscillatorPlan body{}, partial{};
  std::size_t body_level = 0;
  blocks::LevelPlan partial_level{};
  std::size_t cutoff = 0, q = 0;
  std::optional<std::array<std::size_t, 3>> sweep;  // from, to, duration
  blocks::LevelPlan amp{};
  std::size_t drive = 0, gain = 0;
  blocks::FilterPlan high_shelf{}, highpass{};
  std::size_t envelope = 0;
  bool parameter_start = false;
  blocks::ScopePlan modulators;

  std::expected<Profiles, EvalError> evaluate(const CompiledInstrument& instrument, const vorn_dsp::VoiceParams& params,
                                              const ControlValues& controls, bool strict, double rate) const noexcept;
  Cost cost() const;
};

Result<Plan> plan(Compiler& compiler, const Obj& voice, const blocks::ScopePlan& modulators);

}  // namespace vorn_instrument::compile::strings
