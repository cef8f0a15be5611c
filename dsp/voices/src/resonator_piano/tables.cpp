/*
 * Checks key descriptions and derives the per-string values that a strike reads instead of
 * computing. Tables::make runs key_ok over the whole set before it derives anything, so
 * Derived::make and Voice::start_with can index the optional lists by their checked sizes. The
 * derived per-string lists follow the order in which start_with walks partials, body modes and
 * their strings. strip_at is the one lookup here that depends on the strike, through its felt and
 * velocity.
 */
#include "dsp/voices/src/resonator_piano/tables.h"

#include <algorithm>
#include <cmath>

namespace vorn_dsp::resonator_piano {
namespace {

// The range checks below all pass through this test, so a NaN or an infinity fails them whatever
// the bounds.
bool finite(float v) { return std::isfinite(v); }
bool within(float v, float lo, float hi) { return finite(v) && v >= lo && v <= hi; }
bool magnitude(float v, float limit) { return finite(v) && std::fabs(v) <= limit; }
bool positive_at_most(float v, float hi) { return finite(v) && v > 0.0f && v <= hi; }

bool all(const std::vector<float>& values, float limit) {
  return std::all_of(values.begin(), values.end(), [&](float v) { return magnitude(v, limit); });
}

// An empty list means the key does without that feature; otherwise its size must match exactly,
// such as 96 * 16 = 1536 values for 96 partials.
bool per_partial(std::size_t size, std::size_t partials, std::size_t per) { return size == 0 || size == partials * per; }

// The decay time must be above zero because start_with divides by it.
bool partial_ok(const Partial& p) {
  if (!(finite(p.hz) && p.hz > 0.0f) || !finite(p.level_db) || !finite(p.velocity_db)) return false;
  if (p.strings.empty() || p.strings.size() > 3) return false;
  for (const auto& s : p.strings) {
    if (!finite(s.detune) || !(finite(s.t60) && s.t60 > 0.0f) || !(finite(s.gain) && s.gain >= 0.0f) ||
        !magnitude(s.phase, 8.0f))
      return false;
  }
  return true;
}

bool knock_entry_ok(const KnockEntry& e, bool is_mode) {
  if (!(finite(e.hz) && e.hz > 0.0f) || !(finite(e.level_db) && e.level_db <= 40.0f) ||
      !positive_at_most(e.t60_s, 60.0f))
    return false;
  return !is_mode || e.polarity == 1.0f || e.polarity == -1.0f;
}

bool laws_ok(const std::vector<VelocityLaw>& laws, std::size_t count) {
  if (!laws.empty() && laws.size() != count) return false;
  return std::all_of(laws.begin(), laws.end(),
                     [](const VelocityLaw& l) { return magnitude(l.s, 200.0f) && magnitude(l.q, 200.0f); });
}

// A count of 1 shares one pan between the strings; otherwise there is one for each string. key_ok
// has checked the partials before this runs, so they have one to three strings and a count of 0
// fails here too.
bool partial_pans_ok(const std::vector<PartialPan>& pans, const std::vector<Partial>& partials) {
  if (!pans.empty() && pans.size() != partials.size()) return false;
  for (std::size_t i = 0; i < pans.size(); ++i) {
    const auto& pp = pans[i];
    if (pp.count != 1 && pp.count != partials[i].strings.size()) return false;
    if (pp.count > 3) return false;
    for (std::size_t j = 0; j < pp.count; ++j) {
      if (!pan_ok(pp.entries[j])) return false;
    }
  }
  return true;
}

// An empty list passes here only when `count` is zero, because start_with reads a rate for each
// partial and body mode of a damped key without testing the size.
bool rates_ok(const std::vector<float>& rates, std::size_t count) {
  return rates.size() == count &&
         std::all_of(rates.begin(), rates.end(), [](float r) { return within(r, 0.0f, 10000.0f); });
}

bool key_ok(const Key& k) {
  if (!within(k.rise_s, 0.0f, 0.5f) || !within(k.delay_s, 0.0f, 0.05f) || !finite(k.velocity_curve_db) ||
      !magnitude(k.decay_velocity_oct, 4.0f))
    return false;
  const auto& x = k.excitation;
  if (!magnitude(x.slope_db, 120.0f) || !magnitude(x.bright_db, 60.0f) || !within(x.bright_power, 0.0f, 4.0f) ||
      !within(x.contact_s, 0.0f, 0.01f) || !within(x.contact_exponent, 0.0f, 4.0f) || !within(x.rolloff, 0.0f, 16.0f))
    return false;
  const std::size_t n = k.partials.size();
  if (n > 96 || k.body.size() > 72) return false;
  if (!per_partial(k.hammer.size(), n, 16) || !all(k.hammer, 160.0f)) return false;
  if (!per_partial(k.voicing.size(), n, 1)) return false;
  for (const auto& v : k.voicing) {
    if (!magnitude(v[0], 80.0f) || !magnitude(v[1], 80.0f)) return false;
  }
  if (!per_partial(k.strip.size(), n, 16) || !all(k.strip, 160.0f)) return false;
  if ((k.strip_contact.size() != 0 && k.strip_contact.size() != 16) || !all(k.strip_contact, 8.0f)) return false;
  if ((k.voicing_contact.size() != 0 && k.voicing_contact.size() != 2) || !all(k.voicing_contact, 4.0f)) return false;
  if (!std::all_of(k.partials.begin(), k.partials.end(), partial_ok)) return false;
  if (!std::all_of(k.body.begin(), k.body.end(), partial_ok)) return false;

  const auto& kn = k.knock;
  if (!kn.modes.empty() || !kn.noise.empty()) {
    if (!positive_at_most(kn.pulse_s, 0.02f) || !within(kn.pulse_exponent, 0.0f, 2.0f) ||
        !magnitude(kn.slope_db, 120.0f))
      return false;
    if (!laws_ok(kn.mode_laws, kn.modes.size()) || !laws_ok(kn.noise_laws, kn.noise.size())) return false;
  }
  if (kn.modes.size() > 64 || kn.noise.size() > 32) return false;
  for (const auto& e : kn.modes) {
    if (!knock_entry_ok(e, true)) return false;
  }
  for (const auto& e : kn.noise) {
    if (!knock_entry_ok(e, false)) return false;
  }

  const auto& im = k.image;
  if ((!im.knock_modes.empty() && im.knock_modes.size() != kn.modes.size()) ||
      (!im.knock_noise.empty() && im.knock_noise.size() != kn.noise.size()) || !magnitude(im.knock_lag_s, 0.005f))
    return false;
  if (!partial_pans_ok(im.partials, k.partials) || !partial_pans_ok(im.body, k.body)) return false;
  if (!std::all_of(im.knock_modes.begin(), im.knock_modes.end(), pan_ok)) return false;
  for (const auto& b : im.knock_noise) {
    if (!within(b.left_db, -60.0f, 12.0f) || !within(b.right_db, -60.0f, 12.0f) || !within(b.correlation, 0.0f, 1.0f))
      return false;
  }

  if (k.longitudinal.size() > 4) return false;
  if (!k.longitudinal.empty()) {
    for (const auto& m : k.longitudinal) {
      if (!(finite(m.hz) && m.hz > 0.0f) || !within(m.level_db, -60.0f, 80.0f) || !positive_at_most(m.t60_s, 10.0f))
        return false;
    }
    if (!positive_at_most(k.spread_hz, 4000.0f) || !within(k.left_db, -60.0f, 12.0f) ||
        !within(k.right_db, -60.0f, 12.0f))
      return false;
  }

  // A zero f0 switches dispersion off, and the other two values then go unchecked.
  if (k.arrival.f0 != 0.0f) {
    if (!within(k.arrival.f0, 4.0f, 10000.0f) || !within(k.arrival.b, 0.0f, 0.1f) ||
        !within(k.arrival.board, 0.0f, 1.0f))
      return false;
  }

  // A damped key needs complete rate lists and a landing time above zero; an undamped key must
  // carry no rates at all.
  const auto& d = k.damper;
  if (d.damped) {
    if (!rates_ok(d.partial_rates, n) || !rates_ok(d.body_rates, k.body.size())) return false;
    if (!(d.landing_s > 0.0f)) return false;
  } else if (!d.partial_rates.empty() || !d.body_rates.empty()) {
    return false;
  }
  return within(d.delay_s, 0.0f, 0.1f) && within(d.landing_s, 0.0f, 0.1f) && within(d.buzz, 0.0f, 100.0f) &&
         within(d.thump_db, -120.0f, 40.0f) && within(d.thump_pulse_s, 0.0f, 0.02f);
}

// Gives (sin, cos) times the gain for left, then for right, which start_with multiplies with the
// mode's complex amplitude. A left level of -20 dB at phase 0 gives 0 and 0.1.
std::array<float, 4> pan_image(const Pan& p) {
  const double l = std::pow(10.0, static_cast<double>(p.left_db) / 20.0);
  const double r = std::pow(10.0, static_cast<double>(p.right_db) / 20.0);
  return {static_cast<float>(std::sin(static_cast<double>(p.left_phase)) * l),
          static_cast<float>(std::cos(static_cast<double>(p.left_phase)) * l),
          static_cast<float>(std::sin(static_cast<double>(p.right_phase)) * r),
          static_cast<float>(std::cos(static_cast<double>(p.right_phase)) * r)};
}

// Gain 1 and no phase turn on both sides, so both channels get the mode as it is.
constexpr std::array<float, 4> centred = {0.0f, 1.0f, 0.0f, 1.0f};

}  // namespace

bool pan_ok(const Pan& p) {
  return within(p.left_db, -60.0f, 12.0f) && magnitude(p.left_phase, 8.0f) && within(p.right_db, -60.0f, 12.0f) &&
         magnitude(p.right_phase, 8.0f);
}

Derived Derived::make(const Key& key) {
  Derived d;
  const std::size_t partials = key.partials.size();
  const double spread = std::max(static_cast<double>(key.spread_hz), 0.001);
  const bool dispersive = key.arrival.b > 0.0f && key.arrival.f0 > 0.0f;

  // `index` counts partials first and body modes after them, so the body's own lists are read at
  // index - partials.
  auto add = [&](const Partial& p, std::size_t index, bool is_partial) {
    const PartialPan* pan = nullptr;
    if (is_partial) {
      if (index < key.image.partials.size()) pan = &key.image.partials[index];
    } else if (index - partials < key.image.body.size()) {
      pan = &key.image.body[index - partials];
    }
    for (std::size_t j = 0; j < p.strings.size(); ++j) {
      const String& s = p.strings[j];
      const double f = static_cast<double>(p.hz) + static_cast<double>(s.detune);
      double weight = 0.0;
      if (is_partial) {
        for (const auto& m : key.longitudinal) {
          // A bell curve around half the longitudinal mode's frequency, because ring_longitudinal
          // squares the drive and squaring doubles a tone's frequency. For a mode at 1000 Hz, a
          // string at 500 Hz weighs 1 and one a full spread away about 0.61.
          const double z = (f - 0.5 * static_cast<double>(m.hz)) / spread;
          weight += std::exp(-0.5 * z * z);
        }
      }
      d.longitudinal_weight.push_back(static_cast<float>(weight));
      double arrival = 1.0;
      if (is_partial && dispersive) {
        const double ratio = f / static_cast<double>(key.arrival.f0);
        // The share of the key's delay after which this string starts; higher partials start
        // earlier. With b = 0.001 and f ten times f0, w is about 0.092 and the share about 0.88.
        const double w = (std::sqrt(1.0 + 4.0 * static_cast<double>(key.arrival.b) * ratio * ratio) - 1.0) / 2.0;
        arrival = std::clamp(std::sqrt(1.0 + w) / (1.0 + 2.0 * w), 0.0, 1.0);
      }
      d.arrival.push_back(arrival);
      // The first partial keeps the full rise time. For the others it shrinks from 700 Hz upward:
      // 1400 Hz gives about 0.35, and the floor of 0.2 is reached near 2050 Hz.
      d.rise_scale.push_back(is_partial && index == 0 ? 1.0 : std::clamp(std::pow(std::max(f, 1.0) / 700.0, -1.5), 0.2, 1.0));
      d.phase.push_back({std::cos(static_cast<double>(s.phase)), std::sin(static_cast<double>(s.phase))});
      if (pan == nullptr) {
        d.image.push_back(centred);
      } else {
        d.image.push_back(pan_image(pan->entries[pan->count < 2 ? 0 : j]));
      }
    }
    double gains = 0.0;
    for (const auto& s : p.strings) gains += static_cast<double>(s.gain) * static_cast<double>(s.gain);
    // Sums power, so two strings of gain 1 at 0 dB add 2. start_with compares it with the strike's
    // own sum to scale the damper's view of the motion.
    d.energy += std::pow(10.0, static_cast<double>(p.level_db) / 10.0) * gains;
  };
  for (std::size_t i = 0; i < partials; ++i) add(key.partials[i], i, true);
  for (std::size_t i = 0; i < key.body.size(); ++i) add(key.body[i], partials + i, false);

  for (std::size_t i = 0; i < key.knock.modes.size(); ++i) {
    d.knock_mode_image.push_back(i < key.image.knock_modes.size() ? pan_image(key.image.knock_modes[i]) : centred);
  }
  for (std::size_t i = 0; i < key.knock.noise.size(); ++i) {
    if (i < key.image.knock_noise.size()) {
      const auto& b = key.image.knock_noise[i];
      const double g = std::clamp(static_cast<double>(b.correlation), 0.0, 1.0);
      // The last two values are mixing weights whose squares add up to 1, so a correlation of 0.6
      // is paired with 0.8.
      d.knock_noise_image.push_back({static_cast<float>(std::pow(10.0, static_cast<double>(b.left_db) / 20.0)),
                                     static_cast<float>(std::pow(10.0, static_cast<double>(b.right_db) / 20.0)),
                                     static_cast<float>(g), static_cast<float>(std::sqrt(1.0 - g * g))});
    } else {
      d.knock_noise_image.push_back({1.0f, 1.0f, 1.0f, 0.0f});
    }
  }
  return d;
}

Result<Tables> Tables::make(std::vector<Key> keys, float reference_velocity) {
  if (!(reference_velocity >= 0.0f && reference_velocity <= 1.0f)) return std::unexpected(Error::InvalidParameter);
  Tables t;
  t.by_midi_.fill(no_key);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Key& k = keys[i];
    // The map starts out filled with no_key, so an entry already set reveals a duplicate key. As
    // at most 128 different keys can pass, the position fits sixteen bits.
    if (k.midi > 127 || t.by_midi_[k.midi] != no_key || !key_ok(k)) return std::unexpected(Error::InvalidParameter);
    t.by_midi_[k.midi] = static_cast<std::uint16_t>(i);
  }
  t.derived_.reserve(keys.size());
  // Derived values are read from `keys` before it is moved away, and both lists keep the same
  // positions, so one index serves both.
  for (const auto& k : keys) t.derived_.push_back(Derived::make(k));
  t.keys_ = std::move(keys);
  t.reference_velocity_ = reference_velocity;
  return t;
}

