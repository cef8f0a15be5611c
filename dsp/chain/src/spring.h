// The spring tank of effect chains: the band-limited, soft-clipped mono input
// feeds two or three feedback loops, each a delay line, a cascade of 96
// stretched first-order all-passes (the chirping dispersion of a spring) and
// a one-pole low-pass; the loops mix to stereo through a steep tone filter.
// The tank clears itself and sleeps after a long silence and wakes on the
// first non-zero input.
//
// Every buffer is allocated in the constructor; set, process, reset and the
// queries run on the thread that owns the chain and never allocate.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/src/process_spec.h"
#include "dsp/blocks/src/biquad.h"
#include "dsp/chain/src/params.h"
#include "dsp/chain/src/util.h"

namespace vorn_dsp::chain::spring {

inline constexpr std::size_t stages = 96;

class Spring {
 public:
  // values: the kind's rows in table order (mix is not read); springs: 2 or 3
  // (3 or more gives 3).
  Spring(std::span<const double> values, std::uint8_t springs, const vorn_base::ProcessSpec& spec);
  Spring(const Spring&) = delete;
  Spring& operator=(const Spring&) = delete;
  Spring(Spring&&) noexcept = default;
  Spring& operator=(Spring&&) noexcept = default;

  // A row's smoother target; others ignored.
  void set(std::size_t param, double value) noexcept;
  void retone() noexcept;
  void clear() noexcept;
  void process(float& left, float& right) noexcept;
  // Clears the tank and puts it to sleep.
  void reset() noexcept;
  bool rests() const noexcept { return false; }
  std::uint64_t tail_frames() const noexcept;

  std::size_t stretch() const noexcept { return stretch_; }
  double dispersion() const noexcept { return dispersion_; }
  const std::array<std::size_t, 3>& delays() const noexcept { return delays_; }
  const std::array<double, 3>& feedback_gains() const noexcept { return feedback_gains_; }
  const std::array<biquad::Biquad, 4>& band_filters() const noexcept { return band_; }
  const std::array<biquad::Biquad, 4>& tone_filters() const noexcept { return tone_; }
  bool asleep() const noexcept { return asleep_; }
  std::size_t springs() const noexcept { return springs_; }
  // Consecutive silent, quiet frames after which the tank sleeps.
  std::uint64_t sleep_after() const noexcept;

 private:
  // Named rows of the kind's parameter table.
  static constexpr const auto& rows = params::spring;
  static constexpr std::size_t Decay = params::index(rows, "decay");
  static constexpr std::size_t Tone = params::index(rows, "tone");
  static constexpr std::size_t DriveDb = params::index(rows, "drive_db");
  static constexpr std::size_t Width = params::index(rows, "width");
  static constexpr std::size_t Count = rows.size();
  double group_delay(double v, double hz) const noexcept;
  double lowpass_gain(double hz) const noexcept;
  double loop_gain(std::size_t i, double decay) const noexcept;
  void regain() noexcept;
  void control() noexcept;

  std::array<util::DelayLine, 3> lines_;
  std::vector<double> stage_inputs_;   // [spring][phase][stage]
  std::vector<double> stage_outputs_;  // same layout
  double rate_;
  std::size_t springs_ = 2;
  std::size_t stretch_ = 1;
  double dispersion_ = 0.0;
  std::array<util::Smooth, Count> smooth_{};
  std::array<std::size_t, 3> delays_{};
  std::array<double, 3> loop_times_{};
  std::size_t phase_ = 0;
  std::array<std::array<double, stages>, 3> pipelines_{};
  std::array<double, stages> scratch_{};
  std::array<double, 3> feedback_gains_{};
  double damping_pole_ = 0.0;
  std::array<double, 3> loop_filters_{};
  std::array<double, 3> feedback_{};
  std::array<biquad::Biquad, 4> band_{};
  std::array<biquad::Biquad, 4> tone_{};  // left pair, right pair
  std::uint64_t silent_frames_ = 0;
  std::uint64_t drive_key_ = ~std::uint64_t{0};
  double drive_gain_ = 0.0;
  std::uint32_t countdown_ = 0;
  bool asleep_ = true;
};

}  // namespace vorn_dsp::chain::spring
