// The feed-forward compressor block: a soft-knee gain computer in dB listening
// through the side-chain key, peak or RMS detection, attack and release
// ballistics, a reduction limit and makeup gain; linked stereo, no latency.
// No allocation anywhere; every operation runs on the thread that owns the chain.
#pragma once

#include <cstdint>
#include <span>

#include "dsp/chain/src/dynamics_key.h"
#include "dsp/chain/src/params.h"
#include "dsp/chain/src/util.h"

namespace vorn_dsp::chain::dynamics {

inline constexpr std::uint8_t detector_peak = 0;
inline constexpr std::uint8_t detector_rms = 1;

// The downward gain change (dB, 0 or negative) of a soft-knee compressor for a
// level `over` dB above the threshold, with slope s = 1 / ratio - 1.
double knee_change(double over, double knee, double s) noexcept;

// static_cast<float>(10^(db / 20)) as pow gives it, bit for bit, mostly
// without calling pow.
float gain_of(double db) noexcept;

class Compressor {
 public:
  // values: the kind's rows in table order (at least eleven).
  Compressor(std::span<const double> values, KeySource key, std::uint8_t detector, double rate);

  void set(std::size_t index, double value) noexcept;

  void control() noexcept;
  void process(float& left, float& right, const KeyInputs& keys) noexcept;
  void reset() noexcept;

  // Only a key on its own input lets the block rest.
  bool rests() const noexcept { return key_.source.type == KeySource::Type::Own; }
  std::uint64_t tail_frames() const noexcept { return 512; }
  std::uint32_t latency() const noexcept { return 0; }

  double reduction_db() const noexcept { return reduction_db_; }

 private:
  // Named rows of the kind's parameter table.
  static constexpr const auto& rows = params::compressor;
  static constexpr std::size_t threshold_db = params::index(rows, "threshold_db");
  static constexpr std::size_t ratio = params::index(rows, "ratio");
  static constexpr std::size_t knee_db = params::index(rows, "knee_db");
  static constexpr std::size_t attack = params::index(rows, "attack");
  static constexpr std::size_t release = params::index(rows, "release");
  static constexpr std::size_t makeup_db = params::index(rows, "makeup_db");
  static constexpr std::size_t range_db = params::index(rows, "range_db");
  static constexpr std::size_t key_highpass = params::index(rows, "key_highpass");
  static constexpr std::size_t key_lowpass = params::index(rows, "key_lowpass");
  static constexpr std::size_t key_decay = params::index(rows, "key_decay");
  static constexpr std::size_t key_gain_db = params::index(rows, "key_gain_db");

  Key key_;
  double rate_;
  util::Smooth threshold_db_, ratio_, knee_db_, attack_, release_, makeup_db_, range_db_;
  double attack_coefficient_ = 0.0;
  double release_coefficient_ = 0.0;
  double mean_square_ = 0.0;
  double rms_coefficient_;
  double reduction_db_ = 0.0;
  std::uint64_t last_level_ = ~std::uint64_t{0};
  double last_level_db_ = 0.0;
  std::uint64_t last_gain_db_ = ~std::uint64_t{0};
  float last_gain_ = 0.0f;
  // The level below which the gain computer cannot act, for the threshold
  // and knee whose bit patterns are kept beside it.
  double quiet_below(double threshold, double knee) noexcept;
  double quiet_ = 0.0;
  std::uint64_t quiet_threshold_ = ~std::uint64_t{0};
  std::uint64_t quiet_knee_ = ~std::uint64_t{0};
  std::uint32_t countdown_ = 0;
  std::uint8_t detector_;
};

}  // namespace vorn_dsp::chain::dynamics
