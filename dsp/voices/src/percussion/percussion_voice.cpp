#include "dsp/voices/src/percussion/percussion_voice.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "base/src/saturate.h"
#include "base/src/seed.h"
#include "base/src/lanes.h"
#include "base/src/target_clones.h"
#include "dsp/blocks/src/slip.h"
#include "dsp/voices/src/rate.h"

namespace vorn_dsp::percussion_voice {

namespace {

constexpr double pi = std::numbers::pi;
constexpr double ln_1000 = 6.907755;

// The sweep's rotations come from the exact formula every `sweep_period`
// frames and at any step larger than the limits below; between, the factor
// and the angles advance by the step, whose exponential, sine and cosine the
// short series give to within rounding for steps that small. Short series
// keep the chain from one frame to the next short.
constexpr double factor_step = 1.0 / 256.0;
constexpr double angle_step = 1.0 / 64.0;
constexpr double semitone_log = std::numbers::ln2 / 12.0;

// e^x to x⁵.
double exp_small(double x) noexcept {
  constexpr double r3 = 1.0 / 3.0, r5 = 1.0 / 5.0;
  return 1.0 + x * (1.0 + x * 0.5 * (1.0 + x * r3 * (1.0 + x * 0.25 * (1.0 + x * r5))));
}

constexpr std::size_t plan_frames = PercussionVoice::sweep_period * PercussionVoice::sweep_plans;
using Plan = std::array<double, plan_frames>;
using PlanFlags = std::array<bool, plan_frames>;

// Each frame's step of the sweep's factor as its series, and whether the
// step is too large for it (the first frame of every period is an anchor).
VORN_TARGET_CLONES void sweep_steps(const std::array<float, plan_frames>& semitones, std::size_t frames, Plan& step,
                                    PlanFlags& exact) noexcept {
  std::array<float, plan_frames> before;
  for (std::size_t k = 0; k < frames; ++k) before[k] = k % PercussionVoice::sweep_period == 0 ? 0.0f : semitones[k - 1];
  for (std::size_t k = 0; k < frames; ++k) {
    const double e = (static_cast<double>(semitones[k]) - static_cast<double>(before[k])) * semitone_log;
    exact[k] = k % PercussionVoice::sweep_period == 0 || !(std::fabs(e) <= factor_step);
    step[k] = exp_small(e);
  }
}

// A mode's angle at each frame from the frame's rate, and the series of the
// step from the angle before (from 0 at a period's first frame), where it is
// used.
VORN_TARGET_CLONES void angle_steps(const Plan& f, std::size_t frames, double ratio, const PlanFlags& exact, Plan& a,
                                    Plan& sd, Plan& cd, PlanFlags& series) noexcept {
  Plan before;
  for (std::size_t k = 0; k < frames; ++k) a[k] = std::min(f[k] * ratio, 0.9 * pi);
  for (std::size_t k = 0; k < frames; ++k) before[k] = k % PercussionVoice::sweep_period == 0 ? 0.0 : a[k - 1];
  for (std::size_t k = 0; k < frames; ++k) {
    const double d = a[k] - before[k];
    series[k] = !exact[k] && std::fabs(d) <= angle_step;
    // sin d to d⁵ and cos d to d⁶
    constexpr double s6 = 1.0 / 6.0, s20 = 1.0 / 20.0, c12 = 1.0 / 12.0, c30 = 1.0 / 30.0;
    const double d2 = d * d;
    sd[k] = d * (1.0 - d2 * s6 * (1.0 - d2 * s20));
    cd[k] = 1.0 - d2 * 0.5 * (1.0 - d2 * c12 * (1.0 - d2 * c30));
  }
}

bool finite32(double v) noexcept { return std::isfinite(v) && std::isfinite(static_cast<float>(v)); }

// The hit's uniform draws: the k-th output of splitmix64 from the state
// 0x5851F42D4C957F2D XOR seed, as 24-bit fractions.
struct Draws {
  std::uint64_t state;
  double at(int k) const noexcept {
    const std::uint64_t z = vorn_base::splitmix64(state + static_cast<std::uint64_t>(k - 1) * vorn_base::golden_gamma);
    return static_cast<double>(z >> 40) / 16777216.0;
  }
};

// sin and cos of ω in 0..π by polynomials about π/2, brought to unit length
// with one Newton step.
void rotation(double omega, float& s, float& c) noexcept {
  const double x = omega - pi / 2.0;
  const double x2 = x * x;
  const double sin_x = x * (1.0 - x2 / 6.0 * (1.0 - x2 / 20.0 * (1.0 - x2 / 42.0 * (1.0 - x2 / 72.0 * (1.0 - x2 / 110.0)))));
  const double cos_x =
      1.0 - x2 / 2.0 * (1.0 - x2 / 12.0 * (1.0 - x2 / 30.0 * (1.0 - x2 / 56.0 * (1.0 - x2 / 90.0 * (1.0 - x2 / 132.0)))));
  s = static_cast<float>(cos_x);
  c = static_cast<float>(-sin_x);
  const float f = 1.5f - 0.5f * (s * s + c * c);
  s *= f;
  c *= f;
}

using vorn_base::Eight;
using vorn_base::EightInts;

// Lanes of the layers' filters.
enum Lane : std::size_t {
  metal_high_1,
  metal_high_2,
  metal_band,
  metal_low_high,
  metal_low_band,
  noise_high,
  noise_band,
  noise_low,
};

// The noise and metal layers' eight filters as the lanes of one. A lane takes
// the output of the lane before it from two steps before, so a chain's frame
// moves a lane every two steps, the lanes of one step are independent and a
// step waits on the one before only through each filter's own state; the
// first lane of each chain takes the step's input. Lanes that do not run keep
// their state and pass their input on.
struct FilterLanes {
  std::array<float, 8> k, a1, a2, a3, s1, s2;
  std::array<std::int32_t, 8> high, band, low, live;  // all ones where the lane is that filter, or runs
};

// Runs the layers for n frames: the metal oscillators (when `metal`) and the
// filters, fed the oscillators' sum and `noise` (when not null). Writes the
// metal high and low bands and the filtered noise. The oscillators are a lane
// each; every arm of their correction is worked out and one picked, so the
// lanes run without branches.
VORN_TARGET_CLONES void run_layers(FilterLanes& f, std::array<float, 8>& phase, const std::array<float, 8>& increment,
                                   std::uint64_t count, bool metal, const float* noise, std::size_t n, float* high,
                                   float* low, float* noisy) noexcept {
  Eight t, dt, k, a1, a2, a3, s1, s2;
  EightInts is_high, is_band, is_low, live;
  std::memcpy(&t, phase.data(), sizeof(Eight));
  std::memcpy(&dt, increment.data(), sizeof(Eight));
  std::memcpy(&k, f.k.data(), sizeof(Eight));
  std::memcpy(&a1, f.a1.data(), sizeof(Eight));
  std::memcpy(&a2, f.a2.data(), sizeof(Eight));
  std::memcpy(&a3, f.a3.data(), sizeof(Eight));
  std::memcpy(&s1, f.s1.data(), sizeof(Eight));
  std::memcpy(&s2, f.s2.data(), sizeof(Eight));
  std::memcpy(&is_high, f.high.data(), sizeof(EightInts));
  std::memcpy(&is_band, f.band.data(), sizeof(EightInts));
  std::memcpy(&is_low, f.low.data(), sizeof(EightInts));
  std::memcpy(&live, f.live.data(), sizeof(EightInts));
  const Eight zero = {}, one = zero + 1.0f, half_cycle = zero + 0.5f;
  const Eight divisor = dt > zero ? dt : one;  // an unused arm then divides by 1
  const Eight edge = one - dt;
  const EightInts stage = {0, 2, 4, 0, 2, 0, 2, 4};  // the steps a lane runs behind its chain's input
  const EightInts first = {-1, 0, 0, -1, 0, -1, 0, 0};
  const EightInts frames = EightInts{} + static_cast<std::int32_t>(n);
  Eight y = {}, y_before = {};  // the outputs of the last two steps
  // One step. Steps 4 to n - 1 are `inside`: there every live lane's stage
  // runs and every output is written, so neither needs the step's masks;
  // with `all_live` every lane runs.
  const auto at_step = [&]<bool inside, bool all_live>(std::size_t step) __attribute__((always_inline)) {
    float squares = 0.0f;
    if (metal && (inside || step < n)) {
      const Eight shifted = t + half_cycle;
      const Eight half = shifted >= one ? shifted - one : shifted;
      // Most steps find no lane's edge within a step, where every correction
      // is +0: the divisions are left to the steps that take them.
      Eight at_t = zero, at_half = zero;
      const EightInts near = (t < dt) | (t > edge) | (half < dt) | (half > edge);
      std::uint64_t any[4];
      std::memcpy(any, &near, sizeof any);
      if ((any[0] | any[1] | any[2] | any[3]) != 0) {
        const Eight a = t / divisor, b = (t - one) / divisor;
        const Eight c = half / divisor, d = (half - one) / divisor;
        at_t = t < dt ? a + a - a * a - one : (t > edge ? b * b + b + b + one : zero);
        at_half = half < dt ? c + c - c * c - one : (half > edge ? d * d + d + d + one : zero);
      }
      const Eight v = (t < half_cycle ? one : -one) + at_t - at_half;
      const Eight next = t + dt;
      t = next >= one ? next - one : next;
      for (std::size_t i = 0; i < count; ++i) squares += v[i];
    }
    const float z = noise != nullptr && (inside || step < n) ? noise[step] : 0.0f;
    const Eight fresh = {squares, 0.0f, 0.0f, squares, 0.0f, z, 0.0f, 0.0f};
    const Eight x = first ? fresh : __builtin_shufflevector(y_before, y_before, 0, 0, 1, 2, 3, 4, 5, 6);
    y_before = y;
    const Eight v3 = x - s2;
    const Eight v1 = a1 * s1 + a2 * v3;
    const Eight v2 = s2 + a2 * s1 + a3 * v3;
    const Eight n1 = 2.0f * v1 - s1;
    const Eight n2 = 2.0f * v2 - s2;
    if constexpr (inside && all_live) {
      s1 = n1;
      s2 = n2;
    } else if constexpr (inside) {
      s1 = live ? n1 : s1;
      s2 = live ? n2 : s2;
    } else {
      const EightInts at = EightInts{} + static_cast<std::int32_t>(step);
      const EightInts runs = live & (at >= stage) & (at - stage < frames);
      s1 = runs ? n1 : s1;
      s2 = runs ? n2 : s2;
    }
    y = is_high ? x - k * v1 - v2 : (is_band ? k * v1 : (is_low ? v2 : x));
    if (inside || step >= 4) {
      high[step - 4] = y[std::size_t{metal_band}];
      noisy[step - 4] = y[std::size_t{noise_low}];
    }
    if (inside || (step >= 2 && step - 2 < n)) low[step - 2] = y[std::size_t{metal_low_band}];
  };
  // Each lane's stage runs from its step to n steps past it, the last at 4.
  const std::size_t inside_from = 4, inside_to = std::max(n, inside_from);
  std::uint64_t every[4];
  std::memcpy(every, &live, sizeof every);
  const bool all_live = (every[0] & every[1] & every[2] & every[3]) == ~std::uint64_t{0};
  std::size_t step = 0;
  for (; step < inside_from; ++step) at_step.template operator()<false, false>(step);
  if (all_live) {
    for (; step < inside_to; ++step) at_step.template operator()<true, true>(step);
  } else {
    for (; step < inside_to; ++step) at_step.template operator()<true, false>(step);
  }
  for (; step < n + 4; ++step) at_step.template operator()<false, false>(step);
  std::memcpy(phase.data(), &t, sizeof(Eight));
  std::memcpy(f.s1.data(), &s1, sizeof(Eight));
  std::memcpy(f.s2.data(), &s2, sizeof(Eight));
}

// The soft clip of drive, eight frames at a time.
VORN_TARGET_CLONES void drive_run(float* x, std::size_t n, float gain, float bias, float clipped,
                                  float normalisation) noexcept {
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    Eight v;
    std::memcpy(&v, x + k, sizeof v);
    v = gain * (v + bias);
    v = v < -3.0f ? Eight{} - 3.0f : v;  // as std::clamp, a NaN passing through
    v = 3.0f < v ? Eight{} + 3.0f : v;
    v = (v * (v * v + 27.0f) / (9.0f * v * v + 27.0f) - clipped) * normalisation;
    std::memcpy(x + k, &v, sizeof v);
  }
  for (; k < n; ++k) x[k] = (soft_clip(gain * (x[k] + bias)) - clipped) * normalisation;
}

// One output frame per pair of input frames: the centre from the even frames
// and the symmetric odd taps from the odd ones, laid out as the voice keeps
// them; a tap at a time over the chunk.
VORN_TARGET_CLONES void half_band(const float* even, const float* odd, const std::array<float, 16>& taps,
                                  float centre, float* y) noexcept {
  for (std::size_t i = 0; i < chunk_frames; ++i) y[i] = centre * even[i + 1];
  for (std::size_t j = 0; j < 16; ++j) {
    const float tap = taps[j];
    for (std::size_t i = 0; i < chunk_frames; ++i) y[i] += tap * (odd[i + 16 - j] + odd[i + 17 + j]);
  }
}

// Frames of a synthesized hit that is not choking, within one chunk and
// short of a settle, as `render` gives them one at a time, with the output
// stage's states held in registers; the caller settles after.
template <bool highpass>
void synthesized_run(PercussionVoice& p, std::span<vorn_base::Frame> out) noexcept {
  Svf filter = p.output_highpass[0].filter;
  float in = p.dc_input[0], held = p.dc_output[0];
  float left_tail = p.tail_left, right_tail = p.tail_right;
  const float gain = p.level, pole = p.dc_pole, decay = p.tail_coefficient, left_pan = p.pan_cos, right_pan = p.pan_sin;
  const float* from = p.chunk.data() + p.chunk_next;
  vorn_base::Frame o = {p.last_left, p.last_right};
  for (std::size_t j = 0; j < out.size(); ++j) {
    float v = from[j];
    if constexpr (highpass) v = filter.highpass(v);
    const float y = v - in + pole * held;
    in = v;
    held = y;
    const float g = y * gain;
    o = {g * left_pan, g * right_pan};
    o.left += left_tail;
    o.right += right_tail;
    left_tail *= decay;
    right_tail *= decay;
    out[j] = o;
  }
  if constexpr (highpass) p.output_highpass[0].filter = filter;
  p.dc_input[0] = in;
  p.dc_output[0] = held;
  p.tail_left = left_tail;
  p.tail_right = right_tail;
  p.last_left = o.left;
  p.last_right = o.right;
  p.chunk_next += static_cast<std::uint32_t>(out.size());
  p.frames += out.size();
}

}  // namespace

