/*
 * Simulates a stereo guitar-style amplifier and speaker cabinet, one frame at a time. A sample
 * passes a biased soft clipper inside a 2x kernel, a DC blocker, an automatic makeup gain, a
 * three-pole tone stack, a second clipper driven harder as the sag envelope rises, and finally six
 * cabinet biquads. Setting a parameter moves a smoother's target, and processing glides towards it
 * and refreshes the derived gains and filter coefficients. Both channels share the makeup, the sag
 * envelope and the coefficients but keep their own filter and clipper state.
 */
#include "dsp/chain/src/amp.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "base/src/saturate.h"

namespace vorn_dsp::chain::amp {

namespace {

using biquad::FilterType;

// This and the slope below are precomputed from bias, so all three must change together. A stale
// offset would turn silence into a DC level at the clipper's output.
constexpr double soft_at_bias = 0.1490074441687345;  // soft(0.15)
constexpr double slope_at_bias = 0.9802474000841777;  // soft_slope(0.15)
constexpr double bias = 0.15;

struct Section {
  FilterType type;
  double hz;
  double q;
  double gain_db;
};

constexpr std::array<std::array<Section, 6>, 3> cabinets{{
    {{{FilterType::Highpass, 80, 0.9, 0},
      {FilterType::Peaking, 120, 1.2, 1.5},
      {FilterType::Peaking, 600, 1.0, -1.5},
      {FilterType::Peaking, 2400, 1.5, 3},
      {FilterType::Lowpass, 5200, 0.54, 0},
      {FilterType::Lowpass, 5200, 1.31, 0}}},
    {{{FilterType::Highpass, 65, 1.1, 0},
      {FilterType::Peaking, 105, 1.4, 2.5},
      {FilterType::Peaking, 1800, 1.0, 1.5},
      {FilterType::Peaking, 3500, 1.5, -2},
      {FilterType::Lowpass, 6000, 0.54, 0},
      {FilterType::Lowpass, 6000, 1.31, 0}}},
    {{{FilterType::Highpass, 45, 1.2, 0},
      {FilterType::Peaking, 75, 1.5, 3},
      {FilterType::Peaking, 450, 0.9, -2.5},
      {FilterType::Peaking, 1400, 1.5, 1},
      {FilterType::Lowpass, 3200, 0.54, 0},
      {FilterType::Lowpass, 3200, 1.31, 0}}},
}};

// The analog tone stack (b1, b2, b3, a1, a2, a3) for treble t, mid m and the
// tapered bass l.
std::array<double, 6> analog_stack(double t, double m, double l) noexcept {
  // Farads and ohms. In the sums below t scales R1, l scales R2 and m scales R3, while R4 is
  // fixed.
  constexpr double C1 = 250e-12, C2 = 20e-9, C3 = 20e-9;
  constexpr double R1 = 250e3, R2 = 1e6, R3 = 25e3, R4 = 56e3;
  const double b1 = t * C1 * R1 + m * C3 * R3 + l * (C1 + C2) * R2 + (C1 + C2) * R3;
  const double b2 = t * (C1 * C2 * R1 * R4 + C1 * C3 * R1 * R4) - m * m * (C1 * C3 + C2 * C3) * R3 * R3 +
                    m * (C1 * C3 * R1 * R3 + C1 * C3 * R3 * R3 + C2 * C3 * R3 * R3) +
                    l * (C1 * C2 * R1 * R2 + C1 * C2 * R2 * R4 + C1 * C3 * R2 * R4) +
                    l * m * (C1 * C3 + C2 * C3) * R2 * R3 + (C1 * C2 * R1 * R3 + C1 * C2 * R3 * R4 + C1 * C3 * R3 * R4);
  const double b3 = l * m * (C1 * C2 * C3 * R1 * R2 * R3 + C1 * C2 * C3 * R2 * R3 * R4) -
                    m * m * (C1 * C2 * C3 * R1 * R3 * R3 + C1 * C2 * C3 * R3 * R3 * R4) +
                    m * (C1 * C2 * C3 * R1 * R3 * R3 + C1 * C2 * C3 * R3 * R3 * R4) + t * C1 * C2 * C3 * R1 * R3 * R4 -
                    t * m * C1 * C2 * C3 * R1 * R3 * R4 + t * l * C1 * C2 * C3 * R1 * R2 * R4;
  // The denominator's constant term is an implied 1. No a term contains t, so treble moves the
  // zeros of the response while bass and mid also move its poles.
  const double a1 = (C1 * R1 + C1 * R3 + C2 * R3 + C2 * R4 + C3 * R4) + m * C3 * R3 + l * (C1 + C2) * R2;
  const double a2 = m * (C1 * C3 * R1 * R3 - C2 * C3 * R3 * R4 + C1 * C3 * R3 * R3 + C2 * C3 * R3 * R3) +
                    l * m * (C1 * C3 + C2 * C3) * R2 * R3 - m * m * (C1 * C3 + C2 * C3) * R3 * R3 +
                    l * (C1 * C2 * R2 * R4 + C1 * C2 * R1 * R2 + C1 * C3 * R2 * R4 + C2 * C3 * R2 * R4) +
                    (C1 * C2 * R1 * R4 + C1 * C3 * R1 * R4 + C1 * C2 * R3 * R4 + C1 * C2 * R1 * R3 + C1 * C3 * R3 * R4 +
                     C2 * C3 * R3 * R4);
  const double a3 = l * m * (C1 * C2 * C3 * R1 * R2 * R3 + C1 * C2 * C3 * R2 * R3 * R4) -
                    m * m * (C1 * C2 * C3 * R1 * R3 * R3 + C1 * C2 * C3 * R3 * R3 * R4) +
                    m * (C1 * C2 * C3 * R3 * R3 * R4 + C1 * C2 * C3 * R1 * R3 * R3 - C1 * C2 * C3 * R1 * R3 * R4) +
                    l * C1 * C2 * C3 * R1 * R2 * R4 + C1 * C2 * C3 * R1 * R3 * R4;
  return {b1, b2, b3, a1, a2, a3};
}

// An exponential taper: 1 gives 1, 0.5 gives about 0.18 and 0 still gives about 0.03, so the bass
// resistance does not reach zero.
double bass_taper(double bass) noexcept { return std::exp((bass - 1.0) * 3.4); }

// Averages the stack's power gain at 75 points a semitone apart, from 80 Hz to about 5.7 kHz, with
// the three controls at half, and returns the inverse RMS. Other settings thus keep their level
// difference from that middle position.
double stack_normaliser() noexcept {
  const auto s = analog_stack(0.5, 0.5, bass_taper(0.5));
  double sum = 0.0;
  for (int i = 0; i < 75; ++i) {
    const std::complex<double> jw(0.0, 2.0 * std::numbers::pi * 80.0 * std::exp2(i / 12.0));
    const std::complex<double> num = s[0] * jw + s[1] * jw * jw + s[2] * jw * jw * jw;
    const std::complex<double> den = 1.0 + s[3] * jw + s[4] * jw * jw + s[5] * jw * jw * jw;
    sum += std::norm(num / den);
  }
  return 1.0 / std::sqrt(sum / 75.0);
}

}  // namespace

// A rational approximation of tanh. At x = 3 it gives 3 * 36 / 108 = 1 with zero slope, so it
// meets the constant branch without a step or a kink.
double soft(double x) noexcept {
  if (std::fabs(x) <= 3.0) return x * (x * x + 27.0) / (9.0 * x * x + 27.0);
  return x > 0.0 ? 1.0 : -1.0;
}

// The antiderivative of soft. The constant 6.7428 is 0.5 + 4/3 * ln(108), the first branch's value
// at 3; a mismatch there would put a false jump into Adaa::step. The value at 0 is not zero, which
// does no harm because differences are what count.
double soft_integral(double x) noexcept {
  if (std::fabs(x) <= 3.0) return x * x / 18.0 + (4.0 / 3.0) * std::log(9.0 * x * x + 27.0);
  return std::fabs(x) - 3.0 + 6.742841636165626;
}

// A central difference, which becomes 0 once both clamped points sit on the same limit.
double soft_slope(double x) noexcept {
  return (soft(std::clamp(x + 1e-6, -3.0, 3.0)) - soft(std::clamp(x - 1e-6, -3.0, 3.0))) / 2e-6;
}

std::array<biquad::Coefficients, 6> cabinet_sections(std::uint32_t cabinet, double rate) {
  std::array<biquad::Coefficients, 6> out{};
  for (std::size_t i = 0; i < 6; ++i) {
    // An index outside the table gives 0 dB peaking sections, which leave the signal flat.
    const Section s = cabinet < 3 ? cabinets[cabinet][i] : Section{FilterType::Peaking, 1000, 1, 0};
    // Keeps the corner below Nyquist at low rates: at 8000 Hz the 5200 Hz lowpass moves to 3600
    // Hz.
    out[i] = util::rbj(s.type, rate, std::min(s.hz, 0.45 * rate), s.q, s.gain_db);
  }
  return out;
}

// Magnitude of the whole cascade at hz, found by evaluating each section on the unit circle and
// multiplying. It takes a0 as already normalised to 1.
double cabinet_gain(std::uint32_t cabinet, double rate, double hz) {
  const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * hz / rate);
  const std::complex<double> z2 = z1 * z1;
  double gain = 1.0;
  for (const auto& c : cabinet_sections(cabinet, rate)) {
    gain *= std::abs(c.b0 + c.b1 * z1 + c.b2 * z2) / std::abs(1.0 + c.a1 * z1 + c.a2 * z2);
  }
  return gain;
}

