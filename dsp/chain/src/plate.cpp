#include "dsp/chain/src/plate.h"

#include <algorithm>
#include <bit>
#include <numbers>

#include "base/src/invariant.h"
#include "base/src/saturate.h"
#include "base/src/target_clones.h"

namespace vorn_dsp::chain::plate {

namespace {

constexpr std::array<double, 8> line_seconds{0.0071, 0.0089, 0.0107, 0.0124, 0.0143, 0.0161, 0.0187, 0.0213};
constexpr std::array<double, 8> corners{53, 348, 813, 2148, 2332, 4504, 4549, 4577};
constexpr std::array<double, 8> tank_scale{0.92, 0.97, 1.03, 0.95, 1.06, 1.0, 0.94, 1.08};
constexpr std::array<double, 8> allowance{0.0007268120957957393, 0.0007155111769526429, 0.0007026782870739603,
                                          0.0007199631855341278, 0.0006965420546134051, 0.0007089987448632204,
                                          0.0007222231144152735, 0.0006925497311169539};
constexpr std::array<double, 8> input_sign{1, 1, -1, 1, -1, -1, 1, -1};
constexpr double q = 0.7071067811865476;
// Sylvester-Hadamard signs, row j and column k.
constexpr auto signs = [] {
  std::array<std::array<double, 8>, 8> h{};
  for (std::size_t j = 0; j < 8; ++j)
    for (std::size_t k = 0; k < 8; ++k) h[j][k] = (std::popcount(j & k) & 1) != 0 ? -1.0 : 1.0;
  return h;
}();

std::size_t nearest(double x) noexcept { return vorn_base::to_usize(std::round(x)); }

// A ring of the smallest power of two of at least `len` samples.
util::DelayLine ring_of(std::size_t len) { return util::DelayLine(len >= 12 ? len - 12 : 0); }

std::array<std::size_t, 8> line_lengths(double rate) noexcept {
  std::array<std::size_t, 8> l{};
  for (std::size_t k = 0; k < 8; ++k) {
    l[k] = nearest(rate * line_seconds[k]);
    if (l[k] < 3) l[k] = 2;
  }
  return l;
}

std::array<util::DelayLine, 8> make_lines(const std::array<std::size_t, 8>& l) {
  auto line = [&](std::size_t k) { return ring_of(l[k] + 6); };
  return {line(0), line(1), line(2), line(3), line(4), line(5), line(6), line(7)};
}

double allpass_coefficient(double hz, double rate) noexcept {
  const double t = std::tan(std::numbers::pi * std::min(hz, 0.45 * rate) / rate);
  return (1.0 - t) / (1.0 + t);
}

std::uint32_t fade_frames(double rate) noexcept { return vorn_base::to_u32(std::clamp(0.03 * rate, 0.0, 4294967295.0)); }

}  // namespace

Plate::Plate(std::span<const double> values, const vorn_base::ProcessSpec& spec)
    : predelay_line_(ring_of(vorn_base::to_usize(std::ceil(0.15 * spec.rate)) + 8)),
      lines_(make_lines(line_lengths(spec.rate))),
      rate_(spec.rate) {
  VORN_INVARIANT(values.size() >= Count, "a plate is built from six values");
  for (std::size_t i = 0; i < Count; ++i) smooth_[i] = util::smooth(rows, values, i, spec.rate);
  lengths_ = line_lengths(spec.rate);
  low_cut_.coefficients = util::rbj(biquad::FilterType::Highpass, spec.rate, std::min(values[LowCut], 0.45 * spec.rate), q, 0.0);
  top_.coefficients = util::rbj(biquad::FilterType::Lowpass, spec.rate, std::min(0.45 * spec.rate, 12000.0), q, 0.0);
  predelay_now_ = predelay_next_ = predelay_samples();
  for (std::size_t b = 0; b < 8; ++b) {
    for (std::size_t s = 0; s < 8; ++s) {
      diffusers_.coefficient[s][b] = allpass_coefficient(corners[s], spec.rate);
      tank_.coefficient[s][b] = allpass_coefficient(corners[s] * tank_scale[b], spec.rate);
    }
  }
  derive();
}

std::size_t Plate::predelay_samples() const noexcept {
  return std::min(nearest(rate_ * smooth_[Predelay].current), predelay_line_.len() - 6);
}

void Plate::set(std::size_t param, double value) noexcept {
  if (param < Count) smooth_[param].target = value;
}

void Plate::derive() noexcept {
  const double decay = std::max(smooth_[Decay].current, 0.05);
  const double decay_hf = decay * std::max(1.0 - 0.9 * std::clamp(smooth_[Damping].current, 0.0, 1.0), 0.05);
  const double f = std::tan(std::numbers::pi * std::min(smooth_[DampingHz].current, 0.45 * rate_) / rate_);
  for (std::size_t k = 0; k < 8; ++k) {
    const double t = static_cast<double>(lengths_[k]) / rate_ + allowance[k];
    const double g_dc = std::pow(10.0, -3.0 * t / decay);
    const double g_hf = std::pow(10.0, -3.0 * t / decay_hf);
    shelves_.b0[k] = (g_dc * f + g_hf) / (1.0 + f);
    shelves_.b1[k] = (g_dc * f - g_hf) / (1.0 + f);
    shelves_.a1[k] = (f - 1.0) / (f + 1.0);
  }
  gain_ = 1.134 * std::pow(2.0 / std::max(smooth_[Decay].current, 0.2), 0.25) / 2.8284271247461903;
  low_cut_.coefficients =
      util::rbj(biquad::FilterType::Highpass, rate_, std::min(smooth_[LowCut].current, 0.45 * rate_), q, 0.0);
}

void Plate::control() noexcept {
  const bool moving = smooth_[Decay].moving() || smooth_[Damping].moving() || smooth_[DampingHz].moving() ||
                      smooth_[LowCut].moving();
  for (util::Smooth& s : smooth_) s.advance(16);
  if (moving) derive();
  const std::size_t samples = predelay_samples();
  if (fade_ == 0 && samples != predelay_now_) {
    predelay_next_ = samples;
    fade_ = fade_frames(rate_);
  }
}

void Plate::tick() noexcept {
  if (util::control_due(countdown_)) control();
}

bool Banks::still() const noexcept {
  for (std::size_t s = 0; s < 8; ++s)
    for (std::size_t b = 0; b < 8; ++b)
      if (x1[s][b] != 0.0 || y1[s][b] != 0.0) return false;
  return true;
}

void Plate::process(float& left, float& right) noexcept { frame(left, right); }

VORN_TARGET_CLONES std::size_t Plate::process(std::span<float> left, std::span<float> right) noexcept {
  VORN_INVARIANT(left.size() == right.size(), "a plate block has as many left frames as right");
  for (std::size_t i = 0; i < left.size(); ++i) {
    frame(left[i], right[i]);
    if (!(std::isfinite(left[i]) && std::isfinite(right[i]))) return i + 1;
  }
  return left.size();
}

[[gnu::always_inline]] inline void Plate::frame(float& left, float& right) noexcept {
  tick();
  const float m = (left + right) * 0.5f;
  const auto cut = static_cast<float>(low_cut_.process(m));
  const auto topped = static_cast<float>(top_.process(cut));
  predelay_line_.write(topped);

  const std::size_t mask = predelay_line_.mask();
  double x = predelay_line_.at_age(std::min(predelay_now_, mask));
  if (fade_ > 0) {
    const double n = static_cast<double>(std::max<std::uint32_t>(fade_frames(rate_), 1));
    const double w = 1.0 - static_cast<double>(fade_) / n;
    const double b = predelay_line_.at_age(std::min(predelay_next_, mask));
    x = x + w * (b - x);
    if (--fade_ == 0) predelay_now_ = predelay_next_;
  }

  // Diffuser banks in series, one frame apart: bank j hears what bank j - 1
  // gave the frame before, so all eight run side by side.
  // The tank's banks run beside them: neither hears the other this frame.
  alignas(32) std::array<double, 8> v{};
  v[0] = x;
  for (std::size_t j = 1; j < 8; ++j) v[j] = links_[j - 1];
  alignas(32) std::array<double, 8> y{};
  for (std::size_t k = 0; k < 8; ++k) y[k] = lines_[k].at_age(lengths_[k] - 1);
  step_both(diffusers_, v, tank_, y);
  links_ = v;
  const double d = links_[7];
  shelves_.step(y);

  // The Hadamard mix: column j adds or takes y[j] from every row in turn.
  const double h = 0.5 * d;
  alignas(32) std::array<double, 8> sum{};
  for (std::size_t j = 0; j < 8; ++j)
    for (std::size_t k = 0; k < 8; ++k) sum[k] += signs[j][k] * y[j];
  for (std::size_t k = 0; k < 8; ++k)
    lines_[k].write(static_cast<float>(0.35355339059327373 * sum[k] + input_sign[k] * h));

  const double s = y[0] + y[1] + y[2] + y[3] + y[4] + y[5] + y[6] + y[7];
  const double a = y[0] - y[1] + y[2] - y[3] + y[4] - y[5] + y[6] - y[7];
  const double mid = (s + a) * 0.5 * gain_;
  const double side = (s - a) * 0.5 * gain_ * smooth_[Width].current;
  left = static_cast<float>(mid + side);
  right = static_cast<float>(mid - side);
}

void Plate::idle() noexcept {
  tick();
  util::settle(low_cut_);
  util::settle(top_);
}

void Plate::reset() noexcept {
  predelay_line_.clear();
  for (auto& l : lines_) l.clear();
  links_ = {};
  diffusers_.clear();
  tank_.clear();
  low_cut_.clear();
  top_.clear();
  shelves_.clear();
  predelay_now_ = predelay_next_;
  fade_ = 0;
}

bool Plate::rests() const noexcept {
  if (fade_ != 0) return false;
  if (predelay_now_ != predelay_samples() || smooth_[Predelay].moving()) return false;
  for (const double l : links_)
    if (l != 0.0) return false;
  if (!diffusers_.still() || !tank_.still() || !shelves_.still()) return false;
  if (!low_cut_.faint() || !top_.faint()) return false;
  if (!predelay_line_.is_clear()) return false;
  for (const auto& l : lines_)
    if (!l.is_clear()) return false;
  return true;
}

std::uint64_t Plate::tail_frames() const noexcept { return vorn_base::to_u64(rate_ * 15.15); }

}  // namespace vorn_dsp::chain::plate
