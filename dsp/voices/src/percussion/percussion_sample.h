// The reader of a recorded pad sample inside a percussion voice, and the
// state-variable filter that the percussion voice's layers share.
//
// SampleBody::create builds the windowed-sinc kernel (allocates; done once per
// voice template, the copies share the table). start and tick run on the
// render thread and allocate nothing; the sample data is passed to every tick
// by the caller, who found it in the sample bank.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>

#include "base/src/frame.h"
#include "dsp/blocks/src/sample.h"

namespace vorn_dsp::percussion_sample {

// Butterworth damping (1/0.707), used wherever no Q is given.
inline constexpr float butterworth = 1.4144272f;

// The topology-preserving two-integrator filter, single precision.
struct Svf {
  float k = 1.0f;
  float a1 = 1.0f;
  float a2 = 0.0f;
  float a3 = 0.0f;
  float s1 = 0.0f;
  float s2 = 0.0f;

  // g = tan(π·frequency/rate); the states start at 0.
  static Svf tuned(double frequency, double rate, float damping) noexcept;

  struct Out {
    float low, band, high;
  };
  Out tick(float x) noexcept {
    const float v3 = x - s2;
    const float v1 = a1 * s1 + a2 * v3;
    const float v2 = s2 + a2 * s1 + a3 * v3;
    s1 = 2.0f * v1 - s1;
    s2 = 2.0f * v2 - s2;
    return {v2, v1, x - k * v1 - v2};
  }
  float lowpass(float x) noexcept { return tick(x).low; }
  float highpass(float x) noexcept { return tick(x).high; }
  // Constant 0 dB peak gain.
  float bandpass(float x) noexcept { return k * tick(x).band; }
  void clear() noexcept { s1 = s2 = 0.0f; }
};

// I0 by its power series summed up to the (x²/4)^39 term.
double bessel_i0(double x) noexcept;

inline constexpr std::size_t kernel_points = 8193;  // 16 frames × 512 sub-positions, and the end
inline constexpr std::size_t kernel_steps = 512;
using Kernel = std::array<float, kernel_points>;

enum class ToneMode : std::uint8_t { Lowpass = 0, Highpass = 1, None = 2 };

class SampleBody {
 public:
  static SampleBody create();

  // Sets the reader up for one hit: length n, oversampling o (1 or 2), ratio
  // q, running rate u (o × output rate), length factor (1 keeps the whole
  // recording), tone 0..1 and gain.
  void start(std::uint64_t n, bool stereo, double oversampling, double ratio, double running_rate,
             double length_factor, double tone, float gain) noexcept;

  // The interpolated sample at the read position (right = left for mono).
  vorn_base::Frame read(const sample::Pcm& pcm) const noexcept;
  // One frame at the running rate: read, advance, fade, tone filters, gain.
  // Silent once the position has passed the sample's end, or when the data
  // does not have the length the reader was started with.
  vorn_base::Frame tick(const sample::Pcm& pcm) noexcept;
  void stop() noexcept { playing_ = false; }

  const Kernel& kernel() const noexcept { return *kernel_; }
  bool playing() const noexcept { return playing_; }
  bool unit_rate() const noexcept { return unit_rate_; }
  bool stereo() const noexcept { return stereo_ != 0; }
  bool filtered() const noexcept { return mode_ != ToneMode::None; }
  ToneMode mode() const noexcept { return mode_; }
  double position() const noexcept { return position_; }
  double step() const noexcept { return step_; }
  std::uint64_t half_width() const noexcept { return half_width_; }
  std::uint64_t frames_read() const noexcept { return frames_read_; }
  std::uint64_t fade_start() const noexcept { return fade_start_; }
  float fade_coefficient() const noexcept { return fade_coef_; }
  float kernel_scale() const noexcept { return kernel_scale_; }
  float gain() const noexcept { return gain_; }
  float envelope() const noexcept { return envelope_; }
  const Svf& tone_filter() const noexcept { return stages_[0][0]; }

 private:
  std::shared_ptr<const Kernel> kernel_;
  double position_ = 0.0;
  double step_ = 1.0;
  std::uint64_t half_width_ = 16;
  std::uint64_t frames_read_ = 0;
  std::uint64_t fade_start_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t length_ = 0;
  std::array<std::array<Svf, 2>, 2> stages_{};  // [channel][stage], same coefficients
  ToneMode mode_ = ToneMode::None;
  float kernel_scale_ = 1.0f;
  float gain_ = 0.0f;
  float envelope_ = 0.0f;
  float fade_coef_ = 1.0f;
  bool playing_ = false;
  bool unit_rate_ = true;
  std::uint8_t stereo_ = 0;
};

}  // namespace vorn_dsp::percussion_sample
