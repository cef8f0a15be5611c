/*
 * Plays a string note as a sum of rotating phasors, one per partial and player, with filtered
 * noise added. The call order is valid, then start, then sample once per output sample. Start
 * fixes the partial frequencies, weights and random spreads of the note and zeroes the amplitudes.
 * A countdown joins the two rates: when it is zero, sample runs control, whose rotations and
 * amplitude steps step_frame then applies for 32 samples. Start also clears bend and the release
 * flag, so the voice has to write them after it, and control picks them up on its next turn.
 */
#include "dsp/voices/src/partials/partials.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/src/saturate.h"
#include "dsp/voices/src/rate.h"

namespace vorn_dsp::partials {

namespace {

constexpr double two_pi = 2.0 * std::numbers::pi;
// step_frame adds eight lane sums by index, so a change here must be made there too. max_partials
// has to stay a multiple of this, or the lane loop would run past the end of a row.
constexpr std::size_t lane = 8;

bool non_negative(float x) noexcept { return std::isfinite(x) && x >= 0.0f; }
// NaN fails both comparisons, so no separate finite test is needed.
bool fraction(float x) noexcept { return x >= 0.0f && x <= 0.5f; }
double smoothstep(double x) noexcept { return x * x * (3.0 - 2.0 * x); }

// The argument already includes π. Near zero the quotient would become 0/0, so its limit 1 is
// returned; a pluck width of 0 takes this path.
double sinc(double x) noexcept { return std::fabs(x) < 1e-9 ? 1.0 : std::sin(x) / x; }

}  // namespace

bool Profile::valid() const noexcept {
  if (!fraction(position)) return false;
  // The same number is seconds for a bow and a share of the string for a pluck, so 0.8 passes as
  // an attack but fails as a width.
  if (excitation.is_bow() ? !non_negative(excitation.value) : !fraction(excitation.value)) return false;
  // start indexes fixed rows with these counts and control divides by players, so zero is refused
  // as well as too many.
  if (partials < 1 || partials > max_partials || players < 1 || players > max_players) return false;
  if (body_count > max_body) return false;
  const float plain[] = {level,       stiffness,     detune,        stagger,     loss.b1,    loss.b3,
                         release.b1,  release.b3,    vibrato_rate,  vibrato_depth, vibrato_delay, noise_level,
                         noise_hz,    glide_cents,   glide_time,    onset,       fret_level, fret_hz};
  for (float x : plain) {
    if (!non_negative(x)) return false;
  }
  if (pickup && !fraction(*pickup)) return false;
  for (std::size_t i = 0; i < body_count; ++i) {
    const Resonance& r = body[i];
    // control divides by hz, so here zero is refused too, unlike in the plain list above.
    if (!(std::isfinite(r.hz) && r.hz > 0.0f && std::isfinite(r.q) && r.q > 0.0f && non_negative(r.gain))) {
      return false;
    }
  }
  return true;
}

Bank::Bank(const vorn_base::ProcessSpec& spec) noexcept : rate_(spec.rate) {
  for (auto& row : cos_) row.fill(1.0f);
}

// A xorshift step: state 0 would stay 0 for good, hence the non-zero seed in start. The last cast
// can round the largest states up to exactly 1.0.
float Bank::draw() noexcept {
  std::uint32_t x = generator_;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  generator_ = x;
  return static_cast<float>(static_cast<double>(x) * 0x1p-32);
}

void Bank::start(const Profile& profile, double frequency, double time) noexcept {
  profile_ = profile;
  const Profile& p = *profile_;
  f0_ = frequency;
  start_time_ = time;
  released = false;
  l1_ = l2_ = 0.0f;
  noise_amp_ = noise_step_ = 0.0f;
  bend = 0.0f;
  countdown_ = 0;

  // The seed comes from the start frame and the pitch in sixteenths of a hertz, so the same note
  // at the same time draws the same numbers and renders alike.
  const std::uint32_t frame = static_cast<std::uint32_t>(vorn_base::to_u64(time * rate_));
  const std::uint32_t pitch = vorn_base::to_u32(std::clamp(16.0 * f0_, 0.0, 4294967295.0));
  const std::uint32_t seed = (frame * 0x9E3779B9u) ^ (pitch * 0x85EBCA6Bu) ^ 0x6A09E667u;
  generator_ = seed == 0 ? 1 : seed;

  const std::size_t count = static_cast<std::size_t>(p.partials);
  const double b = static_cast<double>(p.stiffness);
  // The division by 1.1 leaves headroom for bend, vibrato and glide to raise a partial. At 48000
  // Hz the limit is 16000 / 1.1, about 14545 Hz, so a 440 Hz note without stiffness plays 33
  // partials (33 × 440 = 14520).
  const double limit = std::min(0.45 * rate_, 16000.0) / 1.1;
  played_ = 0;
  bool counting = true;
  for (std::size_t k = 1; k <= count; ++k) {
    const double kd = static_cast<double>(k);
    // Stiffness stretches the upper partials: with b = 0.0001, partial 32 lands at 32 × √1.1024,
    // about 33.6 times f0 instead of 32.
    inharmonic_[k - 1] = kd * f0_ * std::sqrt(1.0 + b * kd * kd);
    if (counting && inharmonic_[k - 1] < limit) {
      played_ = k;
    } else {
      counting = false;
    }
  }
  played_ = std::max<std::size_t>(played_, 1);
  // Rounds up to whole lanes, 33 played partials giving 40. The padding entries stay silent
  // because their amplitude and step are zeroed below and control writes no further than played_.
  lanes_ = std::min((played_ + lane - 1) / lane * lane, max_partials);

  std::array<double, max_partials> w{};
  double peak = 0.0;
  const double beta = static_cast<double>(p.position);
  for (std::size_t k = 1; k <= count; ++k) {
    const double kd = static_cast<double>(k);
    // A partial with a node at the excitation point gets almost nothing: at position 0.5 the even
    // partials vanish. A bow falls off as 1/k, a pluck as 1/k² and further with the finger's
    // width, and a pickup multiplies by k and by its own node pattern.
    double x = std::sin(std::numbers::pi * kd * beta);
    if (p.excitation.is_bow()) {
      x /= kd;
    } else {
      x = x * sinc(std::numbers::pi * kd * static_cast<double>(p.excitation.value)) / (kd * kd);
    }
    if (p.pickup) x *= kd * std::sin(std::numbers::pi * kd * static_cast<double>(*p.pickup));
    w[k - 1] = x;
    peak = std::max(peak, std::fabs(x));
  }
  // Scales the strongest partial to magnitude 1. At position 0 every weight is 0, and the test
  // keeps that from becoming a division by zero.
  const double norm = peak == 0.0 ? 0.0 : 1.0 / peak;
  weights_.fill(0.0f);
  for (std::size_t k = 0; k < count; ++k) weights_[k] = static_cast<float>(w[k] * norm);

  for (std::size_t i = 0; i < max_players; ++i) {
    amp_[i].fill(0.0f);
    step_[i].fill(0.0f);
  }
  const bool solo = p.players == 1;
  for (std::size_t i = 0; i < p.players; ++i) {
    // All five numbers are drawn even for a solo player who ignores four of them, so the sequence
    // doesn't depend on the player count. Reordering draws changes the rendered sound.
    const double u1 = draw(), u2 = draw(), u3 = draw(), u4 = draw(), u5 = draw();
    detune_[i] = solo ? 0.0f : static_cast<float>((2.0 * u1 - 1.0) * static_cast<double>(p.detune));
    onset_delay_[i] = solo ? 0.0f : static_cast<float>(u2 * static_cast<double>(p.stagger));
    vibrato_rate_[i] = solo ? p.vibrato_rate : static_cast<float>(static_cast<double>(p.vibrato_rate) * (0.85 + 0.3 * u3));
    vibrato_depth_[i] =
        solo ? p.vibrato_depth : static_cast<float>(static_cast<double>(p.vibrato_depth) * (0.7 + 0.6 * u4));
    vibrato_phase_[i] = static_cast<float>(u5);
    for (std::size_t j = 0; j < count; ++j) {
      if (p.excitation.is_bow()) {
        // Bowed partials begin at random phases; plucked ones begin at phase 0, where the output,
        // the imaginary part, is zero.
        const double u = draw();
        re_[i][j] = static_cast<float>(std::cos(two_pi * u));
        im_[i][j] = static_cast<float>(std::sin(two_pi * u));
      } else {
        re_[i][j] = 1.0f;
        im_[i][j] = 0.0f;
      }
    }
  }
}

void Bank::control(double t) noexcept {
  if (!profile_) return;
  const Profile& p = *profile_;
  const double e = t - start_time_;
  const double nyquist = 0.45 * rate_;
  const bool bow = p.excitation.is_bow();
  // Clamped at zero because a release time still ahead of t would otherwise turn the release decay
  // into growth.
  const double since_release = released ? std::max(t - release_time, 0.0) : 0.0;
  // Sharing the level keeps the sum from growing with the section: four players get a quarter
  // each.
  const double per_player = static_cast<double>(p.level) / static_cast<double>(p.players);
  constexpr float inv_period = 1.0f / static_cast<float>(control_period);

  for (std::size_t i = 0; i < p.players; ++i) {
    const double tau = e - static_cast<double>(onset_delay_[i]);
    const double delay = static_cast<double>(p.vibrato_delay);
    const double env = delay > 0.0 ? std::clamp(tau / delay, 0.0, 1.0) : 1.0;
    const double vibrato = std::sin(two_pi * (static_cast<double>(vibrato_phase_[i]) +
                                              static_cast<double>(vibrato_rate_[i]) * tau)) *
                           static_cast<double>(vibrato_depth_[i]) * env;
    const double glide_time = static_cast<double>(p.glide_time);
    const double glide =
        glide_time > 0.0 && tau > 0.0 ? static_cast<double>(p.glide_cents) * std::exp(-tau / glide_time) : 0.0;
    // Everything is added in cents before one conversion: a bend of 2 semitones with 10 cents of
    // detune is 210 cents, a ratio of about 1.129.
    const double ratio =
        std::exp2((100.0 * static_cast<double>(bend) + static_cast<double>(detune_[i]) + vibrato + glide) / 1200.0);
    const bool fret = p.fret_level > 0.0f && tau >= 0.0;
    const double ef = std::exp(-tau / 0.015);
    const double onset = static_cast<double>(p.onset);
    const double rise = onset > 0.0 ? smoothstep(std::clamp(tau / onset, 0.0, 1.0)) : 1.0;

    for (std::size_t k = 1; k <= played_; ++k) {
      const double f = inharmonic_[k - 1] * ratio;
      const double phase = two_pi * f / rate_;
      cos_[i][k - 1] = static_cast<float>(std::cos(phase));
      sin_[i][k - 1] = static_cast<float>(std::sin(phase));
      const double w = static_cast<double>(weights_[k - 1]);
      double a = 0.0;
      // A player whose stagger hasn't elapsed, or a partial pushed to the frequency ceiling, gets
      // target 0 and so ramps down over a period instead of clicking off.
      if (!(tau < 0.0 || f >= nyquist || w == 0.0)) {
        const double kd = static_cast<double>(k);
        const double omega2 = (two_pi * f) * (two_pi * f);
        if (bow) {
          // Higher partials build up more slowly: a 0.05 s attack becomes 0.07 s at partial 10. An
          // attack of 0 skips the division and speaks at once.
          const double ak = static_cast<double>(p.excitation.value) * (1.0 + 0.04 * kd);
          const double build = ak == 0.0 ? 1.0 : 1.0 - std::exp(-tau / ak);
          double body = 1.0;
          if (p.body_count > 0) {
            body = 0.0;
            for (std::size_t r = 0; r < p.body_count; ++r) {
              const double hz = static_cast<double>(p.body[r].hz);
              const double q = static_cast<double>(p.body[r].q);
              // Zero at the resonance, where the full gain applies, and symmetric in octaves: with
              // q = 2 an octave either way gives ±3, so the gain drops to 1/√10.
              const double detuning = q * (f / hz - hz / f);
              body += static_cast<double>(p.body[r].gain) / std::sqrt(1.0 + detuning * detuning);
            }
          }
          a = build * body * w;
        } else {
          // The loss grows with the square of frequency, so bright partials die first.
          const double held = static_cast<double>(p.loss.b1) + static_cast<double>(p.loss.b3) * omega2;
          a = std::exp(-held * tau) * rise * w;
          if (fret) {
            const double x = f / std::max(static_cast<double>(p.fret_hz), 1.0);
            const double x2 = x * x;
            // Fret noise favours the band from fret_hz to about eight times that. It isn't scaled
            // by the weight, though a weight of exactly 0 still excludes the partial.
            a += static_cast<double>(p.fret_level) * x2 / ((1.0 + x2) * (1.0 + x2 / 64.0)) / (kd * kd) * ef;
          }
        }
        if (released) {
          const double after = static_cast<double>(p.release.b1) + static_cast<double>(p.release.b3) * omega2;
          // Multiplies the decay already under way, so a released pluck keeps its ordinary loss as
          // well.
          a *= std::exp(-after * since_release);
        }
      }
      // Measured from the amplitude actually reached, so rounding in one ramp is taken up by the
      // next. A new note starts from 0, which spreads even an instant pluck over 32 samples.
      step_[i][k - 1] = (static_cast<float>(a * per_player) - amp_[i][k - 1]) * inv_period;
    }
  }

  const double level = static_cast<double>(p.noise_level);
  double target = 0.0;
  if (e >= 0.0) {
    if (bow) {
      const double g = std::exp(-std::max(e, 0.0) / std::max(static_cast<double>(p.excitation.value), 0.005));
      const double r = released ? std::exp(-since_release / 0.05) : 1.0;
      // Bow noise starts at four times noise_level and settles to one; the 0.005 floor keeps an
      // attack of 0 from dividing by zero.
      target = (3.0 * g + 1.0) * r * level;
    } else {
      target = std::exp(-e / 0.012) * level;
    }
  }
  noise_step_ = (static_cast<float>(target) - noise_amp_) * inv_period;
}

float Bank::step_frame() noexcept {
  const Profile& p = *profile_;
  // Lane sums in a fixed order keep the render exact while letting the
  // compiler run the lanes side by side.
  std::array<float, lane> acc{};
  for (std::size_t i = 0; i < p.players; ++i) {
    float* __restrict re = re_[i].data();
    float* __restrict im = im_[i].data();
    const float* __restrict c = cos_[i].data();
    const float* __restrict s = sin_[i].data();
    float* __restrict amp = amp_[i].data();
    const float* __restrict st = step_[i].data();
    for (std::size_t j = 0; j < lanes_; j += lane) {
      for (std::size_t l = 0; l < lane; ++l) {
        const std::size_t n = j + l;
        const float r = re[n] * c[n] - im[n] * s[n];
        const float m = re[n] * s[n] + im[n] * c[n];
        re[n] = r;
        im[n] = m;
        amp[n] += st[n];
        acc[l] += m * amp[n];
      }
    }
  }
  float out = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));

  // The countdown is 0 here on the last sample of a period. Repeated float rotations let the
  // phasor lengths drift, so they are brought back to 1; entries that were never set are 0 and are
  // divided by 1 instead.
  if (countdown_ == 0) {
    for (std::size_t i = 0; i < p.players; ++i) {
      for (std::size_t n = 0; n < lanes_; ++n) {
        const float mag = std::sqrt(re_[i][n] * re_[i][n] + im_[i][n] * im_[i][n]);
        const float d = mag != 0.0f ? mag : 1.0f;
        re_[i][n] /= d;
        im_[i][n] /= d;
      }
    }
  }

  noise_amp_ += noise_step_;
  if (noise_amp_ > 0.0f) {
    const float n = 2.0f * draw() - 1.0f;
    // Capped at 1, where the low-pass simply follows its input; a larger coefficient would
    // overshoot. The difference of the two low-passes leaves a band around noise_hz.
    const float c = static_cast<float>(std::min(two_pi * static_cast<double>(p.noise_hz) / rate_, 1.0));
    l1_ += c * (n - l1_);
    l2_ += c * (l1_ - l2_);
    out += noise_amp_ * (l1_ - l2_);
  }
  return out;
}

float Bank::sample(double t) noexcept {
  if (!profile_) return 0.0f;
  if (countdown_ == 0) {
    control(t);
    countdown_ = control_period;
  }
  --countdown_;
  return step_frame();
}

std::uint16_t Bank::render_cost() const noexcept {
  if (!profile_) return 1;
  const std::size_t work = static_cast<std::size_t>(profile_->players) * played_;
  // One unit per four partials, rounded up, plus 2: two players with 33 partials are 66, giving 17
  // + 2 = 19. The largest bank gives 130, well within 16 bits.
  return static_cast<std::uint16_t>((work + 3) / 4 + 2);
}

Result<Pool> Pool::create(std::size_t count, const vorn_base::ProcessSpec& spec) {
  if (!usable_rate(spec.rate)) return std::unexpected(Error::InvalidSampleRate);
  Pool pool;
  // Reserving first avoids moving the large banks while the vector fills.
  pool.banks_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) pool.banks_.emplace_back(spec);
  return pool;
}

}  // namespace vorn_dsp::partials