float decay_coefficient(double seconds, double rate) noexcept {
  return static_cast<float>(std::exp(-ln_1000 / (std::max(seconds, 0.00001) * rate)));
}

bool PercussionProfile::valid() const noexcept {
  if (!finite32(attack) || !(attack > 0.0)) return false;
  if (!finite32(level) || !(level >= 0.0)) return false;
  if (!finite32(release) || !(release > 0.0)) return false;
  if (!finite32(velocity) || !(velocity >= 0.0 && velocity <= 1.0)) return false;
  if (pad && !pad->valid()) return false;
  if (sample && (!pad || !sample->valid())) return false;
  return true;
}

Result<PercussionVoice> PercussionVoice::create(const vorn_base::ProcessSpec& spec) {
  const double r = spec.rate;
  if (!usable_rate(r)) return std::unexpected(Error::InvalidSampleRate);
  PercussionVoice v;
  std::array<double, 16> odd{};
  double sum = 0.0;
  for (int j = 0; j < 16; ++j) {
    const double k = 2.0 * j + 1.0;
    const double q = k / 31.0;
    odd[static_cast<std::size_t>(j)] = std::sin(pi * k / 2.0) / (pi * k) *
                                       percussion_sample::bessel_i0(8.0 * std::sqrt(1.0 - q * q)) / 427.56411572180474;
    sum += odd[static_cast<std::size_t>(j)];
  }
  const double dc = 0.5 + 2.0 * sum;
  for (std::size_t j = 0; j < 16; ++j) v.odd_taps[j] = static_cast<float>(odd[j] / dc);
  v.centre_tap = static_cast<float>(0.5 / dc);
  v.rate = static_cast<float>(r);
  v.synthesis_rate = static_cast<float>(2.0 * r);
  v.dc_pole = static_cast<float>(1.0 - 10.0 * pi / r);
  v.choke_step = static_cast<float>(250.0 / r);
  v.tail_coefficient = static_cast<float>(std::exp(-1.0 / (0.0012 * r)));
  v.sample = percussion_sample::SampleBody::create();
  return v;
}

