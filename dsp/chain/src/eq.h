// The parametric equaliser block: one to eight bands in series, each an RBJ
// biquad (high- and low-pass optionally doubled to 24 dB per octave), with
// gliding frequency, Q and gain whose coefficients follow at control rate.
//
// Construction allocates the band list; `process`, `idle`, `set`, `control`,
// `reset` never allocate and run on the thread that owns the chain.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/src/process_spec.h"
#include "dsp/blocks/src/biquad.h"
#include "dsp/chain/src/kinds.h"
#include "dsp/chain/src/params.h"
#include "dsp/chain/src/util.h"

namespace vorn_dsp::chain::eq {

struct StageCoefficients {
  biquad::Coefficients first;
  biquad::Coefficients second;  // a copy of `first` when one stage runs
  std::uint32_t stages = 1;
};

// The coefficient sets of one band (a failure of the designer, impossible for
// checked values, is a broken invariant).
StageCoefficients coefficients(std::uint8_t shape, std::uint8_t slope, double rate, double frequency, double q,
                               double gain_db);

struct Band {
  util::Smooth frequency;
  util::Smooth q;
  util::Smooth gain_db;
  // Stage 1 left, stage 1 right, stage 2 left, stage 2 right.
  std::array<biquad::Biquad, 4> filters{};
  std::uint32_t stages = 1;
  std::uint8_t shape = 4;
  std::uint8_t slope = 12;
};

class Eq {
 public:
  // values: each band's rows, then "mix".
  Eq(std::span<const double> values, std::span<const EqBand> bands, const vorn_base::ProcessSpec& spec);

  // Index rows.size() × i + k addresses band i's row k; others ignored.
  void set(std::size_t index, double value) noexcept;

  void control() noexcept;
  void process(float& left, float& right) noexcept;
  // A block of frames in place, the same as one call per frame. Stops after
  // the first frame whose output is not finite, so that the caller can reset
  // the block there; returns the frames done.
  std::size_t process(std::span<float> left, std::span<float> right) noexcept;
  void idle() noexcept;
  void idle(std::size_t frames) noexcept;
  void reset() noexcept;
  bool rests() const noexcept;
  std::uint64_t tail_frames() const noexcept { return 512; }
  std::uint32_t latency() const noexcept { return 0; }

  const std::vector<Band>& bands() const noexcept { return bands_; }

 private:
  // Named rows of one band in the kind's parameter table.
  static constexpr const auto& rows = params::eq_band;
  static constexpr std::size_t frequency = params::index(rows, "frequency");
  static constexpr std::size_t q = params::index(rows, "q");
  static constexpr std::size_t gain_db = params::index(rows, "gain_db");

  void tick() noexcept;
  template <std::size_t S>
  std::size_t run(float* left, float* right, std::size_t frames) noexcept;

  std::vector<Band> bands_;
  std::uint32_t sections_ = 0;  // stages over all bands
  double rate_;
  std::uint32_t countdown_ = 0;
};

}  // namespace vorn_dsp::chain::eq
