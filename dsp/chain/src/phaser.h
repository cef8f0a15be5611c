// The phaser block ("phaser"): per channel a cascade of 2-8 first-order
// all-pass stages whose break frequency a sine sweeps around a centre, summed
// in equal parts with the dry input; a soft-limited copy of the cascade output,
// one 48 kHz frame late, feeds back into its input. No allocation at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "base/src/process_spec.h"
#include "dsp/chain/src/params.h"
#include "dsp/chain/src/util.h"

namespace vorn_dsp::chain::phaser {

class Phaser {
 public:
  Phaser(std::span<const double> values, std::size_t stages, const vorn_base::ProcessSpec& spec);

  void set(std::size_t param, double value) noexcept;
  void process(float& left, float& right) noexcept;
  void reset() noexcept;
  bool rests() const noexcept;
  std::uint64_t tail_frames() const noexcept;

  // The sweep's current target break frequencies (left, right), stored and returned.
  std::pair<double, double> target() noexcept;
  double coefficient(std::size_t channel) const noexcept { return ch_[channel].a; }
  std::size_t stages() const noexcept { return stages_; }

 private:
  // Named rows of the kind's parameter table.
  static constexpr const auto& rows = params::phaser;
  static constexpr std::size_t rate = params::index(rows, "rate");
  static constexpr std::size_t depth = params::index(rows, "depth");
  static constexpr std::size_t centre = params::index(rows, "centre");
  static constexpr std::size_t feedback = params::index(rows, "feedback");
  static constexpr std::size_t spread = params::index(rows, "spread");
  static constexpr std::size_t count = rows.size();
  struct Channel {
    double a = 0.0;
    double step = 0.0;
    double target_hz = 0.0;
    double in[8] = {};
    double out[8] = {};
    double last = 0.0;
    double ring[16] = {};
    bool silent = true;
  };

  void control() noexcept;
  void flush(Channel& c) noexcept;
  double frequency(double position) const noexcept;
  float run(Channel& c, float x) noexcept;

  double rate_;
  std::size_t stages_;
  util::Smooth smooth_[count];
  double phase_ = 0.0;
  Channel ch_[2];
  std::size_t ring_pos_ = 0;
  double fb_delay_;
  std::uint32_t countdown_ = 0;
};

}  // namespace vorn_dsp::chain::phaser