// First-order antiderivative anti-aliasing: returns the mean of soft over the line from the
// previous input to this one. From 0 to 1 that is about 0.44, where soft(1) is 0.78.
double Amp::Adaa::step(double v) noexcept {
  const double f = soft_integral(v);
  double r;
  // For nearly equal inputs the quotient would be rounding noise over almost nothing, so the curve
  // is evaluated at the midpoint instead.
  if (std::fabs(v - x) < 1e-6) {
    r = soft(std::clamp((v + x) / 2.0, -3.0, 3.0));
  } else {
    r = (f - integral) / (v - x);
  }
  // The pair must stay in step, integral being soft_integral(x), because the next call takes its
  // difference from both.
  x = v;
  integral = f;
  return r;
}

// output_gain_ reads inverse_cabinet_gain_, and members initialise in declaration order, so the
// class has to declare the inverse gain first. That gain brings the cabinet to unity at 1 kHz.
Amp::Amp(std::span<const double> values, std::uint32_t cabinet, const vorn_base::ProcessSpec& spec)
    : kernel_(waveshaper::Kernel2x::create()),
      rate_(spec.rate),
      drive_db_(util::smooth(rows, values, drive_db, spec.rate)),
      bass_(util::smooth(rows, values, bass, spec.rate)),
      mid_(util::smooth(rows, values, mid, spec.rate)),
      treble_(util::smooth(rows, values, treble, spec.rate)),
      sag_(util::smooth(rows, values, sag, spec.rate)),
      output_db_(util::smooth(rows, values, output_db, spec.rate)),
      blocker_coefficient_(std::exp(-2.0 * std::numbers::pi * 8.0 / spec.rate)),
      stack_normaliser_(amp::stack_normaliser()),
      inverse_cabinet_gain_(1.0 / cabinet_gain(cabinet, spec.rate, 1000.0)),
      drive_gain_(std::pow(10.0, values[drive_db] / 20.0)),
      output_gain_(std::pow(10.0, values[output_db] / 20.0) * inverse_cabinet_gain_),
      sag_attack_(util::Smooth::coefficient_for(0.04, spec.rate)),
      sag_release_(util::Smooth::coefficient_for(0.25, spec.rate)),
      power_coefficient_(util::Smooth::coefficient_for(0.3, spec.rate)),
      cabinet_type_(cabinet) {
  const auto sections = cabinet_sections(cabinet, spec.rate);
  // Entries 0 to 5 serve the left channel and 6 to 11 the right, with equal coefficients but
  // separate state.
  for (std::size_t i = 0; i < 6; ++i) {
    cabinet_[i].coefficients = sections[i];
    cabinet_[6 + i].coefficients = sections[i];
  }
  start_state();
  makeup_ = static_makeup();
  restack();
}

