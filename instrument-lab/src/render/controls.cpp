/*
 * Turns a phrase's controls into what the engine plays from: ControlValues for the instrument and
 * ChainControls for a chain. control_values comes first, as its result supplies the macro
 * positions that chain_controls passes on through set_macros. Both stop at the first refused name
 * or value, with text that starts with its place in the phrase.
 */
#include "instrument-lab/src/render/controls.h"

#include "instrument/src/compile/instrument.h"

namespace vorn_instrument_lab::render {

using vorn_instrument::chain::ChainControls;
using vorn_instrument::chain::CompiledChain;
using vorn_instrument::chain::Field;
using vorn_instrument::compile::ControlError;

std::string debug_text(const ControlError& error) {
  switch (error.kind) {
    case ControlError::Kind::UnknownMacro: return "UnknownMacro(\"" + error.name + "\")";
    case ControlError::Kind::UnknownVariation: return "UnknownVariation(\"" + error.name + "\")";
    case ControlError::Kind::NonFinite: return "NonFinite";
  }
  // Reached only if kind holds a value outside the enumeration; it keeps every path returning a
  // string.
  return "NonFinite";
}

std::expected<ControlValues, std::string> control_values(const CompiledInstrument& instrument,
                                                         const phrase::Phrase& phrase) {
  // Defaults, then the variation, then single macros: applied the other way round, a variation
  // could overwrite a macro the phrase sets by name.
  ControlValues values = instrument.default_controls();
  const phrase::Controls& c = phrase.controls;
  if (c.variation)
    if (auto r = instrument.apply_variation(values, *c.variation); !r)
      return std::unexpected("phrase.controls.variation: " + debug_text(r.error()));
  for (const auto& [name, value] : c.macros)
    if (auto r = instrument.set_macro(values, name, value); !r)
      return std::unexpected("phrase.controls.macros." + name + ": " + debug_text(r.error()));
  return values;
}

std::expected<ChainControls, std::string> chain_controls(const CompiledInstrument& instrument,
                                                         const CompiledChain& chain, const ControlValues& values,
                                                         const phrase::Phrase& phrase,
                                                         const vorn_base::ProcessSpec& process) {
  ChainControls controls(chain, process);
  // Macros go in before the axes, and named parameters come last, so the most specific setting is
  // applied on top.
  set_macros(instrument, chain, controls, values);
  const phrase::Controls& c = phrase.controls;
  if (c.attitude) controls.set_axes(chain, Field::Attitude, c.attitude->x, c.attitude->y);
  if (c.environment) controls.set_axes(chain, Field::Environment, c.environment->x, c.environment->y);
  for (const auto& [name, value] : c.parameters)
    if (auto r = controls.set_parameter(chain, name, value); !r)
      return std::unexpected("phrase.controls.parameters: " + r.error());
  return controls;
}

void set_macros(const CompiledInstrument& instrument, const CompiledChain& chain, ChainControls& controls,
                const ControlValues& values) {
  // Starting from the current slots leaves those beyond the instrument's macros as they were: with
  // three macros, only slots 0 to 2 change.
  vorn_instrument::chain::Macros slots = controls.position().macros;
  for (std::size_t i = 0; i < instrument.macros.size() && i < slots.size(); ++i) {
    const auto& macro = instrument.macros[i];
    slots[i] = instrument.macro_value(values, macro.name).value_or(macro.default_value);
  }
  controls.set_macros(chain, slots);
}

}  // namespace vorn_instrument_lab::render
