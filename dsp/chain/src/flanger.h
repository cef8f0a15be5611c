// The flanger block ("flanger"): a swept delay of up to 20 ms against the dry
// sound, or, in through-zero mode, against a reference read at the base delay
// in opposite polarity. Fractional taps are read with a 16-tap Kaiser-windowed
// sinc whose window reaches 7 samples towards the present, so every delay
// carries 8 extra samples and the block reports 8 frames of latency.
// Construction allocates the lines and the kernel table; processing never
// allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/src/process_spec.h"
#include "dsp/chain/src/params.h"
#include "dsp/chain/src/util.h"

namespace vorn_dsp::chain::flanger {

// 257 kernels of 16 taps for the fractional positions k/256.
class Kernel {
 public:
  static constexpr std::size_t taps = 16;
  static constexpr std::size_t positions = 257;

  explicit Kernel(int half_width = 8);

  // The sample d frames back (d >= 7 keeps every tap at or behind the newest sample).
  float read(const util::DelayLine& line, double d) const noexcept;

  const std::array<float, taps>& at(std::size_t k) const noexcept { return (*table_)[k]; }

 private:
  std::unique_ptr<std::array<std::array<float, taps>, positions>> table_;
};

class Flanger {
 public:
  static constexpr std::uint32_t latency_frames = 8;

  Flanger(std::span<const double> values, bool through_zero, const vorn_base::ProcessSpec& spec);

  void set(std::size_t param, double value) noexcept;
  void process(float& left, float& right) noexcept;
  void reset() noexcept;
  bool rests() const noexcept { return false; }
  std::uint64_t tail_frames() const noexcept;
  std::uint32_t latency() const noexcept { return latency_frames; }

  const util::DelayLine& left_line() const noexcept { return line_[0]; }
  double swept_delay(std::size_t channel) const noexcept { return delay_[channel]; }
  double tone_state(std::size_t channel) const noexcept { return tone_state_[channel]; }

 private:
  // Named rows of the kind's parameter table.
  static constexpr const auto& rows = params::flanger;
  static constexpr std::size_t delay = params::index(rows, "delay");
  static constexpr std::size_t depth = params::index(rows, "depth");
  static constexpr std::size_t rate = params::index(rows, "rate");
  static constexpr std::size_t feedback = params::index(rows, "feedback");
  static constexpr std::size_t spread = params::index(rows, "spread");
  static constexpr std::size_t tone = params::index(rows, "tone");
  static constexpr std::size_t count = rows.size();

  void control() noexcept;
  double target_delay(double phase) const noexcept;
  void update_tone() noexcept;
  float channel(std::size_t ch, float x) noexcept;

  util::DelayLine line_[2];
  Kernel kernel_;
  double rate_;
  util::Smooth smooth_[count];
  double phase_ = 0.0;
  double delay_[2] = {0.0, 0.0};
  double step_[2] = {0.0, 0.0};
  double reference_ = 0.0;
  double reference_step_ = 0.0;
  float ring_[2][8] = {};
  std::size_t ring_pos_ = 0;
  double tone_state_[2] = {0.0, 0.0};
  double tone_pole_ = 0.0;
  std::uint32_t silence_[2] = {0, 0};
  double tap_offset_;
  std::uint32_t countdown_ = 0;
  bool through_zero_;
};

}  // namespace vorn_dsp::chain::flanger
