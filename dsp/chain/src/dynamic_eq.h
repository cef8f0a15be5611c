// The dynamic equaliser block: one to eight peaking or shelving bands in
// series whose gains compress or expand with their own detectors on the shared
// side-chain key. Coefficients follow the detectors at control rate.
//
// Construction allocates the band list; `process`, `set`, `control`, `reset`
// never allocate and run on the thread that owns the chain.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "dsp/blocks/src/biquad.h"
#include "dsp/chain/src/key.h"
#include "dsp/chain/src/kinds.h"
#include "dsp/chain/src/util.h"

namespace vorn_dsp::chain::dynamics {

inline constexpr std::uint8_t mode_compress = 0;
inline constexpr std::uint8_t mode_expand = 1;

// The downward change (dB) a band asks for at a detector level, by mode.
double band_change(std::uint8_t mode, double level_db, double threshold_db, double ratio, double knee_db) noexcept;

struct Band {
  util::Smooth frequency, q, threshold_db, ratio, attack, release, range_db, gain_db;
  double attack_coefficient = 0.0;
  double release_coefficient = 0.0;
  std::array<biquad::Biquad, 2> detector{};  // left, right
  std::array<biquad::Biquad, 2> filter{};
  double reduction_db = 0.0;
  double applied_db = 0.0;
  std::uint8_t mode = mode_compress;
  std::uint8_t shape = 0;
};

class DynamicEq {
 public:
  // values: "knee_db", the four key rows, eight per band, then "mix".
  DynamicEq(std::span<const double> values, KeySource key, std::span<const DynamicBand> bands, double rate);

  // 0 knee; 1 … 4 the key; 5 + 8i + k band i's row k; others ignored.
  void set(std::size_t index, double value) noexcept;
  void update(std::span<const double> values) noexcept;

  void control() noexcept;
  void process(float& left, float& right, const KeyInputs& keys) noexcept;
  void reset() noexcept;

  bool rests() const noexcept { return false; }
  std::uint64_t tail_frames() const noexcept { return 512; }
  std::uint32_t latency() const noexcept { return 0; }

  const std::vector<Band>& bands() const noexcept { return bands_; }

 private:
  void design_detector(Band& b) const noexcept;
  void design_filter(Band& b) const noexcept;

  Key key_;
  std::vector<Band> bands_;
  double rate_;
  util::Smooth knee_db_;
  std::uint32_t countdown_ = 0;
};

}  // namespace vorn_dsp::chain::dynamics
