/*
 * Mixes the input with a copy of itself read at a swept, fractional delay. Each side has its own
 * delay line, fed with the input plus a saturated, low-passed feedback signal, and Kernel
 * interpolates between stored samples. control() works out new delays every 16 frames, and
 * channel() moves towards them in equal steps. In through-zero mode the swept read is subtracted
 * from one at the unswept delay, instead of being added to the dry signal.
 */
#include "dsp/chain/src/flanger.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/src/invariant.h"
#include "base/src/saturate.h"
#include "dsp/chain/src/walk.h"

namespace vorn_dsp::chain::flanger {

namespace {

constexpr double pi = std::numbers::pi;

// Sums the squares of (z/2)^n / n!, the power series of the Bessel function I0; the factorial soon
// outgrows the power at the arguments of at most 8 used here.
double bessel_i0(double z) noexcept {
  double sum = 0.0;
  double term = 1.0;  // (z/2)^n / n!
  for (int n = 0; n < 40; ++n) {
    if (n > 0) term *= (z / 2.0) / n;
    sum += term * term;
  }
  return sum;
}

// At 48 kHz this is 960 + 0 + 16 = 976 frames. Above that rate the extra reach makes room for the
// feedback tap's offset, 9 frames at 96 kHz.
std::size_t line_frames(double rate) noexcept {
  const double reach = std::ceil(std::max(0.0, 9.0 * (rate / 48000.0 - 1.0)));
  // DelayLine adds 12 of the 28 frames of headroom itself.
  return vorn_base::to_usize(std::floor(0.02 * rate) + reach + 16.0);
}

// Maps a phase of 0, 0.25, 0.5 and 0.75 to -1, 0, 1 and 0, a smooth cycle with no jump at the
// wrap.
double sweep(double phase) noexcept { return std::sin(pi / 2.0 * (1.0 - 4.0 * std::fabs(phase - 0.5))); }

}  // namespace

Kernel::Kernel(int half_width) : table_(std::make_unique<std::array<std::array<float, taps>, positions>>()) {
  const double h = half_width;
  for (std::size_t k = 0; k < positions; ++k) {
    double tap[taps];
    double sum = 0.0;
    for (std::size_t j = 0; j < taps; ++j) {
      // Row k serves a fraction of k/256; the sinc's centre lies at tap h - 1 for k = 0.
      const double f = static_cast<double>(j) - (h - 1.0) - static_cast<double>(k) / 256.0;
      const double s = std::fabs(f) < 1e-12 ? 1.0 : std::sin(pi * f) / (pi * f);
      const double x = f / h;
      const double window = std::fabs(x) >= 1.0 ? 0.0 : bessel_i0(8.0 * std::sqrt(1.0 - x * x)) / 427.56411572180474;
      tap[j] = s * window;
      sum += tap[j];
    }
    // Dividing by the sum gives each row unity gain for a constant signal, so the level does not
    // ripple as the delay moves.
    for (std::size_t j = 0; j < taps; ++j) (*table_)[k][j] = static_cast<float>(tap[j] / sum);
  }
}

float Kernel::read(const util::DelayLine& line, double d) const noexcept {
  const double c = std::floor(d);
  const double p = (d - c) * 256.0;
  // For d = 100.3, p is 76.8: row 76 blended 0.8 of the way to row 77. Capping k at 255 keeps k +
  // 1 at row 256 or below.
  const std::size_t k = std::min(vorn_base::to_usize(std::floor(p)), std::size_t{255});
  const auto t = static_cast<float>(p - static_cast<double>(k));
  const auto& a = (*table_)[k];
  const auto& b = (*table_)[k + 1];
  const std::int64_t centre = vorn_base::to_i64(c);
  const auto mask = static_cast<std::int64_t>(line.mask());
  float sum = 0.0f;
  for (std::size_t j = 0; j < taps; ++j) {
    const float coefficient = a[j] + (b[j] - a[j]) * t;
    const std::int64_t age = centre - 7 + static_cast<std::int64_t>(j);
    // Outside the ring a tap reads the oldest slot, the one at the write position.
    const float x = (age < 0 || age > mask) ? line.at_age(line.mask()) : line.at_age(static_cast<std::size_t>(age));
    sum += coefficient * x;
  }
  return sum;
}

Flanger::Flanger(std::span<const double> values, bool through_zero, const vorn_base::ProcessSpec& spec)
    : line_{util::DelayLine(line_frames(spec.rate)), util::DelayLine(line_frames(spec.rate))},
      rate_(spec.rate),
      tap_offset_(9.0 * (spec.rate / 48000.0 - 1.0)),
      through_zero_(through_zero) {
  VORN_INVARIANT(values.size() >= count, "a flanger is built from six values");
  for (std::size_t i = 0; i < count; ++i) smooth_[i] = util::smooth(rows, values, i, spec.rate);
  update_tone();
  delay_[0] = target_delay(0.0);
  // The right side lags by up to half a cycle: a spread of 1 gives -0.5, wrapped to 0.5.
  double right_phase = -0.5 * smooth_[spread].current;
  right_phase -= std::floor(right_phase);
  delay_[1] = target_delay(right_phase);
  reference_ = smooth_[delay].current * spec.rate / 1000.0 + 8.0;
}

void Flanger::set(std::size_t param, double value) noexcept {
  if (param < count) smooth_[param].target = value;
}

double Flanger::target_delay(double phase) const noexcept {
  const double v = sweep(phase);
  // 5 ms with depth 0.5 at the top of the sweep is 7.5 ms, or 360 frames at 48 kHz. The 8 added
  // frames keep the kernel's newest taps, 7 frames ahead of the centre, inside the line.
  const double d = smooth_[delay].current * (1.0 + v * smooth_[depth].current) / 1000.0 * rate_;
  return std::min(std::max(d, 0.0) + 8.0, static_cast<double>(line_[0].len()) - 20.0);
}

void Flanger::update_tone() noexcept {
  const double hz = smooth_[tone].current;
  // A pole of zero lets the feedback through unfiltered.
  tone_pole_ = hz >= 19999.0 ? 0.0 : std::exp(-2.0 * pi * std::min(hz, 0.45 * rate_) / rate_);
}

void Flanger::control() noexcept {
  smooth_[delay].advance(16);
  smooth_[depth].advance(16);
  smooth_[rate].advance(16);
  smooth_[spread].advance(16);
  if (smooth_[tone].moving()) {
    smooth_[tone].advance(16);
    update_tone();
  }
  phase_ += 16.0 * smooth_[rate].current / rate_;
  if (phase_ >= 1.0) phase_ -= std::floor(phase_);
  double right_phase = phase_ - 0.5 * smooth_[spread].current;
  right_phase -= std::floor(right_phase);
  step_[0] = (target_delay(phase_) - delay_[0]) * 0.0625;
  step_[1] = (target_delay(right_phase) - delay_[1]) * 0.0625;
  reference_step_ = (smooth_[delay].current / 1000.0 * rate_ + 8.0 - reference_) * 0.0625;
  for (std::size_t ch = 0; ch < 2; ++ch)
    if (silence_[ch] > 15 && std::fabs(tone_state_[ch]) < 1e-9) tone_state_[ch] = 0.0;
  countdown_ = 16;
}

float Flanger::channel(std::size_t ch, float x) noexcept {
  util::DelayLine& line = line_[ch];
  delay_[ch] += step_[ch];
  // Stops at the maximum instead of wrapping, which would make a long silence look new.
  silence_[ch] = x == 0.0f ? (silence_[ch] == UINT32_MAX ? silence_[ch] : silence_[ch] + 1) : 0;
  const double s = std::clamp(tone_state_[ch], -3.0, 3.0);
  // A rational tanh approximation that reaches exactly 1 at s = 3, hence the clamp; the signal fed
  // back cannot exceed the feedback amount.
  double g = (s * s + 27.0) * s / (9.0 * s * s + 27.0) * smooth_[feedback].current;
  if (x == 0.0f && std::fabs(g) < 1e-9) g = 0.0;
  line.write(static_cast<float>(x + g));
  const float w = kernel_.read(line, delay_[ch]);
  // Read before being overwritten, so the dry signal is 8 frames old and matches the fixed 8
  // frames in the wet delay.
  const float dry = ring_[ch][ring_pos_];
  ring_[ch][ring_pos_] = x;
  double z = w;
  // At 48 kHz the offset is zero and the wet sample serves as feedback, saving a second kernel
  // read.
  if (smooth_[feedback].current != 0.0 && tap_offset_ != 0.0) {
    // Below 48 kHz the offset is negative; hold the window behind the newest sample.
    const double at = std::clamp(delay_[ch] + tap_offset_, 7.0, static_cast<double>(line.mask()) - 8.0);
    z = kernel_.read(line, at);
  }
  tone_state_[ch] = (tone_state_[ch] - z) * tone_pole_ + z;
  // When the sweep crosses the reference delay the two reads are equal and cancel.
  if (through_zero_) return kernel_.read(line, reference_) - w;
  return w + dry;
}

void Flanger::process(float& left, float& right) noexcept {
  if (countdown_ == 0) control();
  --countdown_;
  smooth_[feedback].advance(1);
  reference_ += reference_step_;
  const float l = channel(0, left);
  const float r = channel(1, right);
  // Moves only after both channels have used the slot, as they share the position.
  ring_pos_ = (ring_pos_ + 1) & 7;
  left = static_cast<float>(0.5 * l);
  right = static_cast<float>(0.5 * r);
}

void Flanger::reset() noexcept {
  // The sweep phase, delays and glides are kept, so the motion continues across a reset.
  for (auto& l : line_) l.clear();
  for (auto& r : ring_)
    for (float& v : r) v = 0.0f;
  tone_state_[0] = tone_state_[1] = 0.0;
}

std::uint64_t Flanger::tail_frames() const noexcept {
  // Takes the larger of the present and target feedback, so a glide in either direction is
  // covered.
  const double m = std::max(std::fabs(smooth_[feedback].current), std::fabs(smooth_[feedback].target));
  // Counts 20 ms passes until the feedback has fallen to a millionth: 0.5 needs about 19.9 passes,
  // or 399 ms.
  const double e = m < 0.001 ? 20.0 : 20.0 * (-6.0 / std::log10(m));
  return vorn_base::sat_add(2048, vorn_base::to_u64(std::floor(e / 1000.0 * rate_)));
}

}  // namespace vorn_dsp::chain::flanger
