// Instruments around one voice of a family, with plain attack and release
// mappings, and a note played on the engine into a frame list.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string_view>
#include <vector>

#include "dsp/engine/src/engine.h"
#include "instrument/src/compile/instrument.h"
#include "instrument/tests/helpers.h"

namespace vorn_instrument::test {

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
  if (!a || !r) return std::unexpected(error::DefinitionError{});
  const auto voice_obj = json::Node(v, "$.voice").map();
  if (!voice_obj) return std::unexpected(voice_obj.error());
  auto plan = plan_fn(c, *voice_obj);
  if (!plan) return std::unexpected(plan.error());
  compile::CompiledInstrument ci;
  ci.plan = std::move(*plan);
  ci.params = std::move(c.params);
  ci.attack_seconds = *a;
  ci.release_seconds = *r;
  return ci;
}

inline vorn_dsp::VoiceParams note(double key, double velocity = 0.8, double onset = 0.0, double release = 0.3,
                                  double attack = 0.01) {
  vorn_dsp::VoiceParams p;
  p.values = {key, velocity, onset, release, 1.0, 1.0, attack};
  return p;
}

class Frames final : public vorn_dsp::FrameSink {
 public:
  explicit Frames(std::size_t capacity) { frames.reserve(capacity); }
  void frame(vorn_dsp::SourceKind, std::uint32_t, std::uint64_t, std::uint64_t, vorn_base::Frame f) noexcept override {
    if (frames.size() < frames.capacity()) frames.push_back({f.left, f.right});
  }
  std::vector<std::array<float, 2>> frames;
};

// Plays the note from a fresh engine for `count` frames; `prepare` readies the family's voices.
template <typename Prepare>
std::vector<std::array<float, 2>> play(const compile::CompiledInstrument& ci, const vorn_dsp::VoiceParams& params,
                                       std::size_t count, Prepare prepare) {
  auto engine = vorn_dsp::InstrumentEngine::boxed(48000.0);
  EXPECT_TRUE(engine);
  if (!engine) return {};
  prepare(**engine);
  const auto started = ci.start(**engine, 1, params, ci.default_controls(), 0, 0);
  EXPECT_TRUE(started) << (started ? "" : vorn_dsp::message(started.error()));
  Frames sink(count * 4);
  for (std::size_t i = 0; i < count; ++i) {
    if (!(*engine)->render_routed_voices(sink)) break;
  }
  return sink.frames;
}

// The output envelope and the enabled modes of two profiles agree.
inline ::testing::AssertionResult same_envelope(const vorn_dsp::instrument::InstrumentProfile& got,
                                                const vorn_dsp::instrument::InstrumentProfile& want) {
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
