// Compiled instruments around a modal voice for the play-time tests: plain
// attack and release mappings, and the macros a test names.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "instrument/src/compile/instrument.h"
#include "instrument/src/compile/modal.h"
#include "instrument/tests/helpers.h"

namespace vorn_instrument::test {

// Compiles the three mappings first and the voice second, then gathers the results into one
// instrument. A bad mapping gives an empty DefinitionError, while a bad voice passes on the plan's
// own error with its path, so tests of error text should go through the voice.
inline error::Result<compile::CompiledInstrument> modal_instrument(std::string_view voice,
                                                                   std::string_view release = "release",
                                                                   std::string_view inverse = "heard",
                                                                   std::span<const compile::MacroSpec> macros = {}) {
  using compile::Range;
  const auto v = doc(voice);
  compile::Compiler c;
  // Macros are numbered from 14, so the first is 14 and the second 15. The names must be in place
  // before anything is compiled with c.
  for (std::size_t i = 0; i < macros.size(); ++i) c.names.push_back({macros[i].name, static_cast<std::uint8_t>(14 + i)});
  const json::Value attack_text = "attack", release_text = std::string(release), inverse_text = std::string(inverse);
  // Each mapping is compiled with its own set of inputs and its own range, so an expression that
  // suits one may be refused in another.
  const auto attack = c.param(json::Node(attack_text, "$.controls.attack.seconds"), compile::attack_inputs,
                              Range::fixed(0, 10));
  const auto rel = c.param(json::Node(release_text, "$.controls.release.seconds"), compile::release_inputs,
                           Range::fixed(0.001, 60));
  const auto inv = c.param(json::Node(inverse_text, "$.controls.release.inverse"), compile::heard_inputs,
                           Range::fixed(-1000000, 1000000));
  if (!attack || !rel || !inv) return std::unexpected(error::DefinitionError{});
  auto plan = compile::modal::plan(c, *root(v).map());
  if (!plan) return std::unexpected(plan.error());
  compile::CompiledInstrument ci;
  ci.plan = std::move(*plan);
  // The plan refers to its parameters by index, so this list must keep its order and is moved only
  // once the plan is complete.
  ci.params = std::move(c.params);
  ci.macros.assign(macros.begin(), macros.end());
  ci.attack_seconds = *attack;
  ci.release_seconds = *rel;
  ci.release_inverse = *inv;
  return ci;
}

// One sine mode through a lowpass, compiled once: the plain plan the plan
// table tests install.
inline const compile::CompiledInstrument& one_mode() {
  // Built on first use and shared by reference afterwards. If the text stops compiling, value()
  // throws in the first test that asks for it.
  static const compile::CompiledInstrument instrument =
      modal_instrument(R"({"sources": [{"type": "modal", "modes": [{"ratio": 1, "level": 0.5}]}],
          "chain": [{"type": "lowpass", "cutoff": 8000}], "envelope": {"level": 0.5}})")
          .value();
  return instrument;
}

inline vorn_dsp::VoiceParams note(double key, double velocity = 0.8, double start = 0.0) {
  vorn_dsp::VoiceParams p;
  // The fields are filled by position, so reordering VoiceParams would silently change what the
  // tests play. Tests that need another value in the fixed fields set it by name afterwards.
  p = {key, velocity, start, 0.3, 1.0, 1.0, 0.01};
  return p;
}

}  // namespace vorn_instrument::test
