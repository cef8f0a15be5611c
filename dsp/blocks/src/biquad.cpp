/*
 * Turns filter settings into finite biquad coefficients and estimates how long such a section
 * rings. Each designer checks the rate and parameters first, then either answers the frequency
 * edges directly or clamps away from them, and only then hands cosine, gain and bandwidth to the
 * raw shape helpers. Their results go through normalised, which divides by a0 and refuses anything
 * non-finite. The designers share no mutable state and return errors as values. tail_frames and
 * faint only read a section.
 */
#include "dsp/blocks/src/biquad.h"

#include <cmath>
#include <complex>
#include <numbers>

namespace vorn_dsp::biquad {
namespace {

constexpr double pi = std::numbers::pi;
// Q is compared after widening from a float, whose smallest positive value is 2^-149, so only zero
// and negative Q lie at or below this floor.
const double q_floor = std::ldexp(1.0, -150);  // below the smallest single-precision value
const double tail_level = std::ldexp(1.0, -15);

struct Raw {
  double b0, b1, b2, a0, a1, a2;
};

// Overflow in the raw terms surfaces here as InvalidParameter, and so does a zero a0, since
// dividing by it gives infinity or NaN.
Result<Coefficients> normalised(const Raw& r) noexcept {
  const Coefficients c{r.b0 / r.a0, r.b1 / r.a0, r.b2 / r.a0, r.a1 / r.a0, r.a2 / r.a0};
  if (!std::isfinite(c.b0) || !std::isfinite(c.b1) || !std::isfinite(c.b2) || !std::isfinite(c.a1) ||
      !std::isfinite(c.a2)) {
    return std::unexpected(Error::InvalidParameter);
  }
  return c;
}

constexpr Coefficients pass_through{1.0, 0.0, 0.0, 0.0, 0.0};
constexpr Coefficients silence{0.0, 0.0, 0.0, 0.0, 0.0};

// The shared second-order shapes, in terms of cos ω, the bandwidth term α and,
// for the shelves, the term that multiplies √A (2·√A·α in both standards).
Raw lowpass_raw(double cw, double alpha) {
  const double b = (1.0 - cw) / 2.0;
  return {b, 1.0 - cw, b, 1.0 + alpha, -2.0 * cw, 1.0 - alpha};
}
Raw highpass_raw(double cw, double alpha) {
  const double b = (1.0 + cw) / 2.0;
  return {b, -(1.0 + cw), b, 1.0 + alpha, -2.0 * cw, 1.0 - alpha};
}
Raw bandpass_raw(double cw, double alpha) { return {alpha, 0.0, -alpha, 1.0 + alpha, -2.0 * cw, 1.0 - alpha}; }
Raw lowshelf_raw(double cw, double a, double k) {
  // a is the square root of the shelf's linear gain. At 0 Hz the numerator sums to 4·a²·(1 - cw)
  // and the denominator to 4·(1 - cw), leaving a²; at Nyquist the same sums leave 1.
  return {a * ((a + 1.0) - (a - 1.0) * cw + k),
          2.0 * a * ((a - 1.0) - (a + 1.0) * cw),
          a * ((a + 1.0) - (a - 1.0) * cw - k),
          (a + 1.0) + (a - 1.0) * cw + k,
          -2.0 * ((a - 1.0) + (a + 1.0) * cw),
          (a + 1.0) + (a - 1.0) * cw - k};
}
// The low shelf mirrored: cw, b1 and a1 change sign, which swaps the 0 Hz and Nyquist ends. A
// change to one shelf belongs in both.
Raw highshelf_raw(double cw, double a, double k) {
  return {a * ((a + 1.0) + (a - 1.0) * cw + k),
          -2.0 * a * ((a - 1.0) + (a + 1.0) * cw),
          a * ((a + 1.0) + (a - 1.0) * cw - k),
          (a + 1.0) - (a - 1.0) * cw + k,
          2.0 * ((a - 1.0) - (a + 1.0) * cw),
          (a + 1.0) - (a - 1.0) * cw - k};
}
Raw peaking_raw(double cw, double a, double alpha) {
  return {1.0 + alpha * a, -2.0 * cw, 1.0 - alpha * a, 1.0 + alpha / a, -2.0 * cw, 1.0 - alpha / a};
}

bool valid_rate(double rate) { return std::isfinite(rate) && rate > 0.0; }

// The value as single precision, when it is finite both ways.
bool single(double v, float& out) {
  if (!std::isfinite(v)) return false;
  // A finite double such as 1e39 can still turn infinite as a float, hence the second test; out
  // must not be used after a false result.
  out = static_cast<float>(v);
  return std::isfinite(out);
}

// The enum can hold a number cast from outside its list. The test relies on Peaking being last: a
// type added after it is refused until this bound moves.
bool known(FilterType t) { return static_cast<std::uint8_t>(t) <= static_cast<std::uint8_t>(FilterType::Peaking); }

}  // namespace

Result<Coefficients> Coefficients::make(FilterType type, double rate, double frequency, double q,
                                        double gain_db) noexcept {
  if (!valid_rate(rate)) return std::unexpected(Error::InvalidSampleRate);
  float fs = 0.0f;
  float qs = 0.0f;
  float gs = 0.0f;
  if (!single(frequency, fs) || !single(q, qs) || !single(gain_db, gs) || !known(type)) {
    return std::unexpected(Error::InvalidParameter);
  }
  const double nyquist = rate / 2.0;
  const double f = std::fmin(std::fmax(static_cast<double>(fs), 0.0), nyquist);
  const double qd = static_cast<double>(qs);
  // Dividing by 40 gives the square root of the linear gain: +12 dB makes a about 1.995 and a²
  // about 3.981.
  const double a = std::pow(10.0, static_cast<double>(gs) / 40.0);

  // At Nyquist sw is almost 0, so alpha vanishes and the general formulas would put the poles on
  // the unit circle. Each shape's limit is returned instead: unchanged, silent, or the flat gain
  // a².
  if (f >= nyquist) {
    switch (type) {
      case FilterType::Lowpass:
      case FilterType::Highshelf:
      case FilterType::Peaking: return pass_through;
      case FilterType::Highpass:
      case FilterType::Bandpass: return silence;
      case FilterType::Lowshelf: return normalised({a * a, 0.0, 0.0, 1.0, 0.0, 0.0});
    }
  }
  if (f <= 0.0) {
    switch (type) {
      case FilterType::Lowpass:
      case FilterType::Bandpass: return silence;
      case FilterType::Highshelf: return normalised({a * a, 0.0, 0.0, 1.0, 0.0, 0.0});
      case FilterType::Highpass:
      case FilterType::Lowshelf:
      case FilterType::Peaking: return pass_through;
    }
  }

  const double w = 2.0 * pi * f / rate;
  const double cw = std::cos(w);
  const double sw = std::sin(w);
  switch (type) {
    // Q in decibels may be negative without harm: 0 dB is a linear Q of 1, so alpha is sw / 2.
    case FilterType::Lowpass: return normalised(lowpass_raw(cw, sw / (2.0 * std::pow(10.0, qd / 20.0))));
    case FilterType::Highpass: return normalised(highpass_raw(cw, sw / (2.0 * std::pow(10.0, qd / 20.0))));
    case FilterType::Bandpass:
      // As Q nears 0 alpha grows without bound, and numerator and denominator both tend to 1 -
      // z^-2, a gain of 1. Computing it with Q 0 would end in a refusal.
      if (qd <= q_floor) return pass_through;
      return normalised(bandpass_raw(cw, sw / (2.0 * qd)));
    case FilterType::Lowshelf:
      return normalised(lowshelf_raw(cw, a, 2.0 * std::sqrt(a) * (sw / std::numbers::sqrt2)));
    case FilterType::Highshelf:
      return normalised(highshelf_raw(cw, a, 2.0 * std::sqrt(a) * (sw / std::numbers::sqrt2)));
    case FilterType::Peaking:
      if (qd <= q_floor) return normalised({a * a, 0.0, 0.0, 1.0, 0.0, 0.0});
      return normalised(peaking_raw(cw, a, sw / (2.0 * qd)));
  }
  return std::unexpected(Error::InvalidParameter);
}

// Works on the doubles as given, without make's rounding to single precision. The clamps keep w
// strictly between 0 and π and qd above 0, which is why no edge cases are needed.
Result<Coefficients> Coefficients::rbj(FilterType type, double rate, double frequency, double q,
                                       double gain_db) noexcept {
  if (!valid_rate(rate)) return std::unexpected(Error::InvalidSampleRate);
  if (!std::isfinite(frequency) || !std::isfinite(q) || !std::isfinite(gain_db) || !known(type)) {
    return std::unexpected(Error::InvalidParameter);
  }
  // min of max rather than a clamp: below 1/0.49 Hz the range is empty and the
  // upper bound wins.
  const double f = std::fmin(std::fmax(frequency, 1.0), 0.49 * rate);
  const double qd = std::fmax(q, 0.01);
  const double a = std::pow(10.0, gain_db / 40.0);
  const double w = 2.0 * pi * f / rate;
  const double cw = std::cos(w);
  const double alpha = std::sin(w) / (2.0 * qd);
  switch (type) {
    case FilterType::Lowpass: return normalised(lowpass_raw(cw, alpha));
    case FilterType::Highpass: return normalised(highpass_raw(cw, alpha));
    case FilterType::Bandpass: return normalised(bandpass_raw(cw, alpha));
    case FilterType::Lowshelf: return normalised(lowshelf_raw(cw, a, 2.0 * std::sqrt(a) * alpha));
    case FilterType::Highshelf: return normalised(highshelf_raw(cw, a, 2.0 * std::sqrt(a) * alpha));
    case FilterType::Peaking: return normalised(peaking_raw(cw, a, alpha));
  }
  return std::unexpected(Error::InvalidParameter);
}

// The frequency enters as a fraction of Nyquist and the gain factor is rounded to single precision
// before use, so the coefficients can differ from make's in their last bits.
Result<Coefficients> Coefficients::web_audio_eq(FilterType type, double rate, double frequency, double q,
                                                double gain_db) noexcept {
  if (!valid_rate(rate)) return std::unexpected(Error::InvalidSampleRate);
  float fs = 0.0f;
  float qs = 0.0f;
  float gs = 0.0f;
  if (!single(frequency, fs) || !single(q, qs) || !single(gain_db, gs)) {
    return std::unexpected(Error::InvalidParameter);
  }
  if (type != FilterType::Lowshelf && type != FilterType::Highshelf && type != FilterType::Peaking) {
    return std::unexpected(Error::InvalidParameter);
  }
  const double n = std::fmin(std::fmax(static_cast<double>(fs) / (rate * 0.5), 0.0), 1.0);
  const auto exponent = static_cast<float>(static_cast<double>(gs) / 40.0 * std::numbers::ln10);
  const auto a_single = static_cast<float>(std::exp(static_cast<double>(exponent)));
  // A gain that make accepts can fail here: +2000 dB gives 1e50, infinite as a float. Far negative
  // gains round to 0, which the peaking shape would divide by.
  if (!std::isfinite(a_single) || a_single == 0.0f) return std::unexpected(Error::InvalidParameter);
  const auto a = static_cast<double>(a_single);
  const Raw plain_gain{a * a, 0.0, 0.0, 1.0, 0.0, 0.0};

  // The ends are settled before Q, so a peaking filter at 0 Hz or Nyquist passes the signal
  // unchanged even with Q 0.
  if (n <= 0.0) return type == FilterType::Highshelf ? normalised(plain_gain) : pass_through;
  if (n >= 1.0) return type == FilterType::Lowshelf ? normalised(plain_gain) : pass_through;
  const double qd = std::fmax(static_cast<double>(qs), 0.0);
  if (type == FilterType::Peaking && qd == 0.0) return normalised(plain_gain);

  const double w = pi * n;
  const double cw = std::cos(w);
  const double sw = std::sin(w);
  switch (type) {
    case FilterType::Lowshelf:
      return normalised(lowshelf_raw(cw, a, 2.0 * std::sqrt(a) * (sw / std::numbers::sqrt2)));
    case FilterType::Highshelf:
      return normalised(highshelf_raw(cw, a, 2.0 * std::sqrt(a) * (sw / std::numbers::sqrt2)));
    default: return normalised(peaking_raw(cw, a, sw / (2.0 * qd)));
  }
}

// Frequency comes before rate, the reverse of make; both are doubles, so a swapped call still
// compiles.
Result<Coefficients> Coefficients::lowpass(double frequency, double rate, double q_db) noexcept {
  return make(FilterType::Lowpass, rate, frequency, q_db, 0.0);
}

// Models the impulse response as u·r^(n-1), with r the size of the larger pole and u the weight
// from the residues, and solves for the n that reaches tail_level. With r = 0.5 and u = 1 that is
// 15 + 1 = 16 frames.
double Biquad::tail_frames(double limit) const noexcept {
  const Coefficients& c = coefficients;
  const auto numerator = [&c](std::complex<double> z) { return c.b0 * z * z + c.b1 * z + c.b2; };
  const double d = c.a1 * c.a1 - 4.0 * c.a2;
  double n = 0.0;
  if (d < 0.0) {
    const std::complex<double> p{-c.a1 / 2.0, std::sqrt(-d) / 2.0};
    const double r = std::abs(p);
    if (r >= 1.0) return limit;
    const double u = std::abs(numerator(p)) / p.imag();
    if (u == 0.0) return 0.0;
    n = std::log(tail_level / u) / std::log(r) + 1.0;
  } else if (d > 0.0) {
    const double root = std::sqrt(d);
    const double plus = (-c.a1 + root) / 2.0;
    const double minus = (-c.a1 - root) / 2.0;
    const double dominant = std::fabs(minus) > std::fabs(plus) ? minus : plus;
    if (std::fabs(dominant) >= 1.0) return limit;
    // The product of the roots is a2. dominant cannot be 0 here, because d > 0 makes the two roots
    // differ.
    const double other = c.a2 / dominant;
    const double spread = std::fabs(other - dominant);
    // Both residues are charged at the slower decay, so the estimate leans long. With b0 = 1, a1 =
    // -0.5 and the rest 0, the poles are 0.5 and 0, u is 0.5 and n is 14 + 1 = 15; 0.5^15 is
    // indeed 2^-15.
    const double u = std::abs(numerator(dominant)) / spread + std::abs(numerator(other)) / spread;
    if (u == 0.0) return 0.0;
    n = std::log(tail_level / u) / std::log(std::fabs(dominant)) + 1.0;
  } else if (d == 0.0) {
    // A repeated pole away from 0 leaves no spread to divide by, so the limit is the answer. With
    // a1 at 0, a2 is 0 too: there is no feedback and the last term, b2, falls at frame 2.
    if (c.a1 != 0.0) return limit;
    n = 2.0;
  } else {
    return limit;  // NaN discriminant
  }
  if (!std::isfinite(n)) return limit;
  // n goes negative when the response starts out below the level: u = 2^-17 with r = 0.5 gives -1,
  // returned as 0.
  return std::fmin(limit, std::fmax(0.0, n));
}

bool Biquad::faint() const noexcept {
  // A NaN in the state fails these comparisons, so such a section never counts as faint.
  return x1 == 0.0 && x2 == 0.0 && std::fabs(y1) < 1e-60 && std::fabs(y2) < 1e-60;
}

}  // namespace vorn_dsp::biquad
