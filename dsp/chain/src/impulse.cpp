/*
 * Turns an impulse response into a stereo convolution reverb and runs it frame by frame. make does
 * the work that allocates or can fail: it checks the length, resamples, scales the energy and
 * builds the convolver, then seeds the smoothers and filters the audio path reads. After that, set
 * moves only smoother targets, and process glides towards them while sound passes through
 * predelay, convolver, gain, cuts and width. Cut coefficients follow in control, at a slower pace
 * than the per-frame smoothers.
 */
#include "dsp/chain/src/impulse.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "base/src/invariant.h"
#include "base/src/saturate.h"

namespace vorn_dsp::chain::impulse {

namespace {

constexpr std::string_view too_long = "the impulse response is empty or longer than the convolver allows";
constexpr std::string_view silent = "the impulse response is silent or not finite";
constexpr double butterworth_q = 0.7071067811865476;
constexpr const auto& rows = params::impulse;
constexpr std::size_t Predelay = params::index(rows, "predelay");
constexpr std::size_t GainDb = params::index(rows, "gain_db");
constexpr std::size_t LowCut = params::index(rows, "low_cut");
constexpr std::size_t HighCut = params::index(rows, "high_cut");
constexpr std::size_t Width = params::index(rows, "width");

// Returns the limit value 1 close to zero, where the quotient would become 0/0.
double sinc(double a) noexcept {
  if (std::abs(a) < 1e-12) return 1.0;
  return std::sin(std::numbers::pi * a) / (std::numbers::pi * a);
}

// Window over -1 < u < 1, peaking at 0.42 + 0.5 + 0.08 = 1. The negated test also sends NaN to 0.
double blackman(double u) noexcept {
  if (!(std::abs(u) < 1.0)) return 0.0;
  return 0.42 + 0.5 * std::cos(std::numbers::pi * u) + 0.08 * std::cos(2.0 * std::numbers::pi * u);
}

}  // namespace

// The result stays a double so that a huge length can be compared with a limit before it is
// converted to an integer. 1000 samples from 48000 to 96000 Hz give 2000. The arithmetic must
// match that in resample, because make checks this number in place of the real size.
std::optional<double> resampled_length(std::size_t count, double from, double to) noexcept {
  if (!(std::isfinite(from) && from > 0.0 && std::isfinite(to) && to > 0.0)) return std::nullopt;
  if (from == to) return static_cast<double>(count);
  return std::ceil(static_cast<double>(count) * (to / from));
}

// Needs rates that resampled_length accepts. Each output sample is a weighted sum of the input
// around its own position in time; input beyond either end counts as silence.
std::vector<float> resample(std::span<const float> x, double from, double to) {
  if (from == to) return std::vector<float>(x.begin(), x.end());
  const double ratio = to / from;
  const double c = 0.97 * std::min(ratio, 1.0);
  // The kernel widens as the cutoff falls: 96000 to 48000 Hz gives c = 0.485 and h = 50, while
  // upsampling gives c = 0.97 and h = 25.
  const double h = std::ceil(24.0 / c);
  const auto half = static_cast<std::ptrdiff_t>(h);
  const auto count = static_cast<std::ptrdiff_t>(x.size());
  const std::size_t n = vorn_base::to_usize(std::ceil(static_cast<double>(x.size()) * ratio));
  std::vector<float> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / ratio;
    const auto m = static_cast<std::ptrdiff_t>(std::floor(t));
    double sum = 0.0;
    for (std::ptrdiff_t k = std::max<std::ptrdiff_t>(m - half, 0); k <= m + half && k < count; ++k) {
      const double d = t - static_cast<double>(k);
      // The factor c offsets the wider sinc, keeping the passband near unity gain. Distances stay
      // below h + 1, so dividing by that keeps the outermost taps inside the window.
      sum += static_cast<double>(x[static_cast<std::size_t>(k)]) * c * sinc(c * d) * blackman(d / (h + 1.0));
    }
    y[i] = static_cast<float>(sum);
  }
  return y;
}

// Leaves smoothers, filter coefficients and frames_ at their defaults; make fills them in before
// handing the block out.
ImpulseReverb::ImpulseReverb(convolver::Convolver conv, const vorn_base::ProcessSpec& spec)
    : convolver_(std::make_unique<convolver::Convolver>(std::move(conv))),
      predelay_{util::DelayLine(vorn_base::to_usize(std::floor(0.3 * spec.rate))),
                util::DelayLine(vorn_base::to_usize(std::floor(0.3 * spec.rate)))},
      rate_(spec.rate) {}