void PercussionVoice::clear() noexcept {
  started = false;
  finished = false;
  tail_left = tail_right = last_left = last_right = 0.0f;
}

bool PercussionVoice::start(const PadParams& pad, std::uint32_t seed, float velocity) noexcept {
  clear();
  if (!pad.valid() || !std::isfinite(velocity)) return false;
  const double r = static_cast<double>(rate);
  const double M = 2.0 * r;
  const double F = 0.45 * M;
  const double v = std::clamp(static_cast<double>(velocity), 0.0, 1.0);
  const double K = 1.0 - v;

  const Draws u{0x5851F42D4C957F2Dull ^ static_cast<std::uint64_t>(seed)};
  const double Vp = std::exp2((2.0 * u.at(1) - 1.0) * pad.variation_cents / 1200.0);
  const double Gv = std::pow(10.0, (2.0 * u.at(2) - 1.0) * pad.variation_db / 20.0);
  const double O = (1.0 - pad.response_decay * K) * (1.0 + (2.0 * u.at(3) - 1.0) * pad.variation_decay);
  const double T = std::exp2(-pad.response_tone * K);
  const double Nv = std::pow(10.0, pad.response_noise_db * K / 20.0);
  const double R = Gv * std::pow(std::max(v, 0.0001), static_cast<double>(pad.response_curve));

  clock = 0;
  max_frames = vorn_base::to_u32(12.0 * M);
  started = true;
  frames = 0;
  choking = false;
  flush = 0;
  dc_input = {};
  dc_output = {};

  // Body.
  has_body = pad.body_level > 0.0f || pad.partials[0].level > 0.0f || pad.partials[1].level > 0.0f;
  increment = static_cast<float>(2.0 * pi * pad.body_hz * Vp / M);
  sweep = static_cast<float>(pad.body_sweep * (1.0 - pad.response_sweep * K));
  sweep_coefficient = static_cast<float>(std::exp(-1.0 / (pad.body_sweep_time * M)));
  sweep_finished = sweep == 0.0f;
  sweep_anchor = 0;
  modes[0] = Mode{0.0f, 0.0f, decay_coefficient(pad.body_decay * O, M), static_cast<float>(pad.body_level * R), 1.0f,
                  1.0f, 0.0f};
  for (std::size_t i = 0; i < 2; ++i) {
    const percussion::Partial& p = pad.partials[i];
    modes[i + 1] = Mode{0.0f, 0.0f, decay_coefficient(p.decay * O, M), static_cast<float>(p.level * R), p.ratio,
                        1.0f, 0.0f};
  }
  for (Mode& m : modes) {
    if (!(m.amplitude > 0.0f)) m.decay = 0.0f;  // a silent mode only follows the strike
    const double w = std::min(static_cast<double>(increment) * m.ratio, 2.0 * pi * F / M);
    m.cos = static_cast<float>(std::cos(w));
    m.sin = static_cast<float>(std::sin(w));
  }
  strike_frames = std::max<std::uint32_t>(vorn_base::to_u32(std::round(pad.body_strike * M)), 1);
  const double n_s = static_cast<double>(strike_frames);
  strike_cos = static_cast<float>(std::cos(2.0 * pi / n_s));
  strike_sin = static_cast<float>(std::sin(2.0 * pi / n_s));
  strike_re = static_cast<float>(std::cos(pi / n_s - pi));
  strike_im = static_cast<float>(std::sin(pi / n_s - pi));
  strike_step = strike_frames == 1 ? 0.5f : static_cast<float>(1.0 / n_s);

  // Noise. The generator also serves the click's noise.
  noise_state = seed ^ 2654435769u;
  if (noise_state == 0) noise_state = 1;
  has_noise = pad.noise_level > 0.0f;
  noise_amplitude = static_cast<float>(pad.noise_level * R * Nv);
  wires = has_body ? pad.wires : 0.0f;
  noise_envelope = 0.0f;
  attack_step = static_cast<float>(1.0 / std::max(pad.noise_attack * M, 1.0));
  last_burst_decay = decay_coefficient(pad.noise_decay * O, M);
  burst_decay = decay_coefficient(pad.noise_burst_decay, M);
  burst_count = pad.noise_bursts;
  burst_index = 1;
  attack_phase = true;
  double t = 0.0;
  burst_onsets[0] = 0;
  for (int i = 1; i < 8; ++i) {
    t += pad.noise_spacing * (1.0 + 0.15 * (2.0 * u.at(i + 3) - 1.0));
    burst_onsets[static_cast<std::size_t>(i)] = vorn_base::to_u32(t * M);
  }
  noise_highpass = {pad.noise_highpass > 0.0f ? 1u : 0u,
                    Svf::tuned(std::clamp(pad.noise_highpass * T, 1.0, F), M, percussion_sample::butterworth)};
  noise_bandpass = {pad.noise_bandpass > 0.0f ? 1u : 0u,
                    Svf::tuned(std::clamp(pad.noise_bandpass * T, 1.0, F), M,
                               static_cast<float>(1.0 / std::max(pad.noise_q, 0.05f)))};
  const double lowpass = pad.noise_lowpass * T;
  noise_lowpass = {pad.noise_lowpass > 0.0f && lowpass < F ? 1u : 0u,
                   Svf::tuned(std::clamp(lowpass, 1.0, F), M, percussion_sample::butterworth)};

  // Metal.
  has_metal = pad.metal_level > 0.0f || pad.metal_low_level > 0.0f;
  metal_count = pad.metal_count;
  metal_phase = {};
  metal_increment = {};
  for (std::size_t i = 0; i < 6; ++i) {
    metal_phase[i] = static_cast<float>(u.at(11 + static_cast<int>(i)));
    metal_increment[i] = static_cast<float>(std::min(pad.metal_hz * pad.metal_ratios[i] * Vp, F) / M);
  }
  if (pad.metal_highpass > 0.0f) {
    const double f = std::clamp(pad.metal_highpass * T, 1.0, F);
    metal_highpass = {Svf::tuned(f, M, 1.8477458f), Svf::tuned(f, M, 0.76534516f)};
  } else {
    metal_highpass = {Svf{}, Svf{}};  // passes the signal
  }
  const float metal_damping = static_cast<float>(1.0 / std::max(pad.metal_q, 0.05f));
  metal_bandpass = {pad.metal_bandpass > 0.0f ? 1u : 0u,
                    Svf::tuned(std::clamp(pad.metal_bandpass * T, 1.0, F), M, metal_damping)};
  const double low_centre = std::max(pad.metal_low_bandpass, 20.0f) * T;
  metal_low_bandpass = Svf::tuned(std::clamp(low_centre, 1.0, F), M, metal_damping);
  metal_low_highpass = Svf::tuned(std::max(0.5 * std::min(low_centre, F), 1.0), M, percussion_sample::butterworth);
  const double count = static_cast<double>(metal_count);
  high_amplitude = static_cast<float>(pad.metal_level * R / count);
  low_amplitude = static_cast<float>(pad.metal_low_level * R / count);
  high_envelope = low_envelope = 1.0f;
  high_decay = decay_coefficient(pad.metal_decay * O, M);
  low_decay = decay_coefficient(pad.metal_low_decay * O, M);

  // Click.
  has_click = pad.click_level > 0.0f;
  rotation(std::min(std::min(pad.click_hz * T, F) * 2.0 * pi / M, pi), click_sin, click_cos);
  const double A = pad.click_level * R * std::sqrt(v);
  click_tone = static_cast<float>((1.0 - pad.click_noise) * A);
  click_noise = static_cast<float>(pad.click_noise * A);
  click_decay = decay_coefficient(pad.click_decay, M);
  click_envelope = 1.0f;
  click_re = click_im = 0.0f;

  // Drive.
  driven = pad.drive > 0.0f;
  drive_gain = 1.0f + 9.0f * pad.drive * pad.drive;
  drive_bias = driven ? pad.bias : 0.0f;
  clipped_bias = soft_clip(drive_gain * drive_bias);
  normalisation = driven ? 1.0f / std::max(soft_clip(drive_gain * (drive_bias + 1.0f)) - clipped_bias, 0.1f) : 1.0f;

  // Output.
  const Svf out = Svf::tuned(std::clamp(static_cast<double>(pad.highpass), 1.0, 0.45 * r), r,
                             percussion_sample::butterworth);
  output_highpass = {Stage{pad.highpass > 0.0f ? 1u : 0u, out}, Stage{pad.highpass > 0.0f ? 1u : 0u, out}};
  ring_left = {};
  ring_right = {};
  ring_write = 0;
  even_frames = {};
  odd_frames = {};
  chunk_next = chunk_frames;
  level = pad.level;
  const double theta = (pad.pan + 1.0) * pi / 4.0;
  pan_cos = static_cast<float>(std::cos(theta));
  pan_sin = static_cast<float>(std::sin(theta));
  choke_gain = 1.0f;
  sample_mode = false;
  last_left = last_right = 0.0f;
  return true;
}

