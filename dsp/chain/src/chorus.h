// The chorus block ("chorus" / "ensemble") and the width block ("width"),
// beside the gain block of the same module (chorus_gain.h).
//
// Chorus: short swept delays per channel, one voice ("chorus") or three voices
// 120 degrees apart with a 6.1 Hz shimmer ("ensemble"); the wet path is
// high-passed twice and may feed back. Width: scales the side of a mid/side
// split, optionally only above a mono bass corner.
// Construction allocates the chorus lines; processing never allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/src/process_spec.h"
#include "dsp/blocks/src/biquad.h"
#include "dsp/chain/src/params.h"
#include "dsp/chain/src/util.h"

namespace vorn_dsp::chain::chorus {

class Chorus {
 public:
  Chorus(std::span<const double> values, bool ensemble, const vorn_base::ProcessSpec& spec);

  void set(std::size_t param, double value) noexcept;
  void process(float& left, float& right) noexcept;
  void idle() noexcept;
  void reset() noexcept;
  bool rests() const noexcept;
  std::uint64_t tail_frames() const noexcept { return 2048; }

  const util::DelayLine& left_line() const noexcept { return left_; }

 private:
  // Named rows of the kind's parameter table.
  static constexpr const auto& rows = params::chorus;
  static constexpr std::size_t rate = params::index(rows, "rate");
  static constexpr std::size_t depth = params::index(rows, "depth");
  static constexpr std::size_t delay = params::index(rows, "delay");
  static constexpr std::size_t spread = params::index(rows, "spread");
  static constexpr std::size_t feedback = params::index(rows, "feedback");
  static constexpr std::size_t count = rows.size();

  void advance() noexcept;
  float wet(const util::DelayLine& line, double base, double d, double p1, double p2, bool right) const noexcept;
  float filter(std::size_t channel, float x) noexcept;

  util::DelayLine left_;
  util::DelayLine right_;
  double rate_;
  util::Smooth smooth_[count];
  double main_phase_ = 0.0;
  double fast_phase_ = 0.0;
  biquad::Biquad hp_[4];
  double last_[2] = {0.0, 0.0};
  bool ensemble_;
};

class Width {
 public:
  Width(std::span<const double> values, const vorn_base::ProcessSpec& spec);

  void set(std::size_t param, double value) noexcept;
  void process(float& left, float& right) noexcept;
  void reset() noexcept;
  bool rests() const noexcept { return hp_[0].faint() && hp_[1].faint(); }
  std::uint64_t tail_frames() const noexcept { return 512; }

 private:
  // Named rows of the kind's parameter table.
  static constexpr const auto& rows = params::width;
  static constexpr std::size_t width = params::index(rows, "width");
  static constexpr std::size_t bass_mono = params::index(rows, "bass_mono");

  void design() noexcept;

  biquad::Biquad hp_[2];
  double rate_;
  util::Smooth width_;
  util::Smooth bass_mono_;
  std::uint32_t countdown_ = 0;
};

}  // namespace vorn_dsp::chain::chorus
