/*
 * Filters a voice's input through four nonlinear lowpass stages with feedback, under a cutoff and
 * a gain that envelopes steer. process drives it all: once every eight frames it calls control,
 * which sets the filter coefficient and a gain increment, then it runs half_step twice on the same
 * input. The stage and slope memory carries over from one half-step to the next, so frames must
 * come in order.
 */
#include "dsp/voices/src/synth/synth.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dsp/voices/src/synth/synth_glide.h"

namespace vorn_dsp::synth {
namespace {

// The saturation's slope: a rational tanh approximation, exact at ±3.
inline double slope_of(double w) noexcept {
  const double w2 = w * w;
  return w2 < 9.0 ? (27.0 + w2) / (27.0 + 9.0 * w2) : 1.0 / std::fabs(w);
}

inline double saturate(double w) noexcept {
  const double w2 = w * w;
  if (w2 < 9.0) return w * (27.0 + w2) / (27.0 + 9.0 * w2);
  return w > 0.0 ? 1.0 : (w < 0.0 ? -1.0 : 0.0);
}

}  // namespace

// After one decay time exp(-4.6) leaves about 1% of the fall: with sustain 0.5, x = attack + decay
// gives 0.505.
double envelope(double x, double attack, double decay, double sustain) noexcept {
  if (x < attack) return x / attack;
  return sustain + (1.0 - sustain) * std::exp(-4.6 * (x - attack) / std::max(decay, 1e-4));
}

State State::create(const Settings& s) noexcept {
  State st;
  st.cutoff = s.cutoff;
  st.octaves = s.octaves;
  st.resonance = s.resonance;
  st.drive = s.drive;
  st.output = s.output;
  st.filter_attack = s.filter_attack;
  st.filter_decay = s.filter_decay;
  st.filter_sustain = s.filter_sustain;
  st.filter_release = s.filter_release;
  st.amp_attack = s.amp_attack;
  st.amp_decay = s.amp_decay;
  st.amp_sustain = s.amp_sustain;
  st.amp_release = s.amp_release;
  st.glide_seconds = s.glide;
  return st;
}

void State::set_live(const LiveUpdate& update) noexcept {
  for (std::size_t i = 0; i < 5; ++i) {
    if ((update.mask >> i) & 1) live[i] = update.values[i];
  }
  // Bits accumulate, so a control set once keeps gliding even when a later update leaves it out.
  live_mask = static_cast<std::uint8_t>(live_mask | (update.mask & 0x1f));
}

void State::glide(double dt) noexcept {
  synth_glide::glide(live, live_mask, {cutoff, octaves, resonance, drive, output}, dt);
}

void State::control(double age, std::optional<double> since_release, double rate) noexcept {
  const double dt = 8.0 / rate;
  if (live_mask != 0) glide(dt);
  const double x = age + dt;
  std::optional<double> r;
  if (since_release && *since_release >= 0.0) r = *since_release + dt;
  // Latches the levels reached at note-off, once. dt cancels in x - r, so a note released at age
  // 0.3 s falls from its envelope value at 0.3 s, even in mid-attack.
  if (release_state == 0 && r) {
    const double at = x - *r;
    filter_at_release = envelope(at, filter_attack, filter_decay, filter_sustain);
    amp_at_release = envelope(at, amp_attack, amp_decay, amp_sustain);
    release_state = 1;
  }
  double fe, ae;
  if (r && release_state == 1) {
    fe = filter_at_release * std::exp(-4.6 * *r / std::max(static_cast<double>(filter_release), 1e-4));
    ae = amp_at_release * std::exp(-4.6 * *r / std::max(static_cast<double>(amp_release), 1e-4));
  } else {
    fe = envelope(x, filter_attack, filter_decay, filter_sustain);
    ae = envelope(x, amp_attack, amp_decay, amp_sustain);
  }
  // The clamp's bounds cross below 50/9 Hz; voices never run that low.
  const double upper = std::max(0.9 * rate, 5.0);
  const double fc = std::clamp(static_cast<double>(cutoff) * std::exp2(static_cast<double>(octaves) * fe), 5.0, upper);
  // The upper clamp of 0.9 · rate keeps the argument at 0.45π or less, short of the tangent's pole
  // at π/2.
  g = std::tan(std::numbers::pi * fc / (2.0 * rate));
  gain_step = (ae - gain) / 8.0;
}

double State::half_step(double x) noexcept {
  const double k = resonance, d = drive;
  double big_g[4], small_s[4];
  for (std::size_t i = 0; i < 4; ++i) {
    const double a = g * slope[i];
    big_g[i] = a / (1.0 + a);
    small_s[i] = stage[i] / (1.0 + a);
  }
  // sigma is what the four stages would put out for zero input and gamma is their combined gain,
  // so u = x - k · (gamma · u + sigma) is solved directly and the feedback needs no one-step
  // delay.
  const double sigma = ((small_s[0] * big_g[1] + small_s[1]) * big_g[2] + small_s[2]) * big_g[3] + small_s[3];
  const double gamma = big_g[0] * big_g[1] * big_g[2] * big_g[3];
  const double u = (x - k * sigma) / (1.0 + k * gamma);
  double in = saturate(d * u) / d;
  for (std::size_t i = 0; i < 4; ++i) {
    const double v = (in - stage[i]) * big_g[i];
    const double y = stage[i] + v;
    stage[i] = y + v;
    // Taken before in becomes y, since it needs this stage's own input and output; the next
    // half-step uses it to linearize the stage.
    slope[i] = slope_of(d * (in - y));
    in = y;
  }
  return in;
}

float State::process(double input, double age, std::optional<double> since_release, double rate) noexcept {
  if (countdown == 0) {
    control(age, since_release, rate);
    countdown = 7;
  } else {
    --countdown;
  }
  gain += gain_step;
  const double first = half_step(input);
  const double second = half_step(input);
  return static_cast<float>(0.5 * (first + second) * static_cast<double>(output) * gain);
}

}  // namespace vorn_dsp::synth
