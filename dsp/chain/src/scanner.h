// The scanner block ("scanner"): a stereo vibrato reading both channels from
// short lines at one delay swept by a rounded triangle between 0.05 ms and
// 2 x depth + 0.05 ms. Construction allocates the lines; nothing afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/src/process_spec.h"
#include "dsp/chain/src/params.h"
#include "dsp/chain/src/util.h"

namespace vorn_dsp::chain::scanner {

class Scanner {
 public:
  Scanner(std::span<const double> values, const vorn_base::ProcessSpec& spec);

  // `depth` arrives in milliseconds, as in the parameter table.
  void set(std::size_t param, double value) noexcept;
  void process(float& left, float& right) noexcept;
  void idle() noexcept { advance(); }
  void reset() noexcept;
  bool rests() const noexcept { return left_.is_clear() && right_.is_clear(); }
  std::uint64_t tail_frames() const noexcept;

  // Moves the sweep one frame on; the delay in samples for this frame.
  double advance() noexcept;
  double depth_now() const noexcept { return depth_now_; }
  const util::DelayLine& left_line() const noexcept { return left_; }

 private:
  // Named rows of the kind's parameter table.
  static constexpr const auto& rows = params::scanner;
  static constexpr std::size_t rate_row = params::index(rows, "rate");
  static constexpr std::size_t depth_row = params::index(rows, "depth");

  double delay_at(double phase, double depth) const noexcept;
  static float read(const util::DelayLine& line, double d) noexcept;

  util::DelayLine left_;
  util::DelayLine right_;
  double sample_rate_;
  util::Smooth rate_;
  double depth_target_;
  double depth_now_;
  double phase_ = 0.0;
  double delay_;
  double delay_step_ = 0.0;
  std::uint32_t countdown_ = 0;
};

}  // namespace vorn_dsp::chain::scanner