ChainResult<ImpulseReverb> ImpulseReverb::make(std::span<const double> values, const ImpulseData& impulse,
                                               const vorn_base::ProcessSpec& spec, Workers* workers) {
  VORN_INVARIANT(values.size() >= rows.size(), "an impulse reverb is built from five values");
  // The lengths are known before resampling: a response that declares a tiny
  // rate would otherwise ask for billions of samples.
  const auto n_left = resampled_length(impulse.left.size(), impulse.rate, spec.rate);
  if (!n_left || *n_left < 1.0 || *n_left > static_cast<double>(max_frames))
    return std::unexpected(ChainError::impulse(too_long));
  if (impulse.right) {
    const auto n_right = resampled_length(impulse.right->size(), impulse.rate, spec.rate);
    // Unequal channels, which the convolver refuses.
    if (!n_right || *n_right > static_cast<double>(max_frames))
      return std::unexpected(ChainError::from(vorn_dsp::Error::InvalidParameter));
  }

  std::vector<float> left = resample(impulse.left, impulse.rate, spec.rate);
  std::optional<std::vector<float>> right;
  if (impulse.right) right = resample(*impulse.right, impulse.rate, spec.rate);

  double energy = 0.0;
  for (const float v : left) energy += static_cast<double>(v) * v;
  if (right) {
    for (const float v : *right) energy += static_cast<double>(v) * v;
  }
  // Stereo uses the mean of both channel energies and one common scale, which preserves the
  // balance: energies 3 and 1 average 2, so both channels are multiplied by about 0.707.
  energy /= right ? 2.0 : 1.0;
  // Written as a negated condition so that a NaN energy is refused along with silence and
  // infinity.
  if (!(energy > 1e-20 && std::isfinite(energy))) return std::unexpected(ChainError::impulse(silent));
  const auto scale = static_cast<float>(1.0 / std::sqrt(energy));
  for (float& v : left) v *= scale;
  if (right) {
    for (float& v : *right) v *= scale;
  }

  std::optional<std::span<const float>> right_span;
  if (right) right_span = std::span<const float>(*right);
  auto ir = convolver::Impulse::create(left, right_span, false, spec.rate);
  if (!ir) return std::unexpected(ChainError::from(ir.error()));
  auto prepared = convolver::Prepared::create(std::move(*ir));
  if (!prepared) return std::unexpected(ChainError::from(prepared.error()));
  auto conv = convolver::Convolver::create(std::move(*prepared), workers);
  if (!conv) return std::unexpected(ChainError::from(conv.error()));

  ImpulseReverb block(std::move(*conv), spec);
  for (std::size_t i = 0; i < rows.size(); ++i) block.smooth_[i] = util::smooth(rows, values, i, spec.rate);
  block.frames_ = left.size();
  // Must follow the smoother setup, since derive reads their current values.
  block.derive();
  return block;
}

void ImpulseReverb::set(std::size_t param, double value) noexcept {
  if (param < smooth_.size()) smooth_[param].target = value;
}

// Left and right share coefficients but keep separate filter states. Replacing only the
// coefficients lets a cutoff glide without clearing those states.
void ImpulseReverb::derive() noexcept {
  const auto low = util::rbj(biquad::FilterType::Highpass, rate_, smooth_[LowCut].current, butterworth_q, 0.0);
  const auto high = util::rbj(biquad::FilterType::Lowpass, rate_, smooth_[HighCut].current, butterworth_q, 0.0);
  filters_[0].coefficients = filters_[1].coefficients = low;
  filters_[2].coefficients = filters_[3].coefficients = high;
}

void ImpulseReverb::control() noexcept {
  if (!smooth_[LowCut].moving() && !smooth_[HighCut].moving()) return;
  smooth_[LowCut].advance(16);
  smooth_[HighCut].advance(16);
  derive();
}

void ImpulseReverb::process(float& left, float& right) noexcept {
  if (util::control_due(countdown_)) control();

  smooth_[Predelay].advance(1);
  const double d = smooth_[Predelay].current * rate_;
  predelay_[0].write(left);
  predelay_[1].write(right);
  float pl = left;
  float pr = right;
  // Below one frame the input goes straight through. The lines are written regardless, so their
  // history is ready when the predelay grows; 0.02 s at 48000 Hz reads 960 frames back.
  if (d >= 1.0) {
    pl = predelay_[0].read(d);
    pr = predelay_[1].read(d);
  }
  const convolver::Frame c = convolver_->process({pl, pr});

  smooth_[GainDb].advance(1);
  const double db = smooth_[GainDb].current;
  // Calls pow only when the dB value changes. Comparing bits lets even a NaN match itself, and the
  // flag forces the first computation.
  if (!gain_cached_ || std::bit_cast<std::uint64_t>(db) != std::bit_cast<std::uint64_t>(gain_db_)) {
    gain_cached_ = true;
    gain_db_ = db;
    gain_ = std::pow(10.0, db / 20.0);
  }

  double cl = c[0];
  double cr = c[1];
  // A low cut at 20 Hz or below, like a high cut at 20000 Hz or above, is bypassed.
  if (smooth_[LowCut].current > 20.0) {
    cl = static_cast<float>(filters_[0].process(cl));
    cr = static_cast<float>(filters_[1].process(cr));
  }
  if (smooth_[HighCut].current < 20000.0) {
    cl = static_cast<float>(filters_[2].process(cl));
    cr = static_cast<float>(filters_[3].process(cr));
  }

  smooth_[Width].advance(1);
  const auto g = static_cast<float>(gain_);
  const float l = static_cast<float>(cl) * g;
  const float r = static_cast<float>(cr) * g;
  const float m = (l + r) * 0.5f;
  // Width scales the side signal: l = 0.8 and r = 0.4 give m = 0.6 and s = 0.2 at width 1,
  // restoring both, while width 0 puts 0.6 on each side.
  const float s = (l - r) * 0.5f * static_cast<float>(smooth_[Width].current);
  left = m + s;
  right = m - s;
}

// Clears the sound held in the block but leaves smoothers, coefficients and the cached gain as
// they are.
void ImpulseReverb::reset() noexcept {
  convolver_->reset();
  for (auto& l : predelay_) l.clear();
  for (auto& f : filters_) f.clear();
}

// Uses the predelay target, so a new setting counts before its glide ends. A 48000-frame response
// with 0.02 s at 48000 Hz gives 48000 + 960 + 256 = 49216.
std::uint64_t ImpulseReverb::tail_frames() const noexcept {
  return static_cast<std::uint64_t>(frames_) + vorn_base::to_u64(std::floor(smooth_[Predelay].target * rate_)) + 256;
}

}  // namespace vorn_dsp::chain::impulse
