// The drawbars block carries an organ registration inside an effect chain: it
// passes audio untouched and its values are read back for the organ voices.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/src/process_spec.h"
#include "dsp/chain/src/params.h"

namespace vorn_dsp::chain::drawbars {

class Drawbars {
 public:
  // values: the kind's rows in table order, the nine bars in footage order
  // and then "level" (at least ten).
  // The rate is not used: the block never touches audio.
  Drawbars(std::span<const double> values, const vorn_base::ProcessSpec& spec) noexcept;

  // A bar or the level, each stored as f32 at once.
  void set(std::size_t index, double value) noexcept;

  void process(float&, float&) noexcept {}
  void idle() noexcept {}
  void reset() noexcept {}
  bool rests() const noexcept { return true; }
  std::uint64_t tail_frames() const noexcept { return 512; }
  std::uint32_t latency() const noexcept { return 0; }

  const std::array<float, 9>& bars() const noexcept { return bars_; }
  float level() const noexcept { return level_; }
  // bars[i] × level, the registration the organ plays.
  std::array<float, 9> levels() const noexcept;

 private:
  static constexpr const auto& rows = params::drawbars;
  // The bars are the rows before "level".
  static constexpr std::size_t level_row = params::index(rows, "level");
  static_assert(level_row == 9, "an organ registration has nine drawbars");

  std::array<float, 9> bars_{};
  float level_ = 1.0f;
};

}  // namespace vorn_dsp::chain::drawbars
