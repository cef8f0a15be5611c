// The motion block ("motion"): per channel a resonant state-variable low-pass
// whose cutoff wanders around a centre, driven by a sine sweep blended with a
// smoothed random walk, followed by a slow sine auto-pan. Control every 16
// frames; the filter tuning ramps linearly between. No allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/src/process_spec.h"
#include "dsp/chain/src/params.h"
#include "dsp/chain/src/util.h"
#include "dsp/chain/src/walk.h"

namespace vorn_dsp::chain::motion {

class Motion {
 public:
  Motion(std::span<const double> values, std::uint64_t seed, const vorn_base::ProcessSpec& spec);

  void set(std::size_t param, double value) noexcept;
  void control() noexcept;
  void process(float& left, float& right) noexcept;
  void idle() noexcept;
  void reset() noexcept;
  bool rests() const noexcept;
  std::uint64_t tail_frames() const noexcept;

  double target_hz(std::size_t channel) const noexcept { return ch_[channel].target_hz; }
  double gain(std::size_t channel) const noexcept { return ch_[channel].gain; }

 private:
  // Named rows of the kind's parameter table.
  static constexpr const auto& rows = params::motion;
  static constexpr std::size_t frequency = params::index(rows, "frequency");
  static constexpr std::size_t depth = params::index(rows, "depth");
  static constexpr std::size_t rate = params::index(rows, "rate");
  static constexpr std::size_t drift = params::index(rows, "drift");
  static constexpr std::size_t spread = params::index(rows, "spread");
  static constexpr std::size_t q = params::index(rows, "q");
  static constexpr std::size_t pan = params::index(rows, "pan");
  static constexpr std::size_t count = rows.size();
  struct Channel {
    double s1 = 0.0;
    double s2 = 0.0;
    double g = 0.0;
    double step = 0.0;
    double target_hz = 0.0;
    double gain = 1.0;
  };

  double cutoff(double position, double walk) const noexcept;
  void tick() noexcept;
  double filter(Channel& c, double x, double k) const noexcept;

  double sample_rate_;
  util::Smooth smooth_[count];
  double sweep_phase_ = 0.0;
  double pan_phase_ = 0.0;
  walk::Walk walk_[2];
  Channel ch_[2];
  std::uint32_t countdown_ = 0;
};

}  // namespace vorn_dsp::chain::motion
