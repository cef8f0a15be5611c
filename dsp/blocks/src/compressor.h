// The stereo-linked look-ahead bus compressor.
//
// The gain computer has an exponential soft knee fitted to the ratio; the gain
// is smoothed in an arcsine-warped domain, with an attack timed to come within
// about 0.25 dB of its target and a release that slows as the gain nears it.
// Make-up restores 60 % of the reduction a full-scale signal would get.
//
// One owner thread at a time (the audio thread or a mix worker). Everything is
// held inside the object: new, configure, set_targets, process and
// process_block never allocate. Arcsine and powers run once per 32 frames and
// only when their inputs changed; the sine only when the warped gain moves far
// enough to change the float it gives, the logarithm only when that float
// changes. Once the same input has filled the delay
// line and a whole 128-frame round of the gain state has left it unchanged,
// the compressor rests: it returns its last output and moves only its
// counters and the meter, which gives the same bits as running it.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <span>

#include "base/src/process_spec.h"
#include "base/src/frame.h"
#include "dsp/blocks/src/error.h"

namespace vorn_dsp::compressor {

struct Settings {
  float threshold_db = 0.0f;  // -100 … 0
  float knee_db = 0.0f;       // 0 … 40
  float ratio = 1.0f;         // 1 … 20
  float attack = 0.0f;        // seconds, 0 … 1
  float release = 0.0f;       // seconds, 0 … 1

  // Every value inside its range (NaN is outside every range).
  bool valid() const noexcept;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The static gain curve, in single precision.
struct Curve {
  float threshold_db = 0.0f;
  float threshold = 1.0f;  // T, linear
  float knee_db = 0.0f;
  float ratio = 1.0f;
  float knee_top = 1.0f;  // E, linear
  float knee_top_db = 0.0f;
  float knee_out_db = 0.0f;  // output level at the knee top
  float k = 1.0f;            // knee constant

  static Curve make(float threshold_db, float knee_db, float ratio) noexcept;

  // The soft knee s(x) = T + (1 - e^(-(x - T)·k)) / k.
  float knee(float x) const noexcept;
  // Output level for a linear input level.
  float output(float x) const noexcept;
  // output(x) / x.
  float gain(float x) const noexcept { return output(x) / x; }
  // (1 / output at full scale)^0.6.
  float makeup() const noexcept;
};

using vorn_base::Frame;

class Compressor {
 public:
  static constexpr std::size_t delay_size = 1024;
  // A detector target at or above this has -db(target) under 2, so its rise
  // takes the 2 dB floor: the unity rise, bit for bit.
  static constexpr float unity_rise_floor = 0.7944f;
  // The sine's series for an argument in [0, π/2], and how far it may lie
  // from libm's double on any argument a warped gain in [0, 1] gives (a test
  // measures every one).
  static double series_sine(double a) noexcept;
  static constexpr double series_error = 1e-14;
  // The applied gain for a warped gain, as a frame that keeps no sine takes
  // it: libm's sine of w·π/2 rounded to float, by the series or by libm.
  static float applied_sine(float warped) noexcept;

  // Rates outside [8000, 384000] and settings outside their ranges are refused
  // with InvalidParameter.
  static Result<Compressor> make(const Settings& settings, const vorn_base::ProcessSpec& spec) noexcept;

  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
  Compressor(Compressor&&) noexcept = default;
  Compressor& operator=(Compressor&&) noexcept = default;

  // New settings and a restart from the initial gain state; nothing changes
  // when the settings are refused.
  Result<void> configure(const Settings& settings) noexcept;
  // New settings taken over at the next 128-frame boundary without resetting
  // the gain state.
  Result<void> set_targets(const Settings& settings) noexcept;

  // One stereo frame in; the frame from `lookahead()` frames ago out, compressed.
  Frame process(Frame in) noexcept {
    if (resting_ && std::bit_cast<std::uint64_t>(in) == rest_in_) return hold();
    return run(in);
  }

  // `in.size()` frames (at most `out.size()`), with the bits of as many calls
  // of `process`.
  void process_block(std::span<const Frame> in, std::span<Frame> out) noexcept;

