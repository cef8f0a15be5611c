/*
 * Produces the side-chain frame a dynamics block listens to, from its own input, another track, or
 * a note or beat level held with a decay. signal() runs once per frame and glides the key gain
 * itself, while control() advances the filter frequencies and decay 16 frames at a time, so the
 * owner has to call both. Coefficients are shared by the two channels; filter histories are not.
 */
#include "dsp/chain/src/dynamics_key.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace vorn_dsp::chain::dynamics {

using vorn_base::Frame;

namespace {

constexpr double butterworth_q = 0.7071067811865476;

constexpr const auto& rows = params::key;
constexpr std::size_t highpass_row = params::index(rows, "key_highpass");
constexpr std::size_t lowpass_row = params::index(rows, "key_lowpass");
constexpr std::size_t decay_row = params::index(rows, "key_decay");
constexpr std::size_t gain_db_row = params::index(rows, "key_gain_db");

biquad::Coefficients designed(biquad::FilterType type, double rate, double frequency) noexcept {
  return util::rbj(type, rate, frequency, butterworth_q, 0.0);
}


// A filter that is switched off is not run, so its history stays as it was until it is switched on
// again.
float filtered(float x, biquad::Biquad& hp, biquad::Biquad& lp, bool hp_on, bool lp_on) noexcept {
  if (hp_on) x = static_cast<float>(hp.process(static_cast<double>(x)));
  if (lp_on) x = static_cast<float>(lp.process(static_cast<double>(x)));
  return x;
}

}  // namespace

Key::Key(KeySource source_, const vorn_base::ProcessSpec& spec, double highpass_hz, double lowpass_hz,
         double decay_seconds, double gain_db) noexcept
    : source(source_),
      key_highpass(util::Smooth::glide(highpass_hz, rows[highpass_row].glide_seconds, spec.rate)),
      key_lowpass(util::Smooth::glide(lowpass_hz, rows[lowpass_row].glide_seconds, spec.rate)),
      key_decay(util::Smooth::glide(decay_seconds, rows[decay_row].glide_seconds, spec.rate)),
      key_gain_db(util::Smooth::glide(gain_db, rows[gain_db_row].glide_seconds, spec.rate)),
      decay_coefficient(util::time_coefficient(decay_seconds, spec.rate)) {
  design(spec.rate);
}

// The highpass is designed at 1 Hz or above even when its row holds 0; signal() bypasses it below
// 1 Hz, so the clamped design goes unheard.
void Key::design(double rate) noexcept {
  const biquad::Coefficients hp =
      designed(biquad::FilterType::Highpass, rate, std::max(key_highpass.current, 1.0));
  const biquad::Coefficients lp = designed(biquad::FilterType::Lowpass, rate, key_lowpass.current);
  for (auto& f : highpass) f.coefficients = hp;
  for (auto& f : lowpass) f.coefficients = lp;
}

// Rows count from the key table's own start, so a block subtracts the index of its first key row
// before calling. Other rows are ignored.
void Key::set(std::size_t row, double value) noexcept {
  switch (row) {
    case highpass_row: key_highpass.target = value; break;
    case lowpass_row: key_lowpass.target = value; break;
    case decay_row: key_decay.target = value; break;
    case gain_db_row: key_gain_db.target = value; break;
    default: break;
  }
}

void Key::control(double rate) noexcept {
  // Taken before the advance so that the final step onto the target is designed too.
  const bool filters_moving = key_highpass.moving() || key_lowpass.moving();
  key_highpass.advance(16);
  key_lowpass.advance(16);
  if (filters_moving) design(rate);
  if (key_decay.moving()) {
    key_decay.advance(16);
    decay_coefficient = util::time_coefficient(key_decay.current, rate);
  }
}

Frame Key::signal(Frame in, const KeyInputs& keys) noexcept {
  key_gain_db.advance(1);
  // Comparing bit patterns calls pow only when the gain has changed, and a NaN gain still matches
  // itself. A gain of -6 dB gives about 0.501.
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(key_gain_db.current);
  if (bits != last_gain_db) {
    last_gain_db = bits;
    last_gain = std::pow(10.0, key_gain_db.current / 20.0);
  }
  const auto g = static_cast<float>(last_gain);

  if (source.type == KeySource::Type::Notes || source.type == KeySource::Type::Beat) {
    const double level = util::tame(source.type == KeySource::Type::Notes ? keys.notes : keys.beat);
    // A peak hold: with 0.8 held, a coefficient of 0.5 and a new level of 0.3, the decayed 0.4
    // wins. Gain is applied after the hold, so changing it rescales a level already held.
    double decayed = held * decay_coefficient;
    if (decayed < 1e-9) decayed = 0.0;
    held = level > decayed ? level : decayed;  // a NaN level keeps the decayed hold
    const float v = g * static_cast<float>(held);
    return Frame{v, v};
  }

  Frame x = in;
  // A track index beyond the supplied frames is heard as silence.
  if (source.type == KeySource::Type::Track)
    x = source.track < keys.tracks.size() ? Frame{util::tame(keys.tracks[source.track].left),
                                                  util::tame(keys.tracks[source.track].right)}
                                          : Frame{};
  // The ends of the ranges mean off: below 1 Hz for the highpass, 20000 Hz and up for the lowpass.
  const bool hp_on = key_highpass.current >= 1.0;
  const bool lp_on = key_lowpass.current < 20000.0;
  const float l = filtered(x.left, highpass[0], lowpass[0], hp_on, lp_on);
  const float r = filtered(x.right, highpass[1], lowpass[1], hp_on, lp_on);
  return Frame{l * g, r * g};
}

// Clears only signal memory; parameters, glides, coefficients and the cached gain carry on
// unchanged.
void Key::reset() noexcept {
  for (auto& f : highpass) f.clear();
  for (auto& f : lowpass) f.clear();
  held = 0.0;
}

}  // namespace vorn_dsp::chain::dynamics
