// The string ("ice") voice family's own part: the mix of its nine sources,
// the thump (a prepared seeded noise burst read at the note's detune) and the
// chain after the voice's lowpass (amp stages, tape shaper at twice the rate,
// gain, high shelf, highpass). The oscillators and the lowpass belong to the
// generic voice.
//
// The engine builds one Bank before rendering starts (the only allocation);
// it is read-only while voices render and shared by all of them. A State
// lives in its voice slot, is used by the one thread rendering that slot and
// never allocates; noise, mix and process run once per frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/src/process_spec.h"
#include "dsp/blocks/src/biquad.h"
#include "dsp/voices/src/blocks.h"
#include "dsp/voices/src/rhodes/rhodes.h"
#include "dsp/blocks/src/error.h"
#include "dsp/blocks/src/scope.h"
#include "dsp/blocks/src/waveshaper.h"

namespace vorn_dsp::ice {

using blocks::FilterSpec;
using blocks::NoiseBurst;
using blocks::Stages;

inline constexpr std::size_t source_count = 9;

struct StringPair {
  float level = 0.0f;
  float saw = 0.0f;  // the sawtooth's level relative to the triangle
};

struct StringProfile {
  NoiseBurst thump{};  // random must be Seed
  std::optional<std::size_t> detune_modulator;
  std::array<StringPair, 3> strings{};
  Stages partial_level{};
  FilterSpec thump_lowpass{};
  Stages amp{};
  FilterSpec high_shelf{};
  FilterSpec highpass{};
  scope::ScopeProfile modulators{};
  float body_level = 0.0f;
  float thump_level = 0.0f;
  float drive = 1.0f;
  float gain = 1.0f;

  bool valid() const noexcept;
};

class Bank {
 public:
  // Fails with InvalidSampleRate outside 8000 ... 384000 Hz,
  // with InvalidParameter for a burst that is not seeded or is invalid.
  static Result<Bank> create(const NoiseBurst& thump, const vorn_base::ProcessSpec& spec);

  const NoiseBurst& thump() const noexcept { return thump_; }
  std::span<const float> samples() const noexcept { return samples_; }
  const waveshaper::Curve& curve() const noexcept { return curve_; }
  const waveshaper::Kernel2x& kernel() const noexcept { return kernel_; }

  Bank(Bank&&) noexcept = default;
  Bank& operator=(Bank&&) noexcept = default;
  Bank(const Bank&) = delete;
  Bank& operator=(const Bank&) = delete;

 private:
  Bank(NoiseBurst thump, std::vector<float> samples, waveshaper::Curve curve, waveshaper::Kernel2x kernel);

  NoiseBurst thump_;
  std::vector<float> samples_;
  waveshaper::Curve curve_;
  waveshaper::Kernel2x kernel_;
};

class State {
 public:
  // Builds the thump lowpass, high shelf and highpass at the rate; returns the
  // first biquad error.
  static Result<State> create(const StringProfile& profile, const vorn_base::ProcessSpec& spec) noexcept;

  // The thump at `frame`: `samples` read from the exact onset (d is the
  // onset's fractional frame offset) at 2^(cents/1200) samples per frame, the
  // speed taken at each 128-frame quantum; `plays` is false once the source
  // is stopped. The lowpass rings on after the burst.
  float noise(std::span<const float> samples, std::uint64_t frame, bool plays, double d, float cents) noexcept;
  // The nine sources (three triangle/saw pairs, body, partial, thump) mixed,
  // t seconds after the onset.
  float mix(std::span<const float, source_count> outputs, double t) noexcept;
  // mix of frames k < n into out[k] (widened), at engine times t[k] of a
  // voice begun at `onset`: the same bits as frame by frame.
  void mix_block(const std::array<float, source_count>* outputs, const double* t, double onset, double* out,
                 std::size_t n) noexcept;
  // The chain after the voice's lowpass.
  float process(const Bank& bank, float x, double t) noexcept;
  // `process` of x[k] at t[k] into x[k], in turn, for k < n (at most the
  // shaper's run): the same bits, each stage through the run before the next.
  void process_block(const Bank& bank, float* x, const double* t, double onset, std::size_t n) noexcept;

  StringProfile profile{};
  double position = 0.0;
  double increment = 1.0;
  bool started = false;
  biquad::Biquad thump_lowpass{};
  waveshaper::Shaper2x shaper{};
  biquad::Biquad high_shelf{};
  biquad::Biquad highpass{};
  // The partial's and the amplitude's stages take a pow every frame; their
  // glides give the pow's bits for far less.
  rhodes::Glide partial_glide{};
  rhodes::Glide amp_glide{};
};

}  // namespace vorn_dsp::ice