bool PercussionVoice::start_sample(const PadParams& pad, const SampleParams& s, std::uint64_t length, bool stereo,
                                   std::uint32_t seed, float velocity) noexcept {
  clear();
  if (!s.valid() || length < 2) return false;
  PadParams silent;  // every layer level 0, no variation
  silent.drive = pad.drive;
  silent.level = pad.level;
  silent.pan = pad.pan;
  silent.response_curve = s.curve;
  silent.response_tone = 1.0f;
  silent.response_decay = 0.25f;
  silent.response_sweep = 0.4f;
  if (!start(silent, seed, velocity)) return false;

  const double r = static_cast<double>(rate);
  const double o = driven ? 2.0 : 1.0;
  const double v = std::clamp(static_cast<double>(velocity), 0.0, 1.0);
  const float gain = static_cast<float>(std::pow(std::max(v, 0.0001), static_cast<double>(s.curve)));
  const double length_factor = s.decay >= 0.5f ? 1.0 : std::exp2(-10.0 * (0.5 - static_cast<double>(s.decay)));
  sample.start(length, stereo, o, s.ratio, o * r, length_factor, s.tone, gain);
  sample_mode = true;
  ring_right = {};
  flush = driven ? 64 : 0;

  const double p = std::clamp(static_cast<double>(pad.pan), -1.0, 1.0);
  balance_left = p > 0.0 ? static_cast<float>(std::cos(pi / 2.0 * p)) : 1.0f;
  balance_right = p < 0.0 ? static_cast<float>(std::cos(pi / 2.0 * -p)) : 1.0f;
  return true;
}

