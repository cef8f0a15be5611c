// The mixer's channel strip: three equaliser bands, pan and level, one stereo
// frame at a time.
//
// Every parameter glides toward its newest value; the band coefficients follow
// the gliding band gains and are redesigned only when a gain value changes.
// Creation designs the bands and may refuse; after that apply_target,
// process and process_block never allocate and never fail. A strip whose
// bands have settled on silence with nothing gliding rests: it returns its
// last output and only counts the frame, which gives the same bits as running
// it. So does one whose bands can give silence nothing but that output again,
// though a faint state under flush-to-zero would go on moving: it rests with
// that state held, every value of it under 2^-600. One thread at a time (the
// audio thread or a mix worker) owns a strip.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <span>

#include "base/src/process_spec.h"
#include "base/src/frame.h"
#include "dsp/blocks/src/biquad.h"
#include "dsp/blocks/src/error.h"
#include "dsp/blocks/src/target.h"

namespace vorn_dsp::strip {

struct Band {
  double frequency = 1000.0;  // Hz
  double q = 1.0;
  biquad::FilterType type = biquad::FilterType::Peaking;  // Lowshelf, Highshelf or Peaking
};

struct Layout {
  std::array<Band, 3> bands{};
  bool pan_allowed = true;  // the master strip has no pan
};

// The loudest level a strip or fader takes: +24 dB. Anything near the float
// range would overflow the stages after it into infinities that never leave.
inline constexpr double max_level = 15.848931924611133;

// In parameter-index order: 0 level (linear, 0 … max_level), 1 pan (-1 … +1),
// 2–4 the band gains in dB.
struct Parameters {
  double level = 1.0;
  double pan = 0.0;
  double band1_db = 0.0;
  double band2_db = 0.0;
  double band3_db = 0.0;

  std::array<double, 5> to_array() const noexcept { return {level, pan, band1_db, band2_db, band3_db}; }
};

using vorn_base::Frame;

class Strip {
 public:
  static constexpr std::size_t parameter_count = 5;

  // Refuses a rate outside [8000, 384000] with InvalidSampleRate; a value that
  // is not finite (also as single precision), a negative level, |pan| > 1, a
  // pan on a layout without pan, or a band the equaliser designer refuses,
  // with InvalidParameter.
  static Result<Strip> new_at(const Layout& layout, const Parameters& parameters, std::uint64_t start_frame,
                              const vorn_base::ProcessSpec& spec) noexcept;

  // Glides parameter `index` (0–4) to `value` with time constant `seconds`,
  // from the current frame. The caller has validated the value; other indices
  // are ignored.
  void apply_target(std::size_t index, double value, double seconds) noexcept;

  // The next frame, in frame order.
  Frame process(Frame in) noexcept {
    if (resting_ && std::bit_cast<std::uint64_t>(in) == 0) return hold();
    return run(in);
  }
  // The next `io.size()` frames in place, with the bits of as many calls of
  // `process`.
  void process_block(std::span<Frame> io) noexcept;

  std::uint64_t frame() const noexcept { return frame_; }
  double rate() const noexcept { return rate_; }
  const Layout& layout() const noexcept { return layout_; }
  // The last value requested for each parameter.
  const std::array<double, parameter_count>& values() const noexcept { return values_; }
  const Target& target(std::size_t index) const noexcept { return targets_[index]; }
  const biquad::Biquad& section(std::size_t band, std::size_t channel) const noexcept {
    return sections_[band][channel];
  }
  float band_gain_in_use(std::size_t band) const noexcept { return gains_in_use_[band]; }
  // The band's gain changes within the current 128-frame block.
  bool band_moving(std::size_t band) const noexcept { return moving_[band]; }
  // Settled on silence: a frame of +0 in gives the last output and changes
  // nothing but the count.
  bool resting() const noexcept { return resting_; }

 private:
  Strip() = default;
  Frame run(Frame in) noexcept;
  // Frames of `io` up to the next 128-frame boundary while nothing glides;
  // returns how many it ran (0 when something glides or the strip rests).
  std::size_t run_settled(std::span<Frame> io) noexcept;
  // A resting frame: what `read` does to each target, and the count.
  Frame hold() noexcept {
    for (std::size_t k = 0; k < parameter_count; ++k)
      if (k != 1 || layout_.pan_allowed) {
        targets_[k].cached = true;
        targets_[k].last_frame = frame_;
      }
    ++frame_;
    return rest_out_;
  }
  // After a frame of silence in: every band's state unchanged by it, and
  // nothing that could change the next one.
  bool still() const noexcept;
  float read(std::size_t index, std::uint64_t n) noexcept;
  void redesign(std::size_t band, float gain) noexcept;
  void aim_pan(float p, bool precise) noexcept;
  bool predict_moving(std::size_t band, std::uint64_t n) const noexcept;

  std::array<Target, parameter_count> targets_{};
  Layout layout_{};
  bool pan_cached_ = false;  // cos and sin below belong to pan_bits_ and pan_precise_
  std::uint32_t pan_bits_ = 0;
  bool pan_precise_ = false;
  double pan_cos_ = 0.0;
  double pan_sin_ = 0.0;
  double rate_ = 0.0;
  std::array<double, parameter_count> values_{};
  std::array<std::array<biquad::Biquad, 2>, 3> sections_{};
  std::uint64_t start_frame_ = 0;
  std::uint64_t frame_ = 0;
  std::array<float, 3> gains_in_use_{};
  std::array<bool, 3> moving_{};
  // Two still frames in a row make a fixed point: the same silence in then
  // gives the same output and leaves every state as it was.
  std::uint8_t still_frames_ = 0;
  bool resting_ = false;
  Frame rest_out_{};
};

}  // namespace vorn_dsp::strip
