// Instruments around one voice of a family, with plain attack and release
// mappings.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "instrument/src/compile/instrument.h"
#include "instrument/tests/helpers.h"

namespace vorn_instrument::test {

// Compiles the attack and release mappings and the voice through one Compiler, then gathers them
// in a CompiledInstrument. plan_fn receives that compiler and the object under "$.voice", and
// returns a result whose value becomes the plan. `attack` is the text of a mapping, by default
// just the input of that name.
template <typename PlanFn>
error::Result<compile::CompiledInstrument> build_with(PlanFn plan_fn, std::string_view voice,
                                                      std::string_view attack = "attack") {
  const auto v = doc(voice);
  compile::Compiler c;
  const json::Value attack_text = std::string(attack), release_text = "release";
  const auto a = c.param(json::Node(attack_text, "$.controls.attack.seconds"), compile::attack_inputs,
                         compile::Range::fixed(-1, 10));
  const auto r = c.param(json::Node(release_text, "$.controls.release.seconds"), compile::release_inputs,
                         compile::Range::fixed(0.001, 60));
  // A mapping that does not compile gives a default DefinitionError, while errors of the voice and
  // the plan are passed on as they are.
  if (!a || !r) return std::unexpected(error::DefinitionError{});
  const auto voice_obj = json::Node(v, "$.voice").map();
  if (!voice_obj) return std::unexpected(voice_obj.error());
  auto plan = plan_fn(c, *voice_obj);
  if (!plan) return std::unexpected(plan.error());
  compile::CompiledInstrument ci;
  ci.plan = std::move(*plan);
  // Moved out after plan_fn has run, so parameters it adds to the compiler come along.
  ci.params = std::move(c.params);
  ci.attack_seconds = *a;
  ci.release_seconds = *r;
  return ci;
}

inline vorn_dsp::VoiceParams note(double key, double velocity = 0.8, double onset = 0.0, double release = 0.3,
                                  double attack = 0.01) {
  vorn_dsp::VoiceParams p;
  // Filled by position: attack goes last, behind two fixed values of 1.0, unlike in the argument
  // list.
  p = {key, velocity, onset, release, 1.0, 1.0, attack};
  return p;
}

// The output envelope and the enabled modes of two profiles agree.
inline ::testing::AssertionResult same_envelope(const vorn_dsp::instrument::InstrumentProfile& got,
                                                const vorn_dsp::instrument::InstrumentProfile& want) {
  // Exact comparison without a tolerance, so a last-digit difference fails, and so does a NaN on
  // both sides.
  if (got.attack == want.attack && got.peak == want.peak && got.release == want.release &&
      got.max_length == want.max_length && got.mode_mask == want.mode_mask &&
      got.lowpass_cutoff == want.lowpass_cutoff) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "attack " << got.attack << " / " << want.attack << ", peak " << got.peak
                                       << " / " << want.peak << ", release " << got.release << " / " << want.release
                                       << ", modes " << got.mode_mask << " / " << want.mode_mask;
}

}  // namespace vorn_instrument::test
