// The delay block ("delay"): a stereo echo whose repeats are band-limited and
// softly saturated in the feedback path, with a slight right-channel offset
// and a "wobble" that sways the delay time with two sines and a random walk.
// Construction allocates both lines (2.16 s at the rate); everything else
// runs on the chain's thread and never allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/src/process_spec.h"
#include "dsp/chain/src/params.h"
#include "dsp/chain/src/util.h"
#include "dsp/chain/src/walk.h"

namespace vorn_dsp::chain::delay {

class Delay {
 public:
  Delay(std::span<const double> values, std::uint64_t seed, const vorn_base::ProcessSpec& spec);

  void set(std::size_t param, double value) noexcept;
  void process(float& left, float& right) noexcept;
  void idle() noexcept;
  void reset() noexcept;
  bool rests() const noexcept;
  std::uint64_t tail_frames() const noexcept;

  void control() noexcept;
  const util::DelayLine& left_line() const noexcept { return left_; }

 private:
  // Named rows of the kind's parameter table.
  static constexpr const auto& rows = params::delay;
  static constexpr std::size_t time = params::index(rows, "time");
  static constexpr std::size_t feedback = params::index(rows, "feedback");
  static constexpr std::size_t tone = params::index(rows, "tone");
  static constexpr std::size_t low_cut = params::index(rows, "low_cut");
  static constexpr std::size_t wobble = params::index(rows, "wobble");
  static constexpr std::size_t spread = params::index(rows, "spread");
  static constexpr std::size_t drive = params::index(rows, "drive");
  static constexpr std::size_t count = rows.size();
  struct Channel {
    double tone_pole = 0.0;
    double tone_state = 0.0;
    double low_pole = 0.0;
    double low_state = 0.0;
  };

  void update_poles() noexcept;
  double sway() noexcept;  // advances the modulators one frame
  float feed(Channel& ch, float y, float x) const noexcept;

  util::DelayLine left_;
  util::DelayLine right_;
  double rate_;
  util::Smooth smooth_[count];
  Channel ch_[2];
  double slow_phase_ = 0.0;
  double fast_phase_ = 0.37;
  walk::Walk walk_;
  std::uint32_t countdown_ = 0;
};

}  // namespace vorn_dsp::chain::delay