// Clears signal history and leaves parameters, gains and coefficients alone.
void Amp::start_state() noexcept {
  preamp_ = {};
  blockers_ = {};
  for (auto& s : stack_state_) s = {0.0, 0.0, 0.0};
  for (auto& c : cabinet_) c.clear();
  sag_envelope_ = 0.0;
  // Starts the clipper at its resting point. Silence then gives soft(bias) minus soft_at_bias,
  // practically zero; starting from 0 would produce a small click.
  pre_adaa_[0] = pre_adaa_[1] = Adaa{bias, soft_integral(bias)};
  power_adaa_[0] = power_adaa_[1] = Adaa{0.0, soft_integral(0.0)};
  input_power_ = 0.0;
  output_power_ = 0.0;
}

// Estimates the makeup before any signal has been measured. It runs a Gaussian level distribution
// with an RMS of 0.126 (-18 dB), cut at six deviations, through the first clipper, and returns
// input RMS over output RMS.
double Amp::static_makeup() const noexcept {
  const double g = drive_gain_;
  double sw = 0.0, su = 0.0, sy = 0.0, syy = 0.0;
  for (int k = 0; k <= 400; ++k) {
    const double t = (k / 400.0 - 0.5) * 12.0;
    const double w = std::exp(-t * t / 2.0);
    const double u = 0.12589254117941673 * t;
    const double y = (soft(std::clamp(g * u + bias, -3.0, 3.0)) - soft_at_bias) / (slope_at_bias * g);
    sw += w;
    su += w * u * u;
    sy += w * y;
    syy += w * y * y;
  }
  // The biased curve is asymmetric and shifts the mean. That shift is left out of the output power
  // because the DC blocker removes it in process.
  const double mean = sy / sw;
  return std::clamp(std::sqrt((su / sw) / std::max(syy / sw - mean * mean, 1e-30)), 0.5, 64.0);
}