// Each mode turns by min(increment·2^(sweep/12)·ratio, 0.9π) per frame. The
// sweep runs ahead here exactly as synthesize advances it. Every period
// starts from exact values, so the periods' chains of gains and rotations
// run side by side.
void PercussionVoice::plan_sweep(std::size_t periods) noexcept {
  const std::size_t frames = periods * sweep_period;
  std::array<float, plan_frames> semitones;
  Plan f, step;
  PlanFlags exact;
  float s = sweep;
  for (std::size_t k = 0; k < frames; ++k) {
    semitones[k] = s;
    s *= sweep_coefficient;
  }
  sweep_steps(semitones, frames, step, exact);
  std::array<double, sweep_plans> gain{};
  for (std::size_t k = 0; k < sweep_period; ++k) {
    for (std::size_t p = 0; p < periods; ++p) {
      const std::size_t at = p * sweep_period + k;
      gain[p] = exact[at] ? std::exp2(static_cast<double>(semitones[at]) / 12.0) : gain[p] * step[at];
      f[at] = static_cast<double>(increment) * gain[p];
    }
  }
  for (std::size_t i = 0; i < modes.size(); ++i) {
    const Mode& m = modes[i];
    if (!(m.amplitude > 0.0f)) continue;
    Plan a, sd, cd;
    PlanFlags series;
    angle_steps(f, frames, m.ratio, exact, a, sd, cd, series);
    std::array<double, sweep_plans> c{}, sn{};
    for (std::size_t k = 0; k < sweep_period; ++k) {
      for (std::size_t p = 0; p < periods; ++p) {
        const std::size_t at = p * sweep_period + k;
        if (series[at]) {
          const double next = c[p] * cd[at] - sn[p] * sd[at];
          sn[p] = sn[p] * cd[at] + c[p] * sd[at];
          c[p] = next;
        } else {
          c[p] = std::cos(a[at]);
          sn[p] = std::sin(a[at]);
        }
        sweep_cos[i][at] = static_cast<float>(c[p]);
        sweep_sin[i][at] = static_cast<float>(sn[p]);
      }
    }
  }
  sweep_anchor = static_cast<std::uint32_t>(frames);
  sweep_planned = sweep_anchor;
}

