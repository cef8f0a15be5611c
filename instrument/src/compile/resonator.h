// The resonator piano family's planner: one resonator_piano source playing
// a table set, a few per-note controls, an optional lowpass and low shelf.
// `plan` runs where definitions compile (and loads the tables once per
// process); Plan::evaluate runs for every note, also on the audio thread,
// and allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dsp/voices/src/instrument_profile.h"
#include "dsp/voices/src/resonator_piano/resonator_voice.h"
#include "instrument/src/compile/eval.h"
#include "instrument/src/compile/param.h"

namespace vorn_instrument::compile {
struct CompiledInstrument;
}

namespace vorn_instrument::compile::resonator {

// One member the family compiles, with its range and meaning.
struct Parameter {
  std::optional<std::array<double, 2>> range;
  std::optional<double> default_value;
  std::string_view block, name, unit, description;
};

// The record of (block, name): "source", "lowpass" or "low_shelf".
const Parameter* parameter(std::string_view block, std::string_view name) noexcept;
// Every record, in table order.
std::span<const Parameter> parameter_table() noexcept;

struct Cost {
  std::uint32_t hundredths = 0;
  std::string text;
};

struct Plan {
  std::optional<std::array<std::size_t, 2>> lowpass;    // cutoff, q
  std::optional<std::array<std::size_t, 3>> low_shelf;  // frequency, q, gain_db
  std::string_view tables = "vorn-grand";
  std::size_t hardness = 0, damper = 0, lift = 0, felt = 0, centre = 0, sympathy = 0, gain = 0;
  std::size_t level = 0;

  std::expected<vorn_dsp::resonator_voice::ResonatorProfile, EvalError> evaluate(
      const CompiledInstrument& instrument, const vorn_dsp::VoiceParams& params, const ControlValues& controls,
      bool strict, double rate) const noexcept;
  Cost cost() const;
};

Result<Plan> plan(Compiler& compiler, const Obj& voice);

}  // namespace vorn_instrument::compile::resonator
