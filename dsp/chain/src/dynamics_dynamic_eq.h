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

#include "base/src/process_spec.h"
#include "dsp/blocks/src/biquad.h"
#include "dsp/chain/src/dynamics_key.h"
#include "dsp/chain/src/kinds.h"
#include "dsp/chain/src/params.h"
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
  // values: the rows before the bands, each band's rows, then "mix".
  DynamicEq(std::span<const double> values, KeySource key, std::span<const DynamicBand> bands, const vorn_base::ProcessSpec& spec);

  // A row before the bands, or band_rows.size() × i + k past them: band i's
  // row k; others ignored.
  void set(std::size_t index, double value) noexcept;

  void control() noexcept;
  void process(float& left, float& right, const KeyInputs& keys) noexcept;
  void reset() noexcept;

  bool rests() const noexcept { return false; }
  std::uint64_t tail_frames() const noexcept { return 512; }
  std::uint32_t latency() const noexcept { return 0; }

  const std::vector<Band>& bands() const noexcept { return bands_; }

 private:
  // Named rows of the kind's parameter table: before the bands, then of one band.
  static constexpr const auto& head = params::dynamic_eq_head;
  static constexpr const auto& band_rows = params::dynamic_eq_band;
  static constexpr std::size_t knee_db = params::index(head, "knee_db");
  static constexpr std::size_t key_highpass = params::index(head, "key_highpass");
  static constexpr std::size_t key_lowpass = params::index(head, "key_lowpass");
  static constexpr std::size_t key_decay = params::index(head, "key_decay");
  static constexpr std::size_t key_gain_db = params::index(head, "key_gain_db");
  static constexpr std::size_t frequency = params::index(band_rows, "frequency");
  static constexpr std::size_t q = params::index(band_rows, "q");
  static constexpr std::size_t threshold_db = params::index(band_rows, "threshold_db");
  static constexpr std::size_t ratio = params::index(band_rows, "ratio");
  static constexpr std::size_t attack = params::index(band_rows, "attack");
  static constexpr std::size_t release = params::index(band_rows, "release");
  static constexpr std::size_t range_db = params::index(band_rows, "range_db");
  static constexpr std::size_t gain_db = params::index(band_rows, "gain_db");

  void design_detector(Band& b) const noexcept;
  void design_filter(Band& b) const noexcept;
  // Clears a band's histories and reduction; a gain left non-finite is redesigned.
  void clear(Band& b) const noexcept;

  Key key_;
  std::vector<Band> bands_;
  double rate_;
  util::Smooth knee_db_;
  std::uint32_t countdown_ = 0;
};

}  // namespace vorn_dsp::chain::dynamics