void PercussionVoice::synthesize(std::span<float> out) noexcept {
  constexpr std::size_t most = 2 * chunk_frames;
  const std::size_t n = std::min(out.size(), most);
  float* x = out.data();
  std::array<std::uint32_t, most> clocks;
  for (std::size_t k = 0; k < n; ++k) {
    clocks[k] = std::min(clock + static_cast<std::uint32_t>(k), std::max(clock, max_frames));
  }
  // The generator's draws, frame k's in w[k]. Its chain of shifts is drawn
  // inside the first loop through the frames (the body's, else the noise
  // envelope's), where it overlaps that loop's own chain.
  std::array<float, most> w;
  const bool draws = has_noise || has_click;
  bool drawn = !draws;
  std::uint32_t state = noise_state;
  const auto draw = [&](std::size_t k) __attribute__((always_inline)) {
    state = vorn_base::xorshift32(state);
    w[k] = static_cast<float>(static_cast<double>(state) * (2.0 / 4294967296.0) - 1.0);
  };
  std::array<float, most> body;
  for (std::size_t k = 0; k < n; ++k) x[k] = 0.0f;
  // The click runs in the body's loop when there is one, where its chain of
  // frames overlaps the modes'; it is added last.
  struct {
    float re, im, envelope;
  } click_state{click_re, click_im, click_envelope};
  auto click_step = [&](std::size_t k) {
    auto& c = click_state;
    const float next = click_decay * (c.re * click_cos - c.im * click_sin) + (clocks[k] == 0 ? 1.0f : 0.0f);
    c.im = click_decay * (c.re * click_sin + c.im * click_cos);
    c.re = next;
    const float out = c.im * click_tone + click_noise * c.envelope * w[k];
    c.envelope *= click_decay;
    return out;
  };
  std::array<float, most> clicks;
  const bool click = has_click;
  if (has_body) {
    // Only the sounding modes turn: a silent one's decay 0 leaves it adding
    // ±0, which changes no sum.
    std::array<std::size_t, 3> sounding{};
    std::size_t count = 0;
    for (std::size_t i = 0; i < modes.size(); ++i) {
      if (modes[i].amplitude > 0.0f) sounding[count++] = i;
    }
    auto run = [&]<std::size_t Count>() {
      std::array<Mode, Count> m;
      for (std::size_t j = 0; j < Count; ++j) m[j] = modes[sounding[j]];
      float sr = strike_re, si = strike_im;
      // Past the strike the pulse is +0, and adding it changes only a -0
      // into +0: a zero's sign, which reaches no later value but a zero and
      // no output (the body's sum starts from +0), so those frames leave the
      // addition out of the modes' chain.
      const auto frame = [&]<bool striking>(std::size_t k) __attribute__((always_inline)) {
        if (draws) draw(k);
        float pulse = 0.0f;
        if constexpr (striking) {
          pulse = strike_step * (1.0f + sr);
          const float re = sr * strike_cos - si * strike_sin;
          si = sr * strike_sin + si * strike_cos;
          sr = re;
        }
        if (!sweep_finished) {
          if (sweep_anchor == 0) plan_sweep(std::clamp<std::size_t>((n - k) / sweep_period, 1, sweep_plans));
          const std::size_t at = sweep_planned - sweep_anchor;
          for (std::size_t j = 0; j != Count; ++j) {
            m[j].cos = sweep_cos[sounding[j]][at];
            m[j].sin = sweep_sin[sounding[j]][at];
          }
          --sweep_anchor;
          sweep *= sweep_coefficient;
          if (std::fabs(sweep) < 0.0001f) {
            sweep = 0.0f;
            sweep_finished = true;
            for (Mode& q : modes) {
              const double a = std::min(static_cast<double>(increment) * q.ratio, 0.9 * pi);
              q.cos = static_cast<float>(std::cos(a));
              q.sin = static_cast<float>(std::sin(a));
            }
            for (std::size_t j = 0; j != Count; ++j) {
              m[j].cos = modes[sounding[j]].cos;
              m[j].sin = modes[sounding[j]].sin;
            }
          }
        }
        float b = 0.0f;
        for (Mode& q : m) {
          float re = q.decay * (q.re * q.cos - q.im * q.sin);
          if constexpr (striking) re = re + pulse;
          q.im = q.decay * (q.re * q.sin + q.im * q.cos);
          q.re = re;
          b += q.im * q.amplitude;
        }
        body[k] = b;
        x[k] += b;
        if (click) clicks[k] = click_step(k);
      };
      // The clocks never fall, so the strike's frames lead.
      std::size_t struck = 0;
      while (struck < n && clocks[struck] < strike_frames) ++struck;
      for (std::size_t k = 0; k < struck; ++k) frame.template operator()<true>(k);
      for (std::size_t k = struck; k < n; ++k) frame.template operator()<false>(k);
      for (std::size_t j = 0; j < Count; ++j) modes[sounding[j]] = m[j];
      strike_re = sr;
      strike_im = si;
    };
    switch (count) {
      case 0: run.template operator()<0>(); break;
      case 1: run.template operator()<1>(); break;
      case 2: run.template operator()<2>(); break;
      default: run.template operator()<3>(); break;
    }
  } else {
    for (std::size_t k = 0; k < n; ++k) body[k] = 0.0f;
  }
  std::array<float, most> layer;
  if (has_body) drawn = true;
  if (has_noise) {
    const bool drawing = !drawn;
    drawn = true;
    for (std::size_t k = 0; k < n; ++k) {
      if (drawing) draw(k);
      while (burst_index < burst_count && clocks[k] >= burst_onsets[burst_index]) {
        attack_phase = true;
        ++burst_index;
      }
      if (attack_phase) {
        noise_envelope += attack_step;
        if (noise_envelope >= 1.0f) {
          noise_envelope = 1.0f;
          attack_phase = false;
        }
      } else {
        noise_envelope *= burst_index < burst_count ? burst_decay : last_burst_decay;
      }
      layer[k] = w[k] * noise_amplitude * noise_envelope;
    }
    for (std::size_t k = 0; k < n; ++k) layer[k] *= 1.0f + wires * std::min(std::fabs(body[k]), 1.0f);
  }
  if (has_noise || has_metal) {
    std::array<float, most> high, low, noisy;
    run_filters(has_noise ? layer.data() : nullptr, n, high.data(), low.data(), noisy.data());
    if (has_noise) {
      for (std::size_t k = 0; k < n; ++k) x[k] += noisy[k];
    }
    if (has_metal) {
      float he = high_envelope, le = low_envelope;
      for (std::size_t k = 0; k < n; ++k) {
        x[k] += high[k] * high_amplitude * he + low[k] * low_amplitude * le;
        he *= high_decay;
        le *= low_decay;
      }
      high_envelope = he;
      low_envelope = le;
    }
  }
  if (!drawn) {
    for (std::size_t k = 0; k < n; ++k) draw(k);
  }
  noise_state = state;
  if (has_click) {
    if (!has_body) {
      for (std::size_t k = 0; k < n; ++k) clicks[k] = click_step(k);
    }
    for (std::size_t k = 0; k < n; ++k) x[k] += clicks[k];
  }
  click_re = click_state.re;
  click_im = click_state.im;
  click_envelope = click_state.envelope;
}

