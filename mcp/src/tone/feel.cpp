/*
 * Turns the measures of how a sound feels into JSON, with plain sentences beside the numbers, and
 * supplies the number formatting that the comparison also uses. feel_json writes the figures first
 * and then picks one sentence for each measure that is present, by fixed limits.
 */
#include <cmath>
#include <cstdio>

#include "base/src/decimal_text.h"
#include "instrument-lab/src/report.h"
#include "mcp/src/tone/tone.h"

namespace vorn_mcp::tone {

Value opt(std::optional<double> value, std::int32_t decimals) { return vorn_instrument_lab::opt(value, decimals); }

// snprintf returns the length the full text would have had, which can exceed the buffer. Capping
// it at 511 keeps the copy inside what was written. With `sign`, positive values get a plus.
std::string fixed(double value, int decimals, bool sign) {
  char text[512];
  const int n = std::snprintf(text, sizeof text, sign ? "%+.*f" : "%.*f", decimals, value);
  return n < 0 ? std::string() : std::string(text, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1));
}

std::string band_label(double hz) {
  // A centre of exactly 1000 already counts as kHz and is printed from the value 1.
  return hz < 1000.0 ? vorn_base::format_decimal(hz) + " Hz" : vorn_base::format_decimal(hz / 1000.0) + " kHz";
}

Value feel_json(const Profile& p) {
  Value out = Value::object();
  out["stray_partials_db"] = opt(p.stray_partials_db, 1);
  out["roughness"] = opt(p.roughness, 3);
  if (p.bell) {
    Value bell = Value::object();
    bell["fundamental_db_per_s"] = opt(p.bell->fundamental_db_per_s, 1);
    bell["upper_db_per_s"] = opt(p.bell->upper_db_per_s, 1);
    bell["upper_vs_fundamental_db"] = opt(p.bell->upper_vs_fundamental_db, 1);
    out["bell"] = std::move(bell);
  } else {
    // The key stays, with null, so readers need not test whether it exists.
    out["bell"] = nullptr;
  }
  if (p.pluck) {
    Value pluck = Value::object();
    // Single values can be missing here, since attacks() makes a Pluck from an attack time or a
    // fall alone.
    pluck["attack_ms"] = opt(p.pluck->attack_ms, 0);
    pluck["fundamental_fall_200ms_db"] = opt(p.pluck->fundamental_fall_200ms_db, 1);
    pluck["upper_fall_200ms_db"] = opt(p.pluck->upper_fall_200ms_db, 1);
    out["pluck"] = std::move(pluck);
  } else {
    out["pluck"] = nullptr;
  }
  out["level_spread_db"] = opt(p.level_spread_db, 1);
  out["onsets"] = p.onsets;

  Value words = Value::array();
  if (const auto s = p.stray_partials_db) {
    const std::string n = fixed(*s, 0);
    // The limits belong to the dirtier side: exactly -40 is a little dirty, exactly -25 is
    // distorted.
    if (*s < -40)
      words.push_back("clean on held notes and chords: every strong partial belongs to a note (" + n + " dB stray)");
    else if (*s >= -40 && *s < -25)
      words.push_back(
          "a little dirty on held notes and chords: some partials belong to no note, the intermodulation of light "
          "drive (" +
          n + " dB stray)");
    else
      words.push_back(
          "distorted on held notes and chords: strong partials that belong to no note, the intermodulation of "
          "drive (" +
          n + " dB stray)");
  }
  if (const auto r = p.roughness) {
    const std::string n = fixed(*r, 2);
    if (*r < 0.15)
      words.push_back("steady: its level hardly beats (" + n + ")");
    else
      words.push_back("its level beats audibly at 20-150 Hz (" + n + "; close intervals and drive both do this)");
  }
  if (p.bell) {
    const double f = p.bell->fundamental_db_per_s, u = p.bell->upper_db_per_s, v = p.bell->upper_vs_fundamental_db;
    // Needs both a similar decay and a strong level. With f = -10, u = -12 and v = -9 the gap is
    // -2, so the sound is bell-like and 9 dB under the fundamental; u = -30 makes it -20, not
    // bell-like.
    if (u - f >= -4 && v >= -15)
      words.push_back("bell-like: the upper partials ring on as long as the fundamental (" + fixed(u, 0) + " against " +
                      fixed(f, 0) + " dB/s) and sit " + fixed(-v, 0) + " dB under it");
    else if (u - f <= -15)
      words.push_back("not bell-like: the upper partials die away quickly (" + fixed(u, 0) +
                      " dB/s against the fundamental's " + fixed(f, 0) + "), leaving a pure tone");
    else
      words.push_back("the upper partials fade somewhat faster than the fundamental (" + fixed(u, 0) + " against " +
                      fixed(f, 0) + " dB/s)");
  }
  if (p.pluck) {
    const auto a = p.pluck->attack_ms;
    const auto g = p.pluck->upper_fall_200ms_db;
    const std::string tail = g ? "; the upper partials fall " + fixed(*g, 0) + " dB in the first 200 ms" : "";
    // Plucked needs a short attack and a fall of at least 12 dB. An attack of 5 ms with a fall of
    // 6 dB is only struck, as is one of exactly 40 ms.
    if (a && *a < 10 && g && *g >= 12)
      words.push_back("plucked: a sharp attack (" + fixed(*a, 0) + " ms)" + tail);
    else if (a && *a > 40)
      words.push_back("soft: it swells in over " + fixed(*a, 0) + " ms" + tail);
    else if (a)
      words.push_back("struck: a " + fixed(*a, 0) + " ms attack" + tail);
    else
      words.push_back("attack not measurable (the notes overlap)" + tail);
  }
  out["words"] = std::move(words);
  return out;
}

}  // namespace vorn_mcp::tone