  // Look-ahead D = min(floor(0.006·rate), 1023) frames: the latency.
  std::uint32_t lookahead() const noexcept { return lookahead_; }
  // The gain reading for the meters in dB, refreshed every 128 frames.
  float reduction_db() const noexcept { return reduction_db_; }
  const Settings& settings() const noexcept { return settings_; }
  const Curve& curve() const noexcept { return curve_; }
  float makeup() const noexcept { return makeup_; }
  // Settled on its input: a frame of the same input changes only the
  // counters and the meter.
  bool resting() const noexcept { return resting_; }

 private:
  Compressor() = default;
  // The gain state: what a frame of the same input must leave as it was for
  // the compressor to rest. The meter and its reading keep moving.
  struct Gain {
    float detector = 0.0f;
    float warped = 1.0f;
    float warped_target = 0.0f;
    float step = 0.0f;
    float attack_peak = -1.0f;
    float cached_warped = -1.0f;  // no warped gain is ever negative
    float applied_gain = 1.0f;
    float applied_gain_db = 0.0f;
  };
  static_assert(sizeof(Gain) == 8 * sizeof(float));

  // The last sine libm gave for the applied gain, and how far its argument may
  // move before the float that sine rounds to could change.
  struct Sine {
    double argument = std::numeric_limits<double>::quiet_NaN();
    double cos_squared = 1.0;  // 1 - sin² at the argument
    double room = -1.0;        // to the nearer edge of the float's rounding interval, less libm's error
    float value = 1.0f;
    static Sine at(double argument, double sine) noexcept;
    // libm's sine at `a` gives `value` again.
    bool holds(double a) const noexcept;
  };
  // libm's sine of the warped gain's argument, rounded to float, from the
  // series where that is sure to round the same.
  static float warped_sine(float warped, Sine& sine) noexcept;
  // update_step's inputs and results, last time it ran.
  struct StepMemo {
    std::array<std::uint32_t, 5> key{};  // warped, warped target, attack peak, attack, release
    float attack_peak = 0.0f;
    float step = 0.0f;
    bool known = false;
  };

  static bool same_bits(const Gain& a, const Gain& b) noexcept;
  static void apply_warped(float warped, Gain& g, Sine& sine) noexcept;
  void restart() noexcept;
  // Takes settings that wait for a 128-frame boundary; true where the curve
  // was made anew.
  bool take_pending() noexcept;
  void update_step() noexcept;
  Frame run(Frame in) noexcept;
  void meter_step() noexcept {
    if (gain_.applied_gain_db < meter_) {
      meter_ = gain_.applied_gain_db;
    } else {
      meter_ += (gain_.applied_gain_db - meter_) * meter_coefficient_;
    }
  }
  Frame hold() noexcept {
    meter_step();
    read_ = (read_ + 1) & (delay_size - 1);
    write_ = (write_ + 1) & (delay_size - 1);
    ++frame_;
    if (frame_ % 128 == 0) reduction_db_ = meter_;
    return rest_out_;
  }

  Settings pending_{};
  bool has_pending_ = false;
  Curve curve_{};
  std::array<float, delay_size> delay_left_{};
  std::array<float, delay_size> delay_right_{};
  std::uint32_t read_ = 0;
  std::uint32_t write_ = 0;
  std::uint32_t lookahead_ = 0;
  std::uint64_t frame_ = 0;
  float rate_ = 0.0f;
  Settings settings_{};
  float makeup_ = 1.0f;
  Gain gain_{};
  float meter_ = 1.0f;
  float meter_coefficient_ = 0.0f;
  float reduction_db_ = 0.0f;
  float unity_rise_ = 0.0f;  // the detector's rise toward a gain of 1
  // The input of the last frames (bits) and how many frames running it came.
  std::uint64_t rest_in_ = 0;
  std::uint32_t same_in_ = 0;
  std::uint32_t still_frames_ = 0;
  bool resting_ = false;
  Frame rest_out_{};
  // Caches of pure functions of their keys: they never change an output.
  Sine sine_{};
  std::uint32_t asin_of_ = 0;
  float asin_ = 0.0f;
  bool asin_known_ = false;
  StepMemo step_memo_{};
};

}  // namespace vorn_dsp::compressor
