// Level stages, filter settings and noise bursts shared by the tine, string
// and organ voices.
//
// Stages is a plain value copied into profiles and voice states; level_at runs
// once per frame on the render thread and never allocates. A noise burst is
// rendered into samples once, when a bank or instrument is prepared (the only
// allocation, at the burst's exact length); voices then read the samples
// read-only from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/src/process_spec.h"
#include "dsp/blocks/src/biquad.h"
#include "dsp/blocks/src/error.h"

namespace vorn_dsp::blocks {

inline constexpr std::size_t max_stages = 4;

// An exponential level curve in seconds after a note's onset: from `from`,
// stage k glides to to[k] over over[k] seconds and lasts until end[k].
struct Stages {
  std::array<double, max_stages> end{};
  std::array<double, max_stages> over{};
  std::size_t count = 1;
  float from = 1.0f;
  std::array<float, max_stages> to{};

  bool valid() const noexcept;
  float level_at(double t) const noexcept;
};

// Frequency (Hz), Q and gain (dB) of one filter of a voice profile.
struct FilterSpec {
  double frequency = 1000.0;
  double q = 0.0;
  double gain = 0.0;

  bool finite() const noexcept;
};

// The biquad of one filter at the processing rate; the designer's error for settings it refuses.
Result<biquad::Biquad> make_filter(biquad::FilterType type, const vorn_base::ProcessSpec& process,
                                   const FilterSpec& filter) noexcept;

struct Fade {
  enum class Kind : std::uint8_t { Power = 0, Decay = 1 };
  Kind kind = Kind::Power;
  double value = 1.0;  // Power: the exponent; Decay: the time constant in seconds

  static constexpr Fade power(double p) noexcept { return {Kind::Power, p}; }
  static constexpr Fade decay(double tau) noexcept { return {Kind::Decay, tau}; }
  bool valid() const noexcept;
  friend constexpr bool operator==(const Fade& a, const Fade& b) noexcept {
    return a.kind == b.kind && a.value == b.value;
  }
};

struct Random {
  enum class Kind : std::uint8_t { Host = 0, Seed = 1 };
  Kind kind = Kind::Host;
  std::uint32_t seed = 0;  // read only for Seed

  static constexpr Random host() noexcept { return {Kind::Host, 0}; }
  static constexpr Random seeded(std::uint32_t s) noexcept { return {Kind::Seed, s}; }
  friend constexpr bool operator==(const Random& a, const Random& b) noexcept {
    return a.kind == b.kind && (a.kind == Kind::Host || a.seed == b.seed);
  }
};

// A short burst of white noise times a fade.
struct NoiseBurst {
  Fade fade{};
  Random random{};
  double seconds = 0.01;
  bool ceil = false;

  // The burst's field rules (length and fade); host values are checked by
  // prepare, which knows the length.
  bool valid() const noexcept;
  // The length in samples at a rate.
  std::size_t length(double rate) const noexcept;
  // Renders the burst. `host` is read only for Host noise and must then hold
  // exactly length(spec.rate) values in [0, 1); Seed callers pass an empty run.
  // The rate is the caller's to check.
  Result<std::vector<float>> prepare(std::span<const double> host, const vorn_base::ProcessSpec& spec) const;

  friend constexpr bool operator==(const NoiseBurst& a, const NoiseBurst& b) noexcept {
    return a.seconds == b.seconds && a.ceil == b.ceil && a.fade == b.fade && a.random == b.random;
  }
};

// A burst rendered at one rate; immutable once made.
struct PreparedBurst {
  NoiseBurst burst{};
  std::vector<float> samples;
  double rate = 0.0;

  // Refuses a rate that is not finite in [1, 384000] with InvalidSampleRate
  // before looking at the burst; passes on prepare's error.
  static Result<PreparedBurst> create(const NoiseBurst& burst, std::span<const double> host,
                                      const vorn_base::ProcessSpec& spec);
};

}  // namespace vorn_dsp::blocks
