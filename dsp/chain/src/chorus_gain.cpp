/*
 * Scales a stereo frame by a gliding dB level and a pan; set() only moves targets, and process()
 * glides towards them frame by frame.
 */
#include "dsp/chain/src/chorus_gain.h"

#include <bit>
#include <cmath>

namespace vorn_dsp::chain::chorus {

Gain::Gain(std::span<const double> values, const vorn_base::ProcessSpec& spec) noexcept
    : gain_db_(util::smooth(rows, values, gain_db_row, spec.rate)), pan_(util::smooth(rows, values, pan_row, spec.rate)) {}

void Gain::set(std::size_t param, double value) noexcept {
  if (param == gain_db_row) gain_db_.target = value;
  if (param == pan_row) pan_.target = value;
}

void Gain::process(float& left, float& right) noexcept {
  gain_db_.advance(1);
  pan_.advance(1);
  // Comparing bits limits pow to frames where the dB value changed.
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(gain_db_.current);
  if (bits != last_db_bits_) {
    last_db_bits_ = bits;
    linear_ = std::pow(10.0, gain_db_.current / 20.0);
  }
  double l = static_cast<double>(left) * linear_;
  double r = static_cast<double>(right) * linear_;
  const double p = pan_.current;
  // A pan of 0.5 scales left by sqrt(0.5), about 0.707, and leaves right alone; beyond ±1 the root
  // would be NaN.
  if (p > 0.0) l *= std::sqrt(1.0 - p);
  if (p < 0.0) r *= std::sqrt(1.0 + p);
  left = static_cast<float>(l);
  right = static_cast<float>(r);
}

}  // namespace vorn_dsp::chain::chorus
