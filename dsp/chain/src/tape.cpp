/*
 * Passes stereo audio through a saturator, a delay line of varying length and two filters, adding
 * hiss while signal is present or recent. For each frame, process first calls modulate, which
 * advances the settings and yields the delay, then updates the dropout gain and hiss envelope
 * before touching the audio. idle keeps the same clocks running without audio, and rests tells
 * when nothing is left to sound.
 */
#include "dsp/chain/src/tape.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "base/src/invariant.h"
#include "base/src/saturate.h"
#include "dsp/chain/src/coefficients.h"

namespace vorn_dsp::chain::tape {

namespace {

constexpr double two_pi = 2.0 * std::numbers::pi;
constexpr double reach = 0.07665457838472033;  // seconds of the largest sweep, both ways
constexpr double root_half = 0.7071067811865476;

float narrow(double x) noexcept { return static_cast<float>(x); }

std::size_t line_frames(double rate) noexcept { return vorn_base::to_usize(std::floor(reach * rate)); }

}  // namespace

float Tape::Hiss::step(double pole) noexcept {
  const double b1 = random.bipolar();
  const double b2 = random.bipolar();
  const double b3 = random.bipolar();
  const double b4 = random.bipolar();
  const double n = (b1 + b2 + b3 + b4) * 0.8660254037844386;
  hp_state = (hp_state - n) * pole + n;
  const float hp = narrow(n - hp_state);
  return narrow(lp.process(hp));
}

// Reuses the last pow result while the setting stands still. bits starts as a NaN pattern, which
// no ordinary dB value matches, so the first call computes.
double Tape::Cache::get(double db) noexcept {
  const auto b = std::bit_cast<std::uint64_t>(db);
  if (b != bits) {
    bits = b;
    amplitude = std::pow(10.0, db / 20.0);
  }
  return amplitude;
}

Tape::Tape(std::span<const double> values, std::uint64_t seed, const vorn_base::ProcessSpec& spec)
    : line_{util::DelayLine(line_frames(spec.rate)), util::DelayLine(line_frames(spec.rate))},
      rate_(spec.rate),
      drift_walk_(walk::Walk::make(util::Pcg32::stream(seed, 1), 0.7, spec.rate / 0.7, spec.rate)),
      flutter_walk_(walk::Walk::make(util::Pcg32::stream(seed, 2), 9.0, spec.rate / 9.0, spec.rate)),
      hiss_pole_(coefficients::one_pole(400.0, spec.rate)),
      hold_frames_(vorn_base::to_u64(std::floor(1.5 * spec.rate))),
      rise_(1.0 - std::exp(-1.0 / (0.03 * spec.rate))),
      fall_(1.0 - std::exp(-4.6 / spec.rate)),
      dropout_random_(util::Pcg32::stream(seed, 5)),
      dropout_coefficient_(1.0 - std::exp(-1.0 / (0.004 * spec.rate))) {
  VORN_INVARIANT(values.size() >= count, "a tape block is built from eleven values");
  for (std::size_t i = 0; i < count; ++i) smooth_[i] = util::smooth(rows, values, i, spec.rate);

  const biquad::Coefficients lp = util::rbj(biquad::FilterType::Lowpass, spec.rate, 9000.0, root_half, 0.0);
  hiss_[0].random = util::Pcg32::stream(seed, 3);
  hiss_[1].random = util::Pcg32::stream(seed, 4);
  for (Hiss& h : hiss_) h.lp.coefficients = lp;

  // Unit RMS for the filtered noise, measured once on a scratch chain.
  {
    // A separate random stream leaves those of the two channels untouched. The first 2048 outputs
    // only settle the filters; at 48000 Hz the next 24000 are averaged.
    Hiss scratch;
    scratch.random = util::Pcg32::stream(seed, 42405);
    scratch.lp.coefficients = lp;
    const std::uint64_t n = vorn_base::to_u64(std::floor(spec.rate / 2.0));
    double sum = 0.0;
    for (std::uint64_t i = 0; i < n + 2048; ++i) {
      const double y = scratch.step(hiss_pole_);
      if (i >= 2048) sum += y * y;
    }
    hiss_norm_ = 1.0 / std::sqrt(sum / static_cast<double>(n));
  }

  // Both corners stay below half the rate, where tan would blow up. Under about 7073 Hz the limits
  // meet, w1 equals w2 and the sections pass the signal unchanged.
  const double f1 = std::min(0.45 * spec.rate, 3183.0);
  const double f2 = std::min(0.45 * spec.rate, 21000.0);
  const double k = 2.0 * spec.rate;
  const double w1 = k * std::tan(std::numbers::pi * f1 / spec.rate);
  const double w2 = k * std::tan(std::numbers::pi * f2 / spec.rate);
  // Gain is 1 at 0 Hz and rises to w2 / w1 at half the rate. The second section swaps w1 and w2,
  // which makes it the exact inverse, so material too quiet to saturate comes back flat.
  Section pre{(w2 / w1) * (k + w1) / (k + w2), (w2 / w1) * (w1 - k) / (k + w2), (w2 - k) / (w2 + k), 0.0};
  Section de{(w1 / w2) * (k + w2) / (k + w1), (w1 / w2) * (w2 - k) / (k + w1), (w1 - k) / (w1 + k), 0.0};
  emphasis_[0] = emphasis_[1] = pre;
  emphasis_[2] = emphasis_[3] = de;

  retune();
  for (std::size_t i = 0; i < 4; ++i) depth_[i] = depth_target_[i];
}

void Tape::set(std::size_t param, double value) noexcept {
  if (param < count) smooth_[param].target = value;
}

// Age acts through other settings: with drift 0.2 and age 0.6, g is 0.5 and the loss corner falls
// to 85 % of its value. A larger g shifts the sweep from the sines to the random walks.
void Tape::retune() noexcept {
  const double a = smooth_[age].current;
  const biquad::Coefficients bump =
      util::rbj(biquad::FilterType::Peaking, rate_, smooth_[bump_hz].current, 1.0, smooth_[bump_db].current);
  const biquad::Coefficients loss =
      util::rbj(biquad::FilterType::Lowpass, rate_, smooth_[hf_loss].current * (1.0 - 0.25 * a), root_half, 0.0);
  for (std::size_t ch = 0; ch < 2; ++ch) {
    bump_[ch].coefficients = bump;
    loss_[ch].coefficients = loss;
  }
  const double g = std::min(smooth_[drift].current + 0.5 * a, 1.0);
  const double w = smooth_[wow].current / 100.0;
  const double f = smooth_[flutter].current / 100.0;
  // A sine of depth A changes the speed by up to A * two_pi * its rate, so this division turns a
  // speed deviation into a delay. At 48000 Hz, 0.1 % at 1 Hz with g = 0 gives 7.6 samples. The
  // rate must not be zero.
  depth_target_[0] = (1.0 - g) * w / (two_pi * smooth_[wow_rate].current) * rate_;
  depth_target_[1] = 0.30315227255599114 * g * w * rate_;
  depth_target_[2] = (1.0 - 0.3 * g) * f / (two_pi * smooth_[flutter_rate].current) * rate_;
  depth_target_[3] = 0.3 * g * f * 0.0235785100876882 * rate_;
}

void Tape::control() noexcept {
  bool moving = false;
  for (const auto& p : smooth_) moving = moving || p.moving();
  if (!moving) return;
  for (auto& p : smooth_) p.advance(16);
  retune();
}

double Tape::dropout_gain() noexcept {
  if (dropout_countdown_ > 0) {
    --dropout_countdown_;
  } else {
    const double a = smooth_[age].current;
    const double u1 = dropout_random_.uniform();
    // At age 1 a dropout starts about 0.4 times per second outside running ones, and at 48000 Hz
    // it lasts 1440 to 5760 frames.
    if (0.4 * a * a / rate_ > u1) {
      const double u2 = dropout_random_.uniform();
      const double u3 = dropout_random_.uniform();
      dropout_target_ = std::max(1.0 - a * (0.2 + 0.4 * u2), 0.25);
      dropout_countdown_ = vorn_base::to_u32(rate_ * (0.03 + 0.09 * u3));
    } else {
      dropout_target_ = 1.0;
    }
  }
  dropout_gain_ += (dropout_target_ - dropout_gain_) * dropout_coefficient_;
  return dropout_gain_;
}

double Tape::modulate() noexcept {
  if (util::control_due(countdown_)) control();

  bool gliding = false;
  for (std::size_t i = 0; i < 4; ++i) gliding = gliding || depth_[i] != depth_target_[i];
  if (gliding) {
    // The four depths share a budget of 0.0005 samples per frame in proportion to their distance,
    // so they arrive together and a changed setting bends the pitch only slightly. A total change
    // of 7.6 samples takes about 0.32 s at 48000 Hz.
    double s = 0.0;
    for (std::size_t i = 0; i < 4; ++i) s += std::fabs(depth_target_[i] - depth_[i]);
    if (s <= 0.0005) {
      for (std::size_t i = 0; i < 4; ++i) depth_[i] = depth_target_[i];
    } else {
      for (std::size_t i = 0; i < 4; ++i) depth_[i] += (depth_target_[i] - depth_[i]) * 0.0005 / s;
    }
  }

  const double w = std::sin(two_pi * wow_phase_);
  walk::advance_phase(wow_phase_, smooth_[wow_rate].current / rate_);
  const double d = drift_walk_.step();
  const double fr = smooth_[flutter_rate].current;
  // The second sine runs 1.73 times faster, so dividing its weight by 1.73 keeps its share of the
  // speed change at 0.2.
  const double fl = 0.8 * std::sin(two_pi * flutter_phase_[0]) + (0.2 / 1.73) * std::sin(two_pi * flutter_phase_[1]);
  walk::advance_phase(flutter_phase_[0], fr / rate_);
  walk::advance_phase(flutter_phase_[1], 1.73 * fr / rate_);
  const double r = flutter_walk_.step();
  // Adding 1 turns a swing of -1 to 1 into 0 to 2, so the sines only lengthen the delay beyond the
  // 2 frames that latency() reports.
  return (w + 1.0) * depth_[0] + 2.0 + (d + 1.0) * depth_[1] + (fl + 1.0) * depth_[2] + (r + 1.0) * depth_[3];
}

void Tape::follow(bool heard) noexcept {
  if (heard) {
    quiet_frames_ = 0;
    envelope_ += (1.0 - envelope_) * rise_;
    return;
  }
  // Stops at the largest value instead of wrapping to 0. The count also starts there, so no hiss
  // fades in before the first heard frame.
  if (quiet_frames_ != ~std::uint64_t{0}) ++quiet_frames_;
  if (quiet_frames_ > hold_frames_) {
    envelope_ += (0.0 - envelope_) * fall_;
    // An exact zero lets process skip the hiss and rests() become true.
    if (envelope_ < 0.001) envelope_ = 0.0;
  } else {
    envelope_ += (1.0 - envelope_) * rise_;
  }
}

float Tape::record(std::size_t ch, float x) noexcept {
  const double c = saturation_level_.get(smooth_[saturation_db].current);
  // Nearly linear for small signals and bounded by c before de-emphasis: at 0 dB c is 1, and 0.5
  // becomes 0.462.
  return narrow(emphasis_[2 + ch].run(c * std::tanh(emphasis_[ch].run(x) / c)));
}

void Tape::process(float& left, float& right) noexcept {
  const double delay = modulate();
  const double g = dropout_gain();
  follow(std::max(std::fabs(left), std::fabs(right)) > 6.3e-5f);
  const double a = envelope_ * hiss_level_.get(smooth_[hiss_db].current) * hiss_norm_;
  float in[2] = {left, right};
  if (smooth_[saturation_db].current < 30.0) {
    in[0] = record(0, in[0]);
    in[1] = record(1, in[1]);
  }
  float out[2];
  for (std::size_t ch = 0; ch < 2; ++ch) {
    line_[ch].write(in[ch]);
    const float read = line_[ch].read(delay);
    // Hiss joins after the line and the dropout gain, so neither affects it, but bump and loss
    // still shape it.
    const double h = a > 0.0 ? static_cast<double>(hiss_[ch].step(hiss_pole_)) * a : 0.0;
    float v = narrow(static_cast<double>(read) * g + h);
    v = narrow(bump_[ch].process(v));
    out[ch] = narrow(loss_[ch].process(v));
  }
  left = out[0];
  right = out[1];
}

void Tape::idle() noexcept {
  modulate();
  dropout_gain();
  follow(false);
  // Runs leftover emphasis state out with zero input and drops the result; rests() waits for that
  // state to fade.
  if (smooth_[saturation_db].current < 30.0)
    for (std::size_t ch = 0; ch < 2; ++ch)
      if (emphasis_[ch].s != 0.0 || emphasis_[2 + ch].s != 0.0) record(ch, 0.0f);
  for (std::size_t ch = 0; ch < 2; ++ch) {
    util::settle(bump_[ch]);
    util::settle(loss_[ch]);
  }
}

// Clears audio memory only; phases, walks, random streams and the hiss envelope carry on.
void Tape::reset() noexcept {
  for (auto& l : line_) l.clear();
  for (auto& e : emphasis_) e.s = 0.0;
  for (std::size_t ch = 0; ch < 2; ++ch) {
    bump_[ch].clear();
    loss_[ch].clear();
  }
}

bool Tape::rests() const noexcept {
  if (envelope_ != 0.0 || !(quiet_frames_ > hold_frames_)) return false;
  for (const auto& e : emphasis_)
    if (!(std::fabs(e.s) < 1e-60)) return false;
  for (std::size_t ch = 0; ch < 2; ++ch)
    if (!bump_[ch].faint() || !loss_[ch].faint()) return false;
  return line_[0].is_clear() && line_[1].is_clear();
}

std::uint64_t Tape::tail_frames() const noexcept {
  // The envelope needs about 1.5 release times to fall to 0.001 (ln 1000 / 4.6), so 1.6 leaves a
  // margin. At 48000 Hz the initial settings give 76800 + 72000 + 3682 = 152482 frames.
  const std::uint64_t release = vorn_base::to_u64(std::floor(1.6 * rate_ * hiss_release_));
  const std::uint64_t sweep = vorn_base::to_u64(std::ceil(reach * rate_ + 2.0));
  return vorn_base::sat_add(vorn_base::sat_add(release, hold_frames_), sweep);
}

void Tape::release_sources() noexcept {
  hold_frames_ = 0;
  // Must match the release time in fall_, because tail_frames scales by it. A heard frame still
  // raises the envelope afterwards.
  hiss_release_ = 0.1;
  fall_ = 1.0 - std::exp(-1.0 / (rate_ * 0.1 / 4.6));
}

}  // namespace vorn_dsp::chain::tape
