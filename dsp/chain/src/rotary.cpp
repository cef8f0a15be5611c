/*
 * Splits the mono sum of the input at 800 Hz into two delay lines, then reads each line once per
 * output side at a delay, gain and brightness that follow a rotor's phase. Every frame, sounding
 * or idle, advances the control countdown, rotor speeds and phases, so the rotors keep turning
 * through silence. Parameter changes set targets that are smoothed every 16 frames, except the
 * four rise and fall times, which act at once. The idle calls leave the delay lines untouched, so
 * they suit a block whose lines are already clear, as the resting test requires.
 */
#include "dsp/chain/src/rotary.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/src/invariant.h"
#include "base/src/saturate.h"
#include "dsp/chain/src/walk.h"

namespace vorn_dsp::chain::rotary {

namespace {

constexpr double two_pi = 2.0 * std::numbers::pi;
constexpr double root_half = 0.7071067811865476;

// The factor is 0.6 / 343 + 0.0011, the longest reflection delay in process at a doppler of 2,
// without the 2 frames added there. At 48000 Hz it gives 136 frames. Changing the radius or offset
// in process means changing this too.
std::size_t line_frames(double rate) noexcept {
  return vorn_base::to_usize(std::floor(0.002849271137026239 * rate));
}

float narrow(double x) noexcept { return static_cast<float>(x); }

}  // namespace

Rotary::Rotary(std::span<const double> values, std::uint64_t seed, const vorn_base::ProcessSpec& spec)
    : rate_(spec.rate), horn_line_(line_frames(spec.rate)), drum_line_(line_frames(spec.rate)) {
  VORN_INVARIANT(values.size() >= rows.size(), "a rotary block is built from thirteen values");
  // Averages the squared drum gain over one turn so that the scaled gain has an RMS of 1. The mean
  // is 0.59375, giving a norm of about 1.298. The gain formula must match the one in process.
  double drum = 0.0;
  for (int k = 0; k < 256; ++k) {
    const double g = 0.5 + 0.25 * (1.0 + std::cos(two_pi * k / 256.0));
    drum += g * g;
  }
  drum_norm_ = 1.0 / std::sqrt(drum / 256.0);

  for (std::size_t i = 0; i < smoothed; ++i) smooth_[i] = util::smooth(rows, values, row_of[i], spec.rate);
  // The row holds decibels but the smoother runs on linear gain, so the start value is converted
  // here and later targets in set: 0 dB gives 1, -20 dB gives 0.1.
  const std::size_t horn_db = row_of[horn_gain];
  smooth_[horn_gain] = util::Smooth::glide(std::pow(10.0, values[horn_db] / 20.0), rows[horn_db].glide_seconds, spec.rate);
  horn_normalise();

  // Each band runs the same second-order section twice, so both sides of the 800 Hz split are
  // fourth order.
  const biquad::Coefficients lp = util::rbj(biquad::FilterType::Lowpass, spec.rate, 800.0, root_half, 0.0);
  const biquad::Coefficients hp = util::rbj(biquad::FilterType::Highpass, spec.rate, 800.0, root_half, 0.0);
  lp_[0].coefficients = lp_[1].coefficients = lp;
  hp_[0].coefficients = hp_[1].coefficients = hp;
  // The cap keeps the corner below half the rate; it takes over under about 12222 Hz.
  top_.coefficients = util::rbj(biquad::FilterType::Lowpass, spec.rate, std::min(0.45 * spec.rate, 5500.0), root_half, 0.0);

  // Both phases come from one stream, horn first, so the draw order is part of what a seed
  // reproduces.
  util::Pcg32 random = util::Pcg32::stream(seed, 0);
  rotor_[0].phase = random.uniform();
  rotor_[1].phase = random.uniform();

  // Rotors start at their target speed rather than spinning up. A speed value between 0.45 and
  // 0.55 starts slow.
  fast_ = smooth_[speed].current > 0.55;
  rotor_[0].speed = fast_ ? smooth_[horn_fast].current : smooth_[horn_slow].current;
  rotor_[1].speed = fast_ ? smooth_[drum_fast].current : smooth_[drum_slow].current;

  for (std::size_t i = 0; i < 4; ++i) times_[i] = values[first_time + i];
  recompute_slews();
  fresh_poles();
  // Fills the microphone directions, which have no initial values. It must follow the smoother
  // setup it reads.
  control();
}

// One-pole coefficients: after the set time the gap to the target speed has shrunk to about 37 %.
// One second at 48000 Hz gives about 0.0000208 per frame; a time of zero gives 1, an immediate
// jump.
void Rotary::recompute_slews() noexcept {
  for (std::size_t i = 0; i < 4; ++i) slews_[i] = 1.0 - std::exp(-1.0 / (times_[i] * rate_));
}

// Sets the brightness filter coefficients and also zeroes their state, which is why reset calls
// it. Corners are held to 0.49 of the rate, so at 4000 Hz the 2000 Hz one becomes 1960.
void Rotary::fresh_poles() noexcept {
  const double d = std::exp(-two_pi * std::min(2000.0, 0.49 * rate_) / rate_);
  const double r = std::exp(-two_pi * std::min(3000.0, 0.49 * rate_) / rate_);
  for (std::size_t ch = 0; ch < 2; ++ch) {
    direct_[ch] = OnePole{d, 0.0};
    reflect_[ch] = OnePole{r, 0.0};
  }
}

// Sums direct and reflected power over a turn, as if the two were uncorrelated, so loudness holds
// as the reflection level changes. With no reflection the mean is about 0.357 and the norm 1.674;
// full reflection doubles the power and gives 1.184.
void Rotary::horn_normalise() noexcept {
  const double refl = smooth_[reflection].current;
  double sum = 0.0;
  for (int k = 0; k < 256; ++k) {
    const double c = std::cos(two_pi * k / 256.0);
    const double u = ((1.0 + c) / 2.0) * ((1.0 + c) / 2.0);
    const double v = ((1.0 - c) / 2.0) * ((1.0 - c) / 2.0);
    const double a = 0.25 + 0.75 * u;
    const double b = refl * (0.25 + 0.75 * v);
    sum += a * a + b * b;
  }
  horn_norm_ = 1.0 / std::sqrt(sum / 256.0);
}

// Places the horn microphones at plus and minus w, and the drum's at half that angle. Width 0
// makes both sides identical; width 1 puts the horn pair 180 degrees apart and the drum pair 90.
void Rotary::directions() noexcept {
  const double w = smooth_[width].current * std::numbers::pi / 2.0;
  horn_dir_[0][0] = -std::sin(w);
  horn_dir_[0][1] = std::cos(w);
  horn_dir_[1][0] = std::sin(w);
  horn_dir_[1][1] = std::cos(w);
  drum_dir_[0][0] = std::sin(-w / 2.0);
  drum_dir_[0][1] = std::cos(w / 2.0);
  drum_dir_[1][0] = std::sin(w / 2.0);
  drum_dir_[1][1] = std::cos(w / 2.0);
}

void Rotary::set(std::size_t param, double value) noexcept {
  switch (param) {
    case row_of[speed]: smooth_[speed].target = value; break;
    case row_of[horn_slow]: smooth_[horn_slow].target = value; break;
    case row_of[horn_fast]: smooth_[horn_fast].target = value; break;
    case row_of[drum_slow]: smooth_[drum_slow].target = value; break;
    case row_of[drum_fast]: smooth_[drum_fast].target = value; break;
    case first_time:
    case first_time + 1:
    case first_time + 2:
    case first_time + 3:
      times_[param - first_time] = value;
      recompute_slews();
      break;
    case row_of[doppler]: smooth_[doppler].target = value; break;
    case row_of[width]: smooth_[width].target = value; break;
    case row_of[horn_gain]: smooth_[horn_gain].target = std::pow(10.0, value / 20.0); break;
    case row_of[reflection]: smooth_[reflection].target = value; break;
    default: break;
  }
}

// Advances by 16 frames because it runs once per 16-frame countdown. The normalisation takes 256
// cosines, so it is redone only when the reflection level has moved.
void Rotary::control() noexcept {
  const double refl_before = smooth_[reflection].current;
  for (auto& s : smooth_) s.advance(16);
  if (smooth_[reflection].current != refl_before) horn_normalise();
  // Between 0.45 and 0.55 the previous choice stands, so a value hovering near the middle does not
  // flip the rotors back and forth.
  if (smooth_[speed].current > 0.55) fast_ = true;
  if (smooth_[speed].current < 0.45) fast_ = false;
  directions();
}

void Rotary::turn() noexcept {
  if (util::control_due(countdown_)) control();
  const double targets[2] = {fast_ ? smooth_[horn_fast].current : smooth_[horn_slow].current,
                             fast_ ? smooth_[drum_fast].current : smooth_[drum_slow].current};
  for (std::size_t i = 0; i < 2; ++i) {
    Rotor& r = rotor_[i];
    // Even slews are rise times and odd ones fall times, horn pair first.
    const double c = targets[i] > r.speed ? slews_[2 * i] : slews_[2 * i + 1];
    r.speed += c * (targets[i] - r.speed);
    r.phase += r.speed / rate_;
    // One subtraction is enough while a rotor turns less than a full cycle per frame.
    if (r.phase >= 1.0) r.phase -= 1.0;
  }
}

void Rotary::process(float& left, float& right) noexcept {
  turn();
  const double th = two_pi * rotor_[0].phase;
  const double td = two_pi * rotor_[1].phase;
  const double sh = std::sin(th), ch = std::cos(th);
  const double sd = std::sin(td), cd = std::cos(td);

  const float m = (left + right) * 0.5f;
  const float low = narrow(lp_[1].process(narrow(lp_[0].process(m))));
  const float high = narrow(top_.process(narrow(hp_[1].process(narrow(hp_[0].process(m))))));
  horn_line_.write(high);
  drum_line_.write(low);

  const double rh = 0.15 * smooth_[doppler].current * rate_ / 343.0;
  const double rd = 0.1 * smooth_[doppler].current * rate_ / 343.0;
  const double b = 0.0011 * rate_ + 2.0;
  float out[2];
  for (std::size_t side = 0; side < 2; ++side) {
    // Cosine of the angle between horn and microphone: 1 facing it, -1 facing away.
    const double p = sh * horn_dir_[side][0] + ch * horn_dir_[side][1];
    const double q = sd * drum_dir_[side][0] + cd * drum_dir_[side][1];
    // The delay is shortest when facing. At 48000 Hz and doppler 1 it swings from 2 to about 44
    // frames, and that movement makes the pitch shift.
    const double x = horn_line_.read(rh * (1.0 - p) + 2.0);
    OnePole& dp = direct_[side];
    dp.y = x + dp.c * (dp.y - x);
    const double u = ((1.0 + p) / 2.0) * ((1.0 + p) / 2.0);
    // Facing, u is 1 and the unfiltered signal passes at full gain; facing away, u is 0 and only
    // the low-passed signal remains, at a quarter.
    const double direct = (0.25 + 0.75 * u) * ((1.0 - u) * dp.y + u * x);
    // The reflection uses the opposite sense of p, so it is nearest and loudest when the horn
    // points away.
    const double r = horn_line_.read(rh * (1.0 + p) + b);
    OnePole& rp = reflect_[side];
    rp.y = r + rp.c * (rp.y - r);
    const double v = ((1.0 - p) / 2.0) * ((1.0 - p) / 2.0);
    const double reflected = smooth_[reflection].current * (0.25 + 0.75 * v) * rp.y;
    const double horn = (direct + reflected) * horn_norm_ * smooth_[horn_gain].current;
    const double drum = drum_line_.read(rd * (1.0 - q) + 2.0) * (0.5 + 0.25 * (1.0 + q)) * drum_norm_;
    out[side] = narrow(horn + drum);
  }
  left = out[0];
  right = out[1];
}

void Rotary::idle() noexcept {
  turn();
  for (biquad::Biquad* f : {&lp_[0], &lp_[1], &hp_[0], &hp_[1], &top_})
    util::settle(*f);
  for (std::size_t side = 0; side < 2; ++side) {
    // What process does to these states with zero input.
    if (direct_[side].y != 0.0) direct_[side].y *= direct_[side].c;
    if (reflect_[side].y != 0.0) reflect_[side].y *= reflect_[side].c;
  }
}

// Advances the clocks as repeated single idle calls would, but with less work. While a smoother
// moves, control results differ from step to step, so it falls back to single frames.
void Rotary::idle(std::size_t frames) noexcept {
  if (std::any_of(std::begin(smooth_), std::end(smooth_), [](const util::Smooth& v) { return v.moving(); })) {
    for (std::size_t i = 0; i < frames; ++i) idle();
    return;
  }
  // Nothing glides, so every control step does what the first one does.
  const std::size_t all = frames;
  bool controlled = false;
  while (frames > 0) {
    if (countdown_ == 0) {
      countdown_ = 16;
      if (!controlled) control();
      controlled = true;
    }
    // Runs end at control boundaries: with 5 left on the countdown, 40 frames split into 5, 16, 16
    // and 3, leaving 13.
    const auto run = static_cast<std::uint32_t>(std::min<std::size_t>(frames, countdown_));
    const double targets[2] = {fast_ ? smooth_[horn_fast].current : smooth_[horn_slow].current,
                               fast_ ? smooth_[drum_fast].current : smooth_[drum_slow].current};
    for (std::size_t i = 0; i < 2; ++i) {
      Rotor& r = rotor_[i];
      std::uint32_t k = 0;
      for (; k < run; ++k) {
        const double c = targets[i] > r.speed ? slews_[2 * i] : slews_[2 * i + 1];
        const double speed = r.speed + c * (targets[i] - r.speed);
        // Once a step no longer changes the speed, later ones with the same target will not
        // either, so the slew can be skipped.
        if (util::same(speed, r.speed)) break;
        r.speed = speed;
        r.phase += r.speed / rate_;
        if (r.phase >= 1.0) r.phase -= 1.0;
      }
      // At its speed: the same step each frame.
      const double step = r.speed / rate_;
      // Adds the step frame by frame because one multiplication would round differently from turn.
      for (; k < run; ++k) {
        r.phase += step;
        if (r.phase >= 1.0) r.phase -= 1.0;
      }
    }
    countdown_ -= run;
    frames -= run;
  }
  for (biquad::Biquad* f : {&lp_[0], &lp_[1], &hp_[0], &hp_[1], &top_}) util::settle(*f, all);
  for (std::size_t side = 0; side < 2; ++side) {
    for (OnePole* p : {&direct_[side], &reflect_[side]})
      util::decay(p->y, all, [c = p->c](double y) { return y != 0.0 ? y * c : y; });
  }
}

// Clears the audio state only; rotor speeds, phases, smoothers and the countdown carry on.
void Rotary::reset() noexcept {
  for (biquad::Biquad* f : {&lp_[0], &lp_[1], &hp_[0], &hp_[1], &top_}) f->clear();
  horn_line_.clear();
  drum_line_.clear();
  fresh_poles();
}

bool Rotary::rests() const noexcept {
  for (const biquad::Biquad* f : {&lp_[0], &lp_[1], &hp_[0], &hp_[1], &top_})
    if (!f->faint()) return false;
  // The negated comparison makes a NaN state count as not resting.
  for (std::size_t side = 0; side < 2; ++side)
    if (!(std::fabs(direct_[side].y) < 1e-60) || !(std::fabs(reflect_[side].y) < 1e-60)) return false;
  return horn_line_.is_clear() && drum_line_.is_clear();
}

// At 48000 Hz this is 960 + 512 = 1472 frames.
std::uint64_t Rotary::tail_frames() const noexcept {
  return vorn_base::sat_add(vorn_base::to_u64(std::floor(0.02 * rate_)), 512);
}

}  // namespace vorn_dsp::chain::rotary
