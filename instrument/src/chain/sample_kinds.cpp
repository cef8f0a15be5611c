/*
 * Pairs a name with a small instance of each block kind, so that its parameter table can be read
 * without a real chain. The schema code branches on these names, so a renamed entry must be
 * renamed there too. A name is not always the `type` a chain writes: "impulse" is written as a
 * reverb with its own algorithm.
 */
#include "instrument/src/chain/sample_kinds.h"

#include <memory>

namespace vorn_instrument::chain {

SampleKinds sample_kinds() {
  using K = vorn_dsp::chain::Kind;
  using vorn_dsp::chain::DynamicBand;
  using vorn_dsp::chain::EqBand;
  using vorn_dsp::chain::EqShape;
  using vorn_dsp::chain::ImpulseData;
  using vorn_dsp::chain::dynamics::KeySource;

  // One sample of 1.0 is the shortest response that is not empty, and convolving with it leaves a
  // signal unchanged. Only the left channel is filled.
  auto unit_impulse = std::make_shared<ImpulseData>();
  unit_impulse->left = {1.0f};
  unit_impulse->rate = 48000.0;

  return SampleKinds{{
      {"eq", K::Eq{{EqBand{static_cast<std::uint8_t>(EqShape::Peak), 12}}}},
      {"dynamic_eq", K::DynamicEq{KeySource::own(), {DynamicBand{0, 0}}}},  // compress, peak
      {"compressor", K::Compressor{KeySource::own(), 0}},                   // peak detector
      {"limiter", K::Limiter{}},
      {"saturation", K::Saturation{2, 0}},  // tape curve
      {"tape", K::Tape{}},
      {"noise_floor", K::NoiseFloor{}},
      {"reverb", K::Reverb{}},  // the feedback-delay network
      {"impulse", K::Impulse{std::move(unit_impulse)}},
      {"delay", K::Delay{}},
      {"chorus", K::Chorus{false}},
      {"width", K::Width{}},
      {"gain", K::Gain{}},
      {"envelope_filter", K::EnvelopeFilter{0}},  // low-pass
      {"rotary", K::Rotary{}},
      {"motion", K::Motion{}},
      {"drawbars", K::Drawbars{}},
      {"motor", K::Motor{}},
      {"soundboard", K::Soundboard{}},
      {"string_resonance", K::StringResonance{28, 75, 1}},
      {"tremolo", K::Tremolo{}},
      {"transient", K::Transient{}},
      {"scanner", K::Scanner{}},
      {"plate", K::Plate{}},
      {"phaser", K::Phaser{4}},
      {"flanger", K::Flanger{false}},
      {"spring", K::Spring{2}},
      {"amp", K::Amp{0}},   // combo cabinet
      {"crush", K::Crush{0}},  // no filter
  }};
}

}  // namespace vorn_instrument::chain
