// Two resamplers for audio input.
//
// `MonitorResampler` runs on the output callback, the single consumer of the
// monitor ring: it keeps a target amount of input queued and steers its
// conversion ratio within ±0.5 % of nominal by a proportional-integral
// controller, interpolating with a four-point cubic. It never allocates or
// locks; it reads `InputShared` words and the capture stamp without blocking.
//
// `resample_offline` converts whole interleaved buffers with a Kaiser-windowed
// sinc for takes loaded for playback and sample loading. It allocates its
// table and output, so it runs on worker threads only, and keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio-render/src/rings/ring.h"
#include "base/src/frame.h"
#include "base/src/realtime.h"
#include "native-audio/src/audio_input/capture.h"

namespace vorn_native_audio::audio_input::resample {

class MonitorResampler {
 public:
  static constexpr std::size_t discard_limit = 32'768;
  static constexpr double target_ceiling = 32'768.0 / 3.0;
  static constexpr double correction_limit = 0.005;

  MonitorResampler(vorn_audio_render::ring::Consumer<vorn_base::Frame> input,
                   std::shared_ptr<capture::InputShared> shared, std::uint32_t output_rate) noexcept;

  // Fills `out` with monitored input at the output rate, or with silence while
  // monitoring is off, the queue fills or the ring runs dry. `now_ns` is mono_ns().
  void render_at(std::span<vorn_base::Frame> out, std::uint64_t now_ns) noexcept VORN_NONBLOCKING;

  // The ring's fill in frames, corrected by the time since the latest input buffer.
  double measured_fill(std::uint64_t now_ns) noexcept;

  double step() const noexcept { return step_; }
  double nominal() const noexcept {
    return static_cast<double>(input_rate_) / static_cast<double>(output_rate_);
  }
  std::uint64_t largest_block() const noexcept { return largest_block_; }
  std::uint64_t underruns() const noexcept { return underruns_; }
  std::uint64_t drops() const noexcept { return drops_; }
  bool started() const noexcept { return started_; }
  // The queue the controller aims for, for the current largest block.
  double target() const noexcept;

 private:
  void discard(std::size_t limit) noexcept;
  void reset(std::uint64_t epoch) noexcept;

  vorn_audio_render::ring::Consumer<vorn_base::Frame> input_;
  std::shared_ptr<capture::InputShared> shared_;
  std::uint64_t epoch_ = ~std::uint64_t{0};
  vorn_base::Frame history_[4]{};
  double phase_ = 0.0;
  double step_ = 1.0;
  double integral_ = 0.0;
  double smoothed_ = 0.0;
  std::uint64_t largest_block_ = 0;
  std::uint64_t underruns_ = 0;
  std::uint64_t drops_ = 0;
  std::uint32_t output_rate_ = 1;
  std::uint32_t input_rate_ = 1;
  bool started_ = false;
};

// Output at most this many samples: the loaded-audio budget of 2 GiB.
inline constexpr std::size_t offline_max_samples = std::size_t{1} << 29;
// Ratios outside 1/48 … 48 (8 kHz ↔ 384 kHz) are refused.
inline constexpr double offline_max_ratio = 48.0;

// `ratio` is output frames per input frame. A ratio of exactly 1 copies; no
// channels, a bad ratio or an output above the budget gives the empty buffer.
std::vector<float> resample_offline(std::span<const float> samples, std::size_t channels,
                                    double ratio);

// The filter's half length in taps for `ratio`, ⌈32 ÷ cut-off⌉.
std::size_t offline_half_length(double ratio) noexcept;

}  // namespace vorn_native_audio::audio_input::resample
