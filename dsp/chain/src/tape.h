// The tape block ("tape"): record saturation between emphasis filters, a
// short line swept by wow, drift, flutter and random flutter, dropouts, hiss
// that follows the presence of signal, a head bump and a high-frequency loss.
// Construction allocates the two lines and measures the hiss level; nothing
// allocates afterwards. The fixed 2-frame read of the line is reported as
// latency so that the chain keeps the dry path aligned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/src/process_spec.h"
#include "dsp/blocks/src/biquad.h"
#include "dsp/chain/src/params.h"
#include "dsp/chain/src/util.h"
#include "dsp/chain/src/walk.h"

namespace vorn_dsp::chain::tape {

class Tape {
 public:
  Tape(std::span<const double> values, std::uint64_t seed, const vorn_base::ProcessSpec& spec);

  void set(std::size_t param, double value) noexcept;
  void process(float& left, float& right) noexcept;
  void idle() noexcept;
  void reset() noexcept;
  bool rests() const noexcept;
  std::uint64_t tail_frames() const noexcept;
  std::uint32_t latency() const noexcept { return 2; }
  // Lets the hiss fade out at once (hold 0, 0.1 s release).
  void release_sources() noexcept;

  void control() noexcept;
  void retune() noexcept;
  // Advances the dropout process one frame; the smoothed playback gain.
  double dropout_gain() noexcept;

  const util::DelayLine& left_line() const noexcept { return line_[0]; }
  double hiss_envelope() const noexcept { return envelope_; }

 private:
  // Named rows of the kind's parameter table.
  static constexpr const auto& rows = params::tape;
  static constexpr std::size_t wow = params::index(rows, "wow");
  static constexpr std::size_t wow_rate = params::index(rows, "wow_rate");
  static constexpr std::size_t flutter = params::index(rows, "flutter");
  static constexpr std::size_t flutter_rate = params::index(rows, "flutter_rate");
  static constexpr std::size_t drift = params::index(rows, "drift");
  static constexpr std::size_t bump_db = params::index(rows, "bump_db");
  static constexpr std::size_t bump_hz = params::index(rows, "bump_hz");
  static constexpr std::size_t hf_loss = params::index(rows, "hf_loss");
  static constexpr std::size_t hiss_db = params::index(rows, "hiss_db");
  static constexpr std::size_t age = params::index(rows, "age");
  static constexpr std::size_t saturation_db = params::index(rows, "saturation_db");
  static constexpr std::size_t count = rows.size();
  struct Section {  // first-order: y = b0 x + s, s = b1 x - a1 y
    double b0 = 1.0, b1 = 0.0, a1 = 0.0, s = 0.0;
    double run(double x) noexcept {
      const double y = b0 * x + s;
      s = b1 * x - a1 * y;
      return y;
    }
  };
  struct Hiss {
    util::Pcg32 random;
    double hp_state = 0.0;
    biquad::Biquad lp;
    float step(double pole) noexcept;
  };
  struct Cache {
    std::uint64_t bits = ~std::uint64_t{0};
    double amplitude = 0.0;
    double get(double db) noexcept;
  };

  double modulate() noexcept;  // the clocks of one frame; returns the delay in samples
  void follow(bool heard) noexcept;
  float record(std::size_t ch, float x) noexcept;

  util::DelayLine line_[2];
  double rate_;
  util::Smooth smooth_[count];
  Section emphasis_[4];  // pre L, pre R, de L, de R
  double wow_phase_ = 0.0;
  double flutter_phase_[2] = {0.25, 0.6};
  walk::Walk drift_walk_;
  walk::Walk flutter_walk_;
  double depth_[4] = {};
  double depth_target_[4] = {};
  biquad::Biquad bump_[2];
  biquad::Biquad loss_[2];
  Hiss hiss_[2];
  double hiss_pole_;
  double hiss_norm_ = 1.0;
  double envelope_ = 0.0;
  std::uint64_t hold_frames_;
  std::uint64_t quiet_frames_ = ~std::uint64_t{0};
  double rise_;
  double fall_;
  util::Pcg32 dropout_random_;
  double dropout_gain_ = 1.0;
  double dropout_target_ = 1.0;
  double hiss_release_ = 1.0;
  double dropout_coefficient_;
  Cache hiss_level_;
  Cache saturation_level_;
  std::uint32_t dropout_countdown_ = 0;
  std::uint32_t countdown_ = 0;
};

}  // namespace vorn_dsp::chain::tape
