// The transient shaper: raises or lowers attacks and sustain independently of
// level, from three peak followers. No allocation anywhere; every operation
// runs on the thread that owns the chain.
#pragma once

#include <cstdint>
#include <span>

#include "dsp/chain/src/util.h"

namespace vorn_dsp::chain::transient {

class Transient {
 public:
  // values: "attack_db", "sustain_db", "speed", "release" (at least four).
  Transient(std::span<const double> values, double rate);

  // 0 and 1 glide; 2 ("speed") and 3 ("release") act at once.
  void set(std::size_t index, double value) noexcept;
  void update(std::span<const double> values) noexcept;

  void process(float& left, float& right) noexcept;
  void reset() noexcept;

  bool rests() const noexcept { return true; }
  std::uint64_t tail_frames() const noexcept { return 512; }
  std::uint32_t latency() const noexcept { return 0; }

  double gain_db() const noexcept { return gain_db_; }

 private:
  void derive() noexcept;

  double last_gain_db_;
  double last_gain_ = 0.0;
  double rate_;
  util::Smooth attack_db_;
  util::Smooth sustain_db_;
  double speed_;
  double release_;
  double fast_coefficient_ = 0.0;
  double slow_rise_ = 0.0;
  double fast_fall_ = 0.0;
  double release_coefficient_ = 0.0;
  double fast_ = 0.0;
  double slow_ = 0.0;
  double hold_ = 0.0;
  double gain_db_ = 0.0;
  double gain_coefficient_ = 0.0;
};

}  // namespace vorn_dsp::chain::transient