void PercussionVoice::run_filters(const float* noise_in, std::size_t n, float* high, float* low,
                                  float* noisy) noexcept {
  Svf* filters[8] = {&metal_highpass[0],   &metal_highpass[1],   &metal_bandpass.filter, &metal_low_highpass,
                     &metal_low_bandpass, &noise_highpass.filter, &noise_bandpass.filter, &noise_lowpass.filter};
  const bool runs[8] = {has_metal,
                        has_metal,
                        has_metal && metal_bandpass.on != 0,
                        has_metal,
                        has_metal,
                        has_noise && noise_highpass.on != 0,
                        has_noise && noise_bandpass.on != 0,
                        has_noise && noise_lowpass.on != 0};
  enum Kind { high_kind, band_kind, low_kind };
  constexpr Kind kinds[8] = {high_kind, high_kind, band_kind, high_kind, band_kind, high_kind, band_kind, low_kind};
  FilterLanes f;
  for (std::size_t i = 0; i < 8; ++i) {
    const Svf& s = *filters[i];
    f.k[i] = s.k;
    f.a1[i] = s.a1;
    f.a2[i] = s.a2;
    f.a3[i] = s.a3;
    f.s1[i] = runs[i] ? s.s1 : 0.0f;
    f.s2[i] = runs[i] ? s.s2 : 0.0f;
    f.live[i] = runs[i] ? -1 : 0;
    f.high[i] = runs[i] && kinds[i] == high_kind ? -1 : 0;
    f.band[i] = runs[i] && kinds[i] == band_kind ? -1 : 0;
    f.low[i] = runs[i] && kinds[i] == low_kind ? -1 : 0;
  }
  run_layers(f, metal_phase, metal_increment, metal_count, has_metal, noise_in, n, high, low, noisy);
  for (std::size_t i = 0; i < 8; ++i) {
    if (!runs[i]) continue;
    filters[i]->s1 = f.s1[i];
    filters[i]->s2 = f.s2[i];
  }
}

void PercussionVoice::render_chunk() noexcept {
  constexpr std::size_t n = 2 * chunk_frames;
  std::array<float, n> s;
  synthesize(s);
  clock = max_frames - std::min(clock, max_frames) < n ? max_frames : clock + static_cast<std::uint32_t>(n);
  if (driven) drive_run(s.data(), n, drive_gain, drive_bias, clipped_bias, normalisation);
  std::copy(even_frames.end() - 16, even_frames.end(), even_frames.begin());
  std::copy(odd_frames.end() - 32, odd_frames.end(), odd_frames.begin());
  for (std::size_t i = 0; i < chunk_frames; ++i) {
    even_frames[16 + i] = s[2 * i];
    odd_frames[32 + i] = s[2 * i + 1];
  }
  half_band(even_frames.data(), odd_frames.data(), odd_taps, centre_tap, chunk.data());
  chunk_next = 0;
}

vorn_base::Frame PercussionVoice::drive(vorn_base::Frame x) const noexcept {
  if (!driven) return x;
  x.left = (soft_clip(drive_gain * (x.left + drive_bias)) - clipped_bias) * normalisation;
  x.right = (soft_clip(drive_gain * (x.right + drive_bias)) - clipped_bias) * normalisation;
  return x;
}

float PercussionVoice::decimate(const std::array<float, ring_size>& ring) const noexcept {
  constexpr std::uint64_t mask = ring_size - 1;
  const std::uint64_t centre = ring_write - 1 - 31;
  float y = centre_tap * ring[centre & mask];
  for (std::uint64_t j = 0; j < 16; ++j) {
    const std::uint64_t k = 2 * j + 1;
    y += odd_taps[j] * (ring[(centre - k) & mask] + ring[(centre + k) & mask]);
  }
  return y;
}

template <bool synthesized>
[[gnu::always_inline]] inline vorn_base::Frame PercussionVoice::render_frame(const sample::Pcm* pcm) noexcept {
  constexpr std::uint64_t mask = ring_size - 1;
  vorn_base::Frame y;
  bool two = false;
  if constexpr (!synthesized) {
    two = sample.stereo();
    const sample::Pcm* data = pcm;
    const bool oversampled = driven;  // as the reader was started
    const int ticks = oversampled ? 2 : 1;
    for (int i = 0; i < ticks; ++i) {
      vorn_base::Frame s = data != nullptr ? sample.tick(*data) : vorn_base::Frame{};
      if (data == nullptr) sample.stop();
      s = drive(s);
      if (oversampled) {
        ring_left[ring_write & mask] = s.left;
        ring_right[ring_write & mask] = s.right;
        ++ring_write;
      } else {
        y = s;
      }
    }
    if (oversampled) y = {decimate(ring_left), two ? decimate(ring_right) : 0.0f};
    if (!sample.playing()) flush = flush > 2 ? flush - 2 : 0;
    clock = clock > max_frames - 2 ? max_frames : clock + 2;
  } else {
    if (chunk_next == chunk_frames) render_chunk();
    y.left = chunk[chunk_next++];
  }

  float gain = level;
  if (choking) {
    choke_gain = std::max(choke_gain - choke_step, 0.0f);
    const float s = static_cast<float>(std::sin(static_cast<double>(choke_gain) * pi / 2.0));
    gain *= s * s;
    if (choke_gain == 0.0f) finished = true;
  }
  float* channel[2] = {&y.left, &y.right};
  for (std::size_t c = 0; c < (two ? 2u : 1u); ++c) {
    float v = *channel[c];
    if (output_highpass[c].on) v = output_highpass[c].filter.highpass(v);
    const float out = v - dc_input[c] + dc_pole * dc_output[c];
    dc_input[c] = v;
    dc_output[c] = out;
    *channel[c] = out * gain;
  }
  vorn_base::Frame o;
  if (two) {
    o = {y.left * balance_left, y.right * balance_right};
  } else {
    o = {y.left * pan_cos, y.left * pan_sin};
  }
  o.left += tail_left;
  o.right += tail_right;
  tail_left *= tail_coefficient;
  tail_right *= tail_coefficient;
  last_left = o.left;
  last_right = o.right;

  ++frames;
  if (frames % 64 == 0) settle();
  if (frames > 128 && frames % 64 == 0) {
    const bool reading = sample_mode && (sample.playing() || flush > 0);
    if (clock >= max_frames) {
      finished = true;
    } else if (!reading && remaining() < silence && std::max(std::fabs(tail_left), std::fabs(tail_right)) < silence) {
      finished = true;
    }
  }
  return o;
}

