#include "dsp/blocks/src/strip.h"

#include <bit>
#include <cmath>
#include <numbers>

namespace vorn_dsp::strip {
namespace {

constexpr std::uint64_t block = 128;

bool finite_both_ways(double v) { return std::isfinite(v) && std::isfinite(static_cast<float>(v)); }

bool band_index(std::size_t k) { return k >= 2 && k < Strip::parameter_count; }

}  // namespace

Result<Strip> Strip::new_at(const Layout& layout, const Parameters& parameters, std::uint64_t start_frame,
                            double rate) noexcept {
  if (!std::isfinite(rate) || rate < 8000.0 || rate > 384000.0) return std::unexpected(Error::InvalidSampleRate);
  const std::array<double, parameter_count> values = parameters.to_array();
  for (const double v : values) {
    if (!finite_both_ways(v)) return std::unexpected(Error::InvalidParameter);
  }
  if (parameters.level < 0.0 || parameters.level > max_level || std::fabs(parameters.pan) > 1.0) return std::unexpected(Error::InvalidParameter);
  if (!layout.pan_allowed && parameters.pan != 0.0) return std::unexpected(Error::InvalidParameter);

  Strip s;
  s.rate_ = static_cast<double>(static_cast<float>(rate));
  for (std::size_t b = 0; b < 3; ++b) {
    const Band& band = layout.bands[b];
    const Result<biquad::Coefficients> c =
        biquad::Coefficients::web_audio_eq(band.type, s.rate_, band.frequency, band.q, values[2 + b]);
    if (!c) return std::unexpected(c.error());
    s.sections_[b][0] = biquad::Biquad{*c};
    s.sections_[b][1] = biquad::Biquad{*c};
    s.gains_in_use_[b] = static_cast<float>(values[2 + b]);
  }
  for (std::size_t k = 0; k < parameter_count; ++k) s.targets_[k] = Target::at_rest(static_cast<float>(values[k]));
  s.layout_ = layout;
  s.values_ = values;
  s.start_frame_ = start_frame;
  s.frame_ = start_frame;
  return s;
}

bool Strip::predict_moving(std::size_t band, std::uint64_t n) const noexcept {
  const Target& t = targets_[2 + band];
  if (!t.moving) return false;
  Target copy = t;
  const float now = copy.value_moving(n, rate_);
  return now != copy.value_moving(n | (block - 1), rate_);
}

void Strip::apply_target(std::size_t index, double value, double seconds) noexcept {
  if (index >= parameter_count) return;
  Target& t = targets_[index];
  const std::uint64_t n = frame_;
  const double now = static_cast<double>(n) / rate_;

  // On a block boundary, the running glide is first brought up to this frame so
  // the new one starts from where the old one stands.
  if (n % block == 0 && t.moving && t.cached && now >= t.start) {
    if (static_cast<double>(n) < t.start * rate_ + 1.0) {
      t.value = static_cast<float>(static_cast<double>(t.goal) + (static_cast<double>(t.value) -
                                                                  static_cast<double>(t.goal)) *
                                                                     std::exp(-(now - t.start) / t.tau));
    } else {
      t.value += (t.goal - t.value) * t.step;
    }
  }

  resting_ = false;
  still_frames_ = 0;
  t.cached = false;
  t.start = now;
  t.tau = static_cast<double>(static_cast<float>(seconds));
  t.goal = static_cast<float>(value);
  t.step = static_cast<float>(1.0 - std::exp(-1.0 / (t.tau * rate_)));
  t.moving = true;
  t.pending = true;
  t.touched = true;

  if (band_index(index) && n % block != 0) moving_[index - 2] = predict_moving(index - 2, n);
  values_[index] = value;
}

float Strip::read(std::size_t index, std::uint64_t n) noexcept {
  Target& t = targets_[index];
  if (t.pending || t.moving) return t.value_moving(n, rate_);
  t.cached = true;
  t.last_frame = n;
  return t.value;
}

bool Strip::still() const noexcept {
  for (std::size_t k = 0; k < parameter_count; ++k)
    if (targets_[k].moving || targets_[k].pending) return false;
  std::uint64_t differ = 0;
  for (std::size_t b = 0; b < 3; ++b) {
    if (moving_[b]) return false;
    for (const biquad::Biquad& q : sections_[b])
      differ |= (std::bit_cast<std::uint64_t>(q.x1) ^ std::bit_cast<std::uint64_t>(q.x2)) |
                (std::bit_cast<std::uint64_t>(q.y1) ^ std::bit_cast<std::uint64_t>(q.y2));
  }
  return differ == 0;
}

Frame Strip::run(Frame in) noexcept {
  resting_ = false;
  const std::uint64_t n = frame_;
  if (n == start_frame_ || n % block == 0) {
    for (std::size_t b = 0; b < 3; ++b) moving_[b] = predict_moving(b, n);
  }

  float left = in[0];
  float right = in[1];
  for (std::size_t b = 0; b < 3; ++b) {
    const float g = read(2 + b, n);
    if (g != gains_in_use_[b]) {
      const Band& band = layout_.bands[b];
      const Result<biquad::Coefficients> c =
          biquad::Coefficients::web_audio_eq(band.type, rate_, band.frequency, band.q, static_cast<double>(g));
      // Every gain reaching the strip was validated; should one slip through,
      // the band keeps its last good coefficients.
      if (c) {
        sections_[b][0].coefficients = *c;
        sections_[b][1].coefficients = *c;
      }
      gains_in_use_[b] = g;
    }
    biquad::Biquad& l = sections_[b][0];
    biquad::Biquad& r = sections_[b][1];
    const double yl = l.process(static_cast<double>(left));
    const double yr = r.process(static_cast<double>(right));
    left = static_cast<float>(yl);
    right = static_cast<float>(yr);
    if (moving_[b]) {
      // While the band's coefficients move, its feedback runs from the
      // single-precision output.
      l.y1 = static_cast<double>(left);
      r.y1 = static_cast<double>(right);
    }
  }

  if (layout_.pan_allowed) {
    const Target& pan = targets_[1];
    const float p = read(1, n);
    const double block_end = static_cast<double>(n / block * block + block) / rate_;
    const bool precise = pan.touched && pan.start <= block_end;
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(p);
    if (!pan_cached_ || bits != pan_bits_ || precise != pan_precise_) {
      double theta = 0.0;
      if (precise) {
        const double u = p <= 0.0f ? static_cast<double>(p) + 1.0 : static_cast<double>(p);
        theta = u * (std::numbers::pi / 2.0);
      } else {
        const float u = p <= 0.0f ? p + 1.0f : p;
        theta = static_cast<double>(u * static_cast<float>(std::numbers::pi / 2.0));
      }
      pan_cos_ = std::cos(theta);
      pan_sin_ = std::sin(theta);
      pan_bits_ = bits;
      pan_precise_ = precise;
      pan_cached_ = true;
    }
    // Centre passes both channels unchanged; cos(π/2) is not exactly 0.
    if (p != 0.0f) {
      if (precise) {
        const double l = static_cast<double>(left);
        const double r = static_cast<double>(right);
        if (p < 0.0f) {
          left = static_cast<float>(l + pan_cos_ * r);
          right = static_cast<float>(pan_sin_ * r);
        } else {
          left = static_cast<float>(pan_cos_ * l);
          right = static_cast<float>(r + pan_sin_ * l);
        }
      } else {
        const auto c = static_cast<float>(pan_cos_);
        const auto s = static_cast<float>(pan_sin_);
        if (p < 0.0f) {
          left = left + c * right;
          right = s * right;
        } else {
          const float l = left;
          left = c * l;
          right = right + s * l;
        }
      }
    }
  }

  const float a = read(0, n);
  ++frame_;
  const Frame out{left * a, right * a};
  // A section's state after a frame is (in, last in, out, last out): equal
  // pairs twice running mean the frame changed nothing.
  if (std::bit_cast<std::uint64_t>(in) == 0 && still()) {
    if (++still_frames_ >= 2) {
      resting_ = true;
      rest_out_ = out;
    }
  } else {
    still_frames_ = 0;
  }
  return out;
}

}  // namespace vorn_dsp::strip
