// The impulse reverb of effect chains: the input, delayed by a smoothed
// predelay, convolved with a recorded or synthesised room response resampled
// to the chain's rate and scaled to unit energy, then gain, optional low and
// high cuts and a mid/side width.
//
// `make` resamples, checks and prepares the response and allocates the
// convolver and the predelay rings; set, process, reset and the queries run on
// the thread that owns the chain and never allocate. The block outputs the
// wet signal only, without latency.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/src/process_spec.h"
#include "dsp/blocks/src/biquad.h"
#include "dsp/chain/src/error.h"
#include "dsp/chain/src/kinds.h"
#include "dsp/chain/src/params.h"
#include "dsp/chain/src/util.h"
#include "dsp/blocks/src/convolver.h"

namespace vorn_dsp::chain::impulse {

// The longest response after resampling, per channel.
inline constexpr std::size_t max_frames = 1'048'576;

// The length `resample` gives `count` samples from `from` to `to` Hz, or
// nothing for a rate that is not finite and positive.
std::optional<double> resampled_length(std::size_t count, double from, double to) noexcept;

// Windowed-sinc resampling whose low-pass sits at 0.97 of the lower Nyquist
// frequency; a copy when the rates are equal.
std::vector<float> resample(std::span<const float> x, double from, double to);

class ImpulseReverb {
 public:
  // values: the kind's rows in table order (mix is not read). The response's
  // long partitions run on a worker from `workers` where there is one.
  static ChainResult<ImpulseReverb> make(std::span<const double> values, const ImpulseData& impulse, const vorn_base::ProcessSpec& spec,
                                         Workers* workers);

  ImpulseReverb(ImpulseReverb&&) noexcept = default;
  ImpulseReverb& operator=(ImpulseReverb&&) noexcept = default;
  ImpulseReverb(const ImpulseReverb&) = delete;
  ImpulseReverb& operator=(const ImpulseReverb&) = delete;

  // A row's smoother target (gain in dB); others ignored.
  void set(std::size_t param, double value) noexcept;
  void control() noexcept;
  void derive() noexcept;
  void process(float& left, float& right) noexcept;
  void reset() noexcept;
  bool rests() const noexcept { return false; }
  std::uint64_t tail_frames() const noexcept;

  // Frames of the resampled response.
  std::size_t response_frames() const noexcept { return frames_; }

 private:
  ImpulseReverb(convolver::Convolver conv, const vorn_base::ProcessSpec& spec);

  std::unique_ptr<convolver::Convolver> convolver_;
  std::array<util::DelayLine, 2> predelay_;
  double rate_;
  std::array<util::Smooth, params::impulse.size()> smooth_{};
  std::array<biquad::Biquad, 4> filters_{};  // low cut L/R, high cut L/R
  std::size_t frames_ = 0;
  double gain_db_ = 0.0;
  double gain_ = 1.0;
  bool gain_cached_ = false;
  std::uint32_t countdown_ = 0;
};

}  // namespace vorn_dsp::chain::impulse
