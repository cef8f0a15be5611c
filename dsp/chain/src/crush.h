// The crush block: sample-and-hold at its own rate (with seeded period jitter)
// and quantisation to a step of 2^(1 - bits), optionally behind an early
// sampler's anti-alias low-pass. No allocation anywhere; every operation runs
// on the thread that owns the chain.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/src/process_spec.h"
#include "dsp/blocks/src/biquad.h"
#include "dsp/chain/src/params.h"
#include "dsp/chain/src/util.h"

namespace vorn_dsp::chain::crush {

inline constexpr std::uint8_t filter_none = 0;
inline constexpr std::uint8_t filter_sampler = 1;

// RBJ low-pass at min(0.45 × hold rate, 0.45 × rate).
biquad::Coefficients lowpass(double rate, double hold_rate, double q);

class Crush {
 public:
  // values: the kind's rows in table order (at least three).
  Crush(std::span<const double> values, std::uint8_t filter, std::uint64_t seed, const vorn_base::ProcessSpec& spec);

  void set(std::size_t index, double value) noexcept;

  void process(float& left, float& right) noexcept;
  void reset() noexcept;

  bool rests() const noexcept { return false; }
  std::uint64_t tail_frames() const noexcept;
  std::uint32_t latency() const noexcept { return 0; }

 private:
  // Named rows of the kind's parameter table.
  static constexpr const auto& rows = params::crush;
  static constexpr std::size_t hold_rate = params::index(rows, "rate");
  static constexpr std::size_t bits = params::index(rows, "bits");
  static constexpr std::size_t jitter = params::index(rows, "jitter");

  void design() noexcept;

  double rate_;
  util::Smooth hold_rate_;
  util::Smooth bits_;
  util::Smooth jitter_;
  util::Pcg32 generator_;
  double phase_ = 1.0;
  double period_ = 1.0;
  std::array<double, 2> held_{};
  // Left stage 1, left stage 2, right stage 1, right stage 2.
  std::array<biquad::Biquad, 4> filters_{};
  std::uint32_t countdown_ = 0;
  std::uint8_t filter_;
};

}  // namespace vorn_dsp::chain::crush