// Interpolates between felt rows and velocity columns. No felt, a NaN felt or a short row gives 0
// dB.
double strip_at(const float* row, std::size_t count, double felt, double velocity) {
  if (count < 16 || !(felt > 0.0)) return 0.0;
  felt = std::min(felt, 1.0);
  constexpr double columns[4] = {0.3125, 0.5625, 0.8125, 1.0};
  auto along = [&](std::size_t r) {
    const float* v = row + 4 * r;
    if (!(velocity > columns[0])) return static_cast<double>(v[0]);
    if (velocity > columns[3]) return static_cast<double>(v[3]);
    // The column stops at 2, so c + 1 stays inside the row. Velocity 0.7 lands in column 1, at
    // (0.7 - 0.5625) / 0.25 = 0.55 of the way to column 2.
    std::size_t c = 0;
    while (c < 2 && velocity > columns[c + 1]) ++c;
    const double f = (velocity - columns[c]) / (columns[c + 1] - columns[c]);
    return static_cast<double>(v[c]) + (static_cast<double>(v[c + 1]) - static_cast<double>(v[c])) * f;
  };
  // Below the first row the value fades in from 0 dB: felt 0.1 takes 0.4 of row 0.
  if (felt <= 0.25) return felt * 4.0 * along(0);
  // Felt 0.6 gives r = 1 and lo = 0.5, so the result lies 0.4 of the way from row 1 to row 2. The
  // cap at 2 keeps felt 1.0 on the last pair of rows.
  const std::size_t r = std::min<std::size_t>(static_cast<std::size_t>((felt - 0.25) / 0.25), 2);
  const double lo = 0.25 * static_cast<double>(r + 1);
  const double f = (felt - lo) / 0.25;
  const double a = along(r), b = along(r + 1);
  return a + (b - a) * f;
}

}  // namespace vorn_dsp::resonator_piano