vorn_base::Frame PercussionVoice::render(const sample::Pcm* pcm) noexcept {
  if (!started || finished) return {};
  return sample_mode ? render_frame<false>(pcm) : render_frame<true>(pcm);
}

std::size_t PercussionVoice::render_run(const sample::Pcm* pcm, std::span<vorn_base::Frame> out,
                                        bool to_end) noexcept {
  const std::size_t n = out.size();
  std::size_t k = 0;
  if (!started || finished) {
    if (n > 0) out[k++] = {};
    if (to_end) return k;
    for (; k < n; ++k) out[k] = {};
    return k;
  }
  // The mode holds for the whole run: only a start changes it.
  if (sample_mode) {
    while (k < n && !finished) out[k++] = render_frame<false>(pcm);
  } else {
    while (k < n && !finished) {
      if (choking) {
        out[k++] = render_frame<true>(pcm);
        continue;
      }
      if (chunk_next == chunk_frames) render_chunk();
      // The frames up to the chunk's end, the run's or the next settle,
      // whichever comes first, as render_frame gives them one at a time,
      // with the output stage's states held in registers.
      const auto m = static_cast<std::size_t>(
          std::min<std::uint64_t>({n - k, chunk_frames - chunk_next, 64 - frames % 64}));
      if (output_highpass[0].on) {
        synthesized_run<true>(*this, out.subspan(k, m));
      } else {
        synthesized_run<false>(*this, out.subspan(k, m));
      }
      k += m;
      if (frames % 64 == 0) settle();
      if (frames > 128 && frames % 64 == 0) {
        if (clock >= max_frames) {
          finished = true;
        } else if (remaining() < silence && std::max(std::fabs(tail_left), std::fabs(tail_right)) < silence) {
          finished = true;
        }
      }
    }
  }
  if (!to_end) {
    for (; k < n; ++k) out[k] = {};
  }
  return k;
}

// Layers that have faded far below hearing stop, before their states turn
// into denormals that would slow every later frame.
void PercussionVoice::settle() noexcept {
  constexpr float gone = 1e-20f;
  if (clock >= strike_frames) {
    for (Mode& m : modes) {
      if (std::fabs(m.re) + std::fabs(m.im) < gone) m.re = m.im = 0.0f;
    }
  }
  if (has_click && click_envelope < gone && std::fabs(click_re) + std::fabs(click_im) < gone) has_click = false;
  if (has_noise && !attack_phase && burst_index >= burst_count && noise_envelope < gone) has_noise = false;
  if (has_metal && high_envelope < gone && low_envelope < gone) has_metal = false;
}

float PercussionVoice::remaining() const noexcept {
  float sum = 0.0f;
  if (has_body) {
    for (const Mode& m : modes) sum += (std::fabs(m.re) + std::fabs(m.im)) * m.amplitude;
    if (clock < strike_frames) sum += 1.0f;
  }
  if (has_noise) {
    const float pending = (burst_index < burst_count || attack_phase) ? 1.0f : 0.0f;
    sum += (1.01f * wires + 1.0f) * noise_amplitude * (pending + noise_envelope);
  }
  if (has_metal) {
    sum += 4.0f * static_cast<float>(metal_count) * (high_amplitude * high_envelope + low_amplitude * low_envelope);
  }
  if (has_click) sum += (std::fabs(click_re) + std::fabs(click_im)) * click_tone + click_noise * click_envelope;
  return sum * drive_gain * normalisation * level + std::max(std::fabs(dc_output[0]), std::fabs(dc_output[1]));
}

std::uint16_t PercussionVoice::render_cost() const noexcept {
  if (!started) return 1;
  if (sample_mode) {
    if (!sample.playing()) return 1;
    const unsigned channels = sample.stereo() ? 2u : 1u;
    const unsigned filter = sample.filtered() ? 1u : 0u;
    const std::uint64_t taps = sample.unit_rate() ? 2u : 2u * sample.half_width() + 1u;
    std::uint64_t cost = channels * (filter + taps);
    if (drive_gain > 1.0f) cost = 2 * cost + 32;
    return static_cast<std::uint16_t>(std::min<std::uint64_t>(cost, UINT16_MAX));
  }
  unsigned body = 0;
  if (has_body) {
    for (const Mode& m : modes) body += m.amplitude > 0.0f ? 1u : 0u;
    body *= sweep_finished ? 1u : 3u;
  }
  const unsigned noise_cost =
      has_noise ? 1u + noise_highpass.on + noise_bandpass.on + noise_lowpass.on : 0u;
  const unsigned metal = has_metal ? static_cast<unsigned>(metal_count) + 4u + metal_bandpass.on : 0u;
  const unsigned click = has_click ? 1u : 0u;
  return static_cast<std::uint16_t>(2u * (1u + click + body + noise_cost + metal) + 16u);
}

Result<Pool> Pool::create(std::size_t count, const vorn_base::ProcessSpec& spec) {
  auto v = PercussionVoice::create(spec);
  if (!v) return std::unexpected(v.error());
  Pool p;
  p.voices_.assign(count, *v);  // the copies share the one kernel table
  return p;
}

std::uint64_t Pool::admit(std::uint64_t onset) noexcept {
  earliest_ = std::min(earliest_, onset);
  return ++admitted_;
}

void Pool::start(std::size_t slot, const PadParams* pad, std::optional<SampleHit> hit, std::uint32_t seed,
                 float velocity) noexcept {
  if (slot >= voices_.size()) {
    slip("percussion slot inside the pool");
    ++start_faults_;
    return;
  }
  PercussionVoice& v = voices_[slot];
  v.clear();
  if (pad == nullptr) return;
  if (!hit || hit->params == nullptr) {
    v.start(*pad, seed, velocity);
  } else {
    v.start_sample(*pad, *hit->params, hit->frames, hit->stereo, seed, velocity);
  }
}

}  // namespace vorn_dsp::percussion_voice
