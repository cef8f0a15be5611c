// The feed-forward compressor block: a soft-knee gain computer in dB listening
// through the side-chain key, peak or RMS detection, attack and release
// ballistics, a reduction limit and makeup gain; linked stereo, no latency.
// No allocation anywhere; every operation runs on the thread that owns the chain.
#pragma once

#include <cstdint>
#include <span>

#include "base/src/process_spec.h"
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
// gain_of of every level, bit for bit, four at a time.
void gains_of(std::span<const double> db, std::span<float> gain) noexcept;
// 2^x within 1e-15 of it for |x| <= 110: gains_of's estimate.
double exp2_near(double x) noexcept;

class Compressor {
 public:
  // values: the kind's rows in table order (at least eleven).
  Compressor(std::span<const double> values, KeySource key, std::uint8_t detector, const vorn_base::ProcessSpec& spec);

  void set(std::size_t index, double value) noexcept;

  void control() noexcept;
  void process(float& left, float& right, const KeyInputs& keys) noexcept;
  // The same over a block, frame i hearing keys[i], each frame the bits of a
  // frame call. Returns the frames done: all of them, or up to and including
  // the first whose output is not finite, where the chain resets the block.
  std::size_t process(std::span<float> left, std::span<float> right, KeyFeed keys) noexcept;
  // Silent frames whose output is not wanted, the bits of frame calls: the
  // resting step is the whole frame.
  void idle(std::size_t frames) noexcept;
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

  // Up to chunk_frames frames of the block form; the frames done.
  std::size_t run_chunk(float* left, float* right, std::size_t m, KeyFeed keys) noexcept;
  template <std::uint8_t Detector>
  void key_levels(const float* left, const float* right, std::size_t m, KeyFeed keys, double* level) noexcept;
  template <bool Settled>
  void reductions(const double* level_db, const double* attack, const double* release, std::size_t m,
                  double* total) noexcept;
};

}  // namespace vorn_dsp::chain::dynamics
