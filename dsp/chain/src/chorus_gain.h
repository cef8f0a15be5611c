// The gain block ("gain" / "trim"): a gliding level in dB and a pan that
// keeps the level of the side it moves towards. Both glide one step per frame.
// Audio-thread operations never allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/src/process_spec.h"
#include "dsp/chain/src/params.h"
#include "dsp/chain/src/util.h"

namespace vorn_dsp::chain::chorus {

class Gain {
 public:
  Gain(std::span<const double> values, const vorn_base::ProcessSpec& spec) noexcept;

  void set(std::size_t param, double value) noexcept;
  void process(float& left, float& right) noexcept;
  void reset() noexcept {}
  bool rests() const noexcept { return true; }
  std::uint64_t tail_frames() const noexcept { return 512; }

  const util::Smooth& gain_db() const noexcept { return gain_db_; }
  const util::Smooth& pan() const noexcept { return pan_; }

 private:
  // Named rows of the kind's parameter table.
  static constexpr const auto& rows = params::gain;
  static constexpr std::size_t gain_db_row = params::index(rows, "gain_db");
  static constexpr std::size_t pan_row = params::index(rows, "pan");

  util::Smooth gain_db_;
  util::Smooth pan_;
  std::uint64_t last_db_bits_ = ~std::uint64_t{0};  // NaN: the first frame converts
  double linear_ = 1.0;
};

}  // namespace vorn_dsp::chain::chorus