// Bilinear transform of the analog stack at the current control positions, without prewarping.
// Numerator and denominator are both built negated, and the sign cancels in the division by A0.
// stack_ holds four feedforward terms, then three feedback terms.
void Amp::restack() noexcept {
  const auto s = analog_stack(treble_.current, mid_.current, bass_taper(bass_.current));
  const double b1 = s[0], b2 = s[1], b3 = s[2], a1 = s[3], a2 = s[4], a3 = s[5];
  const double c = 2.0 * rate_;
  const double c2 = c * c;
  const double c3 = c2 * c;
  const double B0 = -b1 * c - b2 * c2 - b3 * c3;
  const double B1 = -b1 * c + b2 * c2 + 3.0 * b3 * c3;
  const double B2 = b1 * c + b2 * c2 - 3.0 * b3 * c3;
  const double B3 = b1 * c - b2 * c2 + b3 * c3;
  const double A0 = -1.0 - a1 * c - a2 * c2 - a3 * c3;
  const double A1 = -3.0 - a1 * c + a2 * c2 + 3.0 * a3 * c3;
  const double A2 = -3.0 + a1 * c + a2 * c2 - 3.0 * a3 * c3;
  const double A3 = -1.0 + a1 * c - a2 * c2 + a3 * c3;
  stack_ = {B0 / A0, B1 / A0, B2 / A0, B3 / A0, A1 / A0, A2 / A0, A3 / A0};
}

// Moves the target and leaves the derived gains to process. The value is not range-checked here,
// and an unknown index is ignored.
void Amp::set(std::size_t index, double value) noexcept {
  switch (index) {
    case drive_db: drive_db_.target = value; break;
    case bass: bass_.target = value; break;
    case mid: mid_.target = value; break;
    case treble: treble_.target = value; break;
    case sag: sag_.target = value; break;
    case output_db: output_db_.target = value; break;
    default: break;
  }
}

