// Modulation scopes: up to two modulators, each the sum of one or two sine
// oscillators, evaluated once per frame and kept for 128 frames so that every
// voice on a bus can read the value of any recent frame.
//
// The voice engine owns one Scope per bus; the audio thread (or one track
// worker at a time) steps it with next() and voices read it through Read.
// Nothing here allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "dsp/blocks/src/waveform.h"

namespace vorn_dsp::scope {

inline constexpr std::size_t ring_frames = 128;

struct Term {
  float frequency = 0.0f;  // Hz
  float depth = 0.0f;      // in the unit of the modulated parameter
};

struct Modulator {
  std::array<Term, 2> terms{};
  std::uint32_t term_count = 1;  // 1 or 2; the second term is ignored at 1

  // The sum of the counted terms' absolute depths.
  float depth() const noexcept;
};

// All four term numbers equal as floats (NaN never matches, 0 equals −0),
// ignored term included, and equal term counts.
bool operator==(const Modulator& a, const Modulator& b) noexcept;

// Equality of modulator lists: same length, modulator by modulator.
bool same_modulators(std::span<const Modulator> a, std::span<const Modulator> b) noexcept;

struct ScopeProfile {
  std::array<Modulator, 2> modulators{};
  std::uint32_t count = 0;  // 0, 1 or 2

  // Count at most 2; every present modulator has 1 or 2 terms with finite
  // frequency and depth.
  bool valid() const noexcept;
  std::span<const Modulator> list() const noexcept;
};

// How voices read a modulation value: channel 0 or 1 (the modulator), at an
// engine frame.
class Read {
 public:
  virtual ~Read() = default;
  virtual float at(std::size_t channel, std::uint64_t frame) const noexcept = 0;
};

struct Scope final : Read {
  // Modulator 1 terms 1 and 2, then modulator 2 terms 1 and 2.
  std::array<waveform::Oscillator, 4> oscillators{};
  std::array<Modulator, 2> modulators{};
  std::uint32_t count = 0;
  // The 128-frame block (frame / 128) in which the oscillators run frame by
  // frame; set by the owner.
  std::uint64_t start_block = 0;
  std::array<std::array<float, ring_frames>, 2> rings{};

  Scope() = default;
  // Takes the profile's modulators (at most two); phases start at 0. The
  // profile is expected to be valid.
  explicit Scope(const ScopeProfile& profile) noexcept;

  // Computes and stores the modulators' values for `frame`.
  void next(std::uint64_t frame, const waveform::WaveTable& table) noexcept;

  // The value stored for `frame`; valid while at most 127 newer frames have
  // been computed. A channel other than 0 or 1 reads 0.
  float at(std::size_t channel, std::uint64_t frame) const noexcept override;

  std::span<const Modulator> list() const noexcept;
};

}  // namespace vorn_dsp::scope
