// The tremolo block ("tremolo"): one gain per channel driven by an LFO that
// morphs from a sine towards a square, normalised to keep the mean power.
// Control ticks every 16 frames; the gains ramp linearly between ticks.
// No buffers, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "base/src/process_spec.h"
#include "dsp/chain/src/params.h"
#include "dsp/chain/src/util.h"

namespace vorn_dsp::chain::tremolo {

// The mean of the squared waveform over a cycle for `shape` (0.5 for a sine).
double mean_square(double shape) noexcept;

class Tremolo {
 public:
  Tremolo(std::span<const double> values, const vorn_base::ProcessSpec& spec);

  void set(std::size_t param, double value) noexcept;
  void process(float& left, float& right) noexcept;
  void reset() noexcept;
  bool rests() const noexcept { return true; }
  std::uint64_t tail_frames() const noexcept { return 512; }

  // The left and right gains for the current phase.
  std::pair<double, double> target() const noexcept;
  std::pair<double, double> gains() const noexcept { return {gains_[0], gains_[1]}; }
  double phase() const noexcept { return phase_; }

 private:
  // Named rows of the kind's parameter table.
  static constexpr const auto& rows = params::tremolo;
  static constexpr std::size_t rate = params::index(rows, "rate");
  static constexpr std::size_t depth = params::index(rows, "depth");
  static constexpr std::size_t spread = params::index(rows, "spread");
  static constexpr std::size_t shape = params::index(rows, "shape");
  static constexpr std::size_t count = rows.size();

  double gains_[2] = {1.0, 1.0};
  double steps_[2] = {0.0, 0.0};
  double sample_rate_;
  util::Smooth smooth_[count];
  double phase_ = 0.0;
  double mean_square_ = 0.5;
  double mean_square_shape_ = 0.0;
  std::uint32_t countdown_ = 0;
};

}  // namespace vorn_dsp::chain::tremolo