void Amp::process(float& left, float& right) noexcept {
  // Recomputing the tone stack is costly, so it happens at most once in 16 frames. The smoothers
  // advance by 16 to cover the same time as per-frame steps.
  if (countdown_ == 0) {
    if (bass_.moving() || mid_.moving() || treble_.moving()) {
      bass_.advance(16);
      mid_.advance(16);
      treble_.advance(16);
      restack();
    }
    countdown_ = 16;
  }
  --countdown_;

  if (drive_db_.moving()) {
    drive_db_.advance(1);
    drive_gain_ = std::pow(10.0, drive_db_.current / 20.0);
  }
  if (output_db_.moving()) {
    output_db_.advance(1);
    output_gain_ = std::pow(10.0, output_db_.current / 20.0) * inverse_cabinet_gain_;
  }
  sag_.advance(1);

  // Uses the envelope left by the previous frame. With sag 0.5 and envelope 0.8, k is 1.8: the
  // second clipper is driven 1.8 times harder and its output divided by 1.8, so quiet signals keep
  // their level while the ceiling drops to about 0.56.
  const double k = 1.0 + 2.0 * sag_.current * sag_envelope_;
  // Cancels the first clipper's small-signal gain, so drive adds saturation and not level to quiet
  // input.
  const double n = 1.0 / (soft_slope(bias) * drive_gain_);
  const float in[2] = {left, right};
  double y[2];
  for (std::size_t c = 0; c < 2; ++c) {
    Adaa& adaa = pre_adaa_[c];
    const double g = drive_gain_;
    const float z = preamp_[c].process_with(
        kernel_,
        [&adaa, g, n](float s) noexcept {
          return static_cast<float>((adaa.step(static_cast<double>(s) * g + bias) - soft_at_bias) * n);
        },
        in[c]);
    Blocker& b = blockers_[c];
    double v = blocker_coefficient_ * b.previous_out + (static_cast<double>(z) - b.previous_in);
    // Flushes the decaying feedback to zero before it reaches denormal range.
    if (std::fabs(v) < 1e-30) v = 0.0;
    b.previous_in = z;
    b.previous_out = v;
    y[c] = v;
  }

  const double xl = in[0];
  const double xr = in[1];
  input_power_ += (util::compensated_power((xl * xl + xr * xr) / 2.0) - input_power_) * power_coefficient_;
  // Measured before the makeup is applied, so the makeup does not feed back into its own estimate.
  output_power_ += ((y[0] * y[0] + y[1] * y[1]) / 2.0 - output_power_) * power_coefficient_;
  // Near silence the last makeup is held, since a ratio of two tiny powers would swing wildly.
  // Otherwise powers of 0.01 in and 0.0025 out give a makeup of 2.
  if (input_power_ > 1e-7 && output_power_ > 1e-30) {
    makeup_ = std::clamp(std::sqrt(input_power_ / output_power_), 0.5, 64.0);
  }

  double peak = 0.0;
  float out[2];
  for (std::size_t c = 0; c < 2; ++c) {
    const double x = y[c] * makeup_;
    auto& s = stack_state_[c];
    // Transposed direct form II. The states must be updated in this order, as each one reads the
    // next one's old value.
    const double t = stack_[0] * x + s[0];
    s[0] = s[1] + stack_[1] * x - stack_[4] * t;
    s[1] = s[2] + stack_[2] * x - stack_[5] * t;
    s[2] = stack_[3] * x - stack_[6] * t;
    const double v = t * stack_normaliser_ * k;
    const double q = power_adaa_[c].step(v) / k;
    // Taken before the output gain, so the output control does not alter the sag.
    peak = std::max(peak, std::fabs(q));
    double o = q * output_gain_;
    if (cabinet_type_ != cabinet_none) {
      for (std::size_t i = 0; i < 6; ++i) {
        o = cabinet_[6 * c + i].process(static_cast<float>(o));
      }
    }
    out[c] = static_cast<float>(o);
  }

  // The louder channel drives the shared envelope, which rises with the 0.04 coefficient and falls
  // with the slower 0.25 one.
  sag_envelope_ += (peak - sag_envelope_) * (peak > sag_envelope_ ? sag_attack_ : sag_release_);
  if (sag_envelope_ < 1e-12) sag_envelope_ = 0.0;
  left = out[0];
  right = out[1];
}

// The makeup returns to the estimate for the drive gain now in force. Smoothers in mid-glide, the
// tone stack coefficients and the countdown carry on as they were.
void Amp::reset() noexcept {
  start_state();
  makeup_ = static_makeup();
}

// A fixed 256 frames plus a fifth of a second: 9856 frames at 48 kHz.
std::uint64_t Amp::tail_frames() const noexcept { return 256 + vorn_base::to_u64(0.2 * rate_); }

}  // namespace vorn_dsp::chain::amp
