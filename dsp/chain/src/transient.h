// The transient shaper: raises or lowers attacks and sustain independently of
// level, from three peak followers. No allocation anywhere; every operation
// runs on the thread that owns the chain.
#pragma once

#include <cstdint>
#include <span>

#include "base/src/process_spec.h"
#include "dsp/chain/src/params.h"
#include "dsp/chain/src/util.h"

namespace vorn_dsp::chain::transient {

class Transient {
 public:
  // values: the kind's rows in table order (at least four).
  Transient(std::span<const double> values, const vorn_base::ProcessSpec& spec);

  // "attack_db" and "sustain_db" glide; "speed" and "release" act at once.
  void set(std::size_t index, double value) noexcept;

  void process(float& left, float& right) noexcept;
  void reset() noexcept;

  bool rests() const noexcept { return true; }
  std::uint64_t tail_frames() const noexcept { return 512; }
  std::uint32_t latency() const noexcept { return 0; }

  double gain_db() const noexcept { return gain_db_; }

 private:
  // Named rows of the kind's parameter table.
  static constexpr const auto& rows = params::transient;
  static constexpr std::size_t attack_db = params::index(rows, "attack_db");
  static constexpr std::size_t sustain_db = params::index(rows, "sustain_db");
  static constexpr std::size_t speed = params::index(rows, "speed");
  static constexpr std::size_t release = params::index(rows, "release");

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
