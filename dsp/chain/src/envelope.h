// The envelope filter (auto-wah): a level follower sweeps the cutoff of a
// trapezoidal state-variable filter, low-pass or unity-peak band-pass. No
// allocation anywhere; every operation runs on the thread that owns the chain.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/src/process_spec.h"
#include "dsp/chain/src/params.h"
#include "dsp/chain/src/util.h"

namespace vorn_dsp::chain::envelope {

inline constexpr std::uint8_t shape_lowpass = 0;
inline constexpr std::uint8_t shape_bandpass = 1;

class EnvelopeFilter {
 public:
  // values: the kind's rows in table order.
  EnvelopeFilter(std::span<const double> values, std::uint8_t shape, const vorn_base::ProcessSpec& spec);

  // "frequency", "range" and "q" glide; "sensitivity_db", "attack" and
  // "release" act at once.
  void set(std::size_t index, double value) noexcept;

  void process(float& left, float& right) noexcept;
  void reset() noexcept;
  bool rests() const noexcept;
  std::uint64_t tail_frames() const noexcept;
  std::uint32_t latency() const noexcept { return 0; }

  // The cutoff the follower asks for now.
  double target_hz() const noexcept;
  double warp(double hz) const noexcept;
  double cutoff_hz() const noexcept { return cutoff_hz_; }
  double envelope() const noexcept { return envelope_; }

 private:
  // Named rows of the kind's parameter table.
  static constexpr const auto& rows = params::envelope_filter;
  static constexpr std::size_t frequency = params::index(rows, "frequency");
  static constexpr std::size_t range = params::index(rows, "range");
  static constexpr std::size_t sensitivity_db = params::index(rows, "sensitivity_db");
  static constexpr std::size_t attack = params::index(rows, "attack");
  static constexpr std::size_t release = params::index(rows, "release");
  static constexpr std::size_t q = params::index(rows, "q");

  void derive_follower() noexcept;

  double rate_;
  util::Smooth frequency_;
  util::Smooth range_;
  util::Smooth q_;
  double sensitivity_;
  double sensitivity_db_;
  double attack_;
  double release_;
  double attack_coefficient_ = 0.0;
  double release_coefficient_ = 0.0;
  double envelope_ = 0.0;
  double g_ = 0.0;
  double g_step_ = 0.0;
  double cutoff_hz_ = 0.0;
  // ic1, ic2 of the left channel, then of the right.
  std::array<double, 4> state_{};
  std::uint32_t countdown_ = 0;
  std::uint8_t shape_;
};

}  // namespace vorn_dsp::chain::envelope
