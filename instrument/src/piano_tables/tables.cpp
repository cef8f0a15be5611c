/*
 * Reads a piano table document from parsed JSON into keys and has `Tables::make` build the tables
 * from them. `from_json` settles the version from the format tag and passes it to `key_of`, which
 * reads one key at a time with a helper for each larger member. Numbers go through `f`, so they
 * share one rule for missing, wrong or oversized values. The first failure ends the whole reading
 * and its text is handed up unchanged. Shapes and counts are checked here, while limits on the
 * numbers themselves are mostly left to `Tables::make`.
 */
#include "instrument/src/piano_tables/tables.h"

#include <cmath>
#include <limits>

#include "base/src/result.h"

namespace vorn_instrument::piano_tables {

namespace json = vorn_base::json;

namespace {

using namespace vorn_dsp::resonator_piano;

constexpr std::string_view v2_tag = "vorn.piano-tables/2";
constexpr std::string_view v1_tag = "vorn.piano-tables/1";

// Present and not null.
const Value* given(const Value& object, std::string_view key) {
  const Value* v = json::find(object, key);
  return v && !json::is_null(*v) ? v : nullptr;
}

// The pieces of a message joined; numbers in decimal.
void put(std::string& out, std::string_view piece) { out += piece; }
void put(std::string& out, const char* piece) { out += piece; }
// Converted to `unsigned` first because a `uint8_t` appended to a string is a character: key 60
// must read "60", not "<".
void put(std::string& out, std::uint8_t n) { out += std::to_string(unsigned{n}); }
void put(std::string& out, std::size_t n) { out += std::to_string(n); }

// Appends the pieces from left to right, picking a `put` overload for each one by its type.
template <typename... Pieces>
std::string say(const Pieces&... pieces) {
  std::string out;
  (put(out, pieces), ...);
  return out;
}

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }


// Makes no range check of its own: the caller must have tested the list's size before asking for
// element `i`.
Read<float> at(const Value& list, std::size_t i, std::string_view name) { return f(&list[i], name); }

// `strip`, `strip_contact`, `voicing_contact`: numbers, or lists of numbers one level deep.
Read<std::vector<float>> flattened(std::uint8_t midi, const Value& key, std::string_view name) {
  // Nesting is lost in the result: [[1, 2], 3] becomes 1, 2, 3. An absent or null member gives an
  // empty list, not an error. A list two levels deep fails, because `f` is then handed a list
  // instead of a number.
  std::vector<float> out;
  const Value* list = given(key, name);
  if (!list) return out;
  if (!json::is_array(*list)) return fail(say("key ", midi, ": ", name, " is not a list"));
  for (const Value& item : *list) {
    if (json::is_array(item)) {
      for (const Value& inner : item) {
        VORN_TRY(v, f(&inner, name));
        out.push_back(v);
      }
    } else {
      VORN_TRY(v, f(&item, name));
      out.push_back(v);
    }
  }
  return out;
}

// A noise entry has exactly three numbers; a mode may add its polarity as a fourth. The `mode`
// flag also chooses the word used in the error text.
Read<KnockEntry> knock_entry(std::uint8_t midi, const Value& entry, bool mode) {
  const std::string_view which = mode ? "modes" : "noise";
  if (!json::is_array(entry) || !(entry.size() == 3 || (mode && entry.size() == 4))) {
    return fail(say("key ", midi, ": a knock ", which, " entry is not [hz, level_db, t60_s] (a mode: and polarity)"));
  }
  KnockEntry e;
  VORN_TRY(hz, at(entry, 0, "knock hz"));
  VORN_TRY(level, at(entry, 1, "knock level_db"));
  VORN_TRY(t60, at(entry, 2, "knock t60_s"));
  e.hz = hz;
  e.level_db = level;
  e.t60_s = t60;
  // Only a mode can have four values here, since the size test above refused such a noise entry.
  // Without the fourth, `polarity` keeps the default of `KnockEntry`.
  if (entry.size() == 4) {
    VORN_TRY(polarity, at(entry, 3, "knock polarity"));
    e.polarity = polarity;
  }
  return e;
}

// `law` is null when the knock has no velocity law. That case, like a law without the list named
// by `which`, gives an empty result and no error.
Read<std::vector<VelocityLaw>> laws(std::uint8_t midi, const Value* law, std::string_view which) {
  std::vector<VelocityLaw> out;
  const Value* list = law ? given(*law, which) : nullptr;
  if (!list) return out;
  if (!json::is_array(*list)) return fail(say("key ", midi, ": knock velocity_law ", which, " is not a list"));
  for (const Value& pair : *list) {
    if (!json::is_array(pair) || pair.size() != 2) {
      return fail(say("key ", midi, ": a knock velocity_law ", which, " entry is not [s, q]"));
    }
    VORN_TRY(s, at(pair, 0, "knock law s"));
    VORN_TRY(q, at(pair, 1, "knock law q"));
    out.push_back({s, q});
  }
  return out;
}

// The three pulse and slope numbers and both entry lists are required, though a list may be empty.
// The velocity law is optional.
Read<Knock> knock_of(std::uint8_t midi, const Value& knock) {
  Knock k;
  VORN_TRY(pulse, f(json::find(knock, "pulse_s"), "pulse_s"));
  VORN_TRY(exponent, f(json::find(knock, "pulse_exponent"), "pulse_exponent"));
  VORN_TRY(slope, f(json::find(knock, "slope_db"), "knock slope_db"));
  k.pulse_s = pulse;
  k.pulse_exponent = exponent;
  k.slope_db = slope;
  // One pass for each list; `mode` selects the member name, the accepted entry shape and the
  // destination together, so they stay matched.
  for (const bool mode : {true, false}) {
    const std::string_view which = mode ? "modes" : "noise";
    const Value* list = json::find(knock, which);
    if (!list || !json::is_array(*list)) return fail(say("key ", midi, ": knock ", which, " is not a list"));
    for (const Value& entry : *list) {
      VORN_TRY(e, knock_entry(midi, entry, mode));
      (mode ? k.modes : k.noise).push_back(e);
    }
  }
  const Value* law = json::find(knock, "velocity_law");
  VORN_TRY(mode_laws, laws(midi, law, "modes"));
  VORN_TRY(noise_laws, laws(midi, law, "noise"));
  k.mode_laws = std::move(mode_laws);
  k.noise_laws = std::move(noise_laws);
  return k;
}

// The four numbers are taken by position, and the braces fill `Pan` in its member order, so
// reordering those members would silently swap values.
Read<Pan> pan_of(std::uint8_t midi, const Value& item, std::string_view name) {
  if (!json::is_array(item) || item.size() != 4) return fail(say("key ", midi, ": an image ", name, " entry is not 4 numbers"));
  VORN_TRY(l, at(item, 0, name));
  VORN_TRY(lp, at(item, 1, name));
  VORN_TRY(r, at(item, 2, name));
  VORN_TRY(rp, at(item, 3, name));
  return Pan{l, lp, r, rp};
}

// An image list, absent or null when empty.
Read<const Value*> image_list(std::uint8_t midi, const Value& image, std::string_view name) {
  const Value* list = given(image, name);
  if (list && !json::is_array(*list)) return fail(say("key ", midi, ": image ", name, " is not a list"));
  return list;
}

Read<std::vector<PartialPan>> partial_pans(std::uint8_t midi, const Value& image, std::string_view name) {
  std::vector<PartialPan> out;
  // A null `list` is a success that means there is nothing to read; a member of the wrong type has
  // already returned its error.
  VORN_TRY(list, image_list(midi, image, name));
  if (!list) return out;
  for (const Value& entry : *list) {
    // The limit of three also bounds the index into `pp.entries` below, which runs from 0 to 2 at
    // most. An empty entry is refused, so `count` is at least 1.
    if (!json::is_array(entry) || entry.empty() || entry.size() > 3) {
      return fail(say("key ", midi, ": an image ", name, " entry is not 1-3 pans"));
    }
    PartialPan pp;
    pp.count = static_cast<std::uint8_t>(entry.size());
    for (std::size_t i = 0; i < entry.size(); ++i) {
      VORN_TRY(pan, pan_of(midi, entry[i], name));
      pp.entries[i] = pan;
    }
    out.push_back(pp);
  }
  return out;
}

// Every member is required once a damper is given. The two rate lists may be empty but not
// missing, and `damped` must be a JSON boolean.
Read<Damper> damper_of(std::uint8_t midi, const Value& damper) {
  Damper d;
  const auto damped = json::find_bool(damper, "damped");
  if (!damped) return fail(say("key ", midi, ": damper damped is not true or false"));
  d.damped = *damped;
  VORN_TRY(delay, f(json::find(damper, "delay_s"), "damper delay_s"));
  VORN_TRY(landing, f(json::find(damper, "landing_s"), "damper landing_s"));
  d.delay_s = delay;
  d.landing_s = landing;
  // The first pass fills `partial_rates` and the second `body_rates`. Their lengths are not
  // compared with the key's partials or body here.
  for (const bool partials : {true, false}) {
    const std::string_view which = partials ? "partials" : "body";
    const Value* list = json::find(damper, which);
    if (!list || !json::is_array(*list)) return fail(say("key ", midi, ": damper ", which, " is not a list"));
    auto& into = partials ? d.partial_rates : d.body_rates;
    for (const Value& rate : *list) {
      VORN_TRY(r, f(&rate, "damper rate"));
      into.push_back(r);
    }
  }
  VORN_TRY(buzz, f(json::find(damper, "buzz"), "damper buzz"));
  VORN_TRY(thump, f(json::find(damper, "thump_db"), "damper thump_db"));
  VORN_TRY(pulse, f(json::find(damper, "thump_pulse_s"), "damper thump_pulse_s"));
  d.buzz = buzz;
  d.thump_db = thump;
  d.thump_pulse_s = pulse;
  return d;
}

// Reads one key. `midi`, `partials`, `rise_s` and `velocity_curve_db` are required; the other
// members may be absent or null and then leave the defaults of `Key`. `midi` comes first because
// later error texts name the key by it, and `partials` must come before `hammer`, which is
// measured against it.
Read<Key> key_of(const Value& object, bool v2) {
  Key key;
  const Value* midi_value = json::find(object, "midi");
  if (!midi_value || !json::is_integer(*midi_value)) return fail("key without midi");
  const auto midi_number = vorn_base::json::as_u64(*midi_value);
  // The range test makes the narrowing to `uint8_t` below exact: 127 is accepted, while 128 gets
  // the same text as a missing number.
  if (!midi_number || *midi_number > 127) return fail("key without midi");
  const auto midi = static_cast<std::uint8_t>(*midi_number);
  key.midi = midi;

  const Value* partials = json::find(object, "partials");
  if (!partials || !json::is_array(*partials)) return fail("key without partials");
  VORN_TRY(string_partials, read_list(midi, *partials, v2));
  key.partials = std::move(string_partials);
  // Body rows have the same shape as partials and share their reader, but `given` lets the member
  // be absent or null.
  if (const Value* body = given(object, "body")) {
    if (!json::is_array(*body)) return fail("body is not a list");
    VORN_TRY(rows, read_list(midi, *body, v2));
    key.body = std::move(rows);
  }

  // Members a version 1 file may not carry.
  const auto later = [&](std::string_view name, std::string_view what) -> Read<const Value*> {
    const Value* v = given(object, name);
    // `given` has already turned null into absent, so a version 1 file may name such a member as
    // long as its value is null.
    if (v && !v2) return fail(say("key ", midi, ": ", what, " in a version 1 file"));
    return v;
  };

  VORN_TRY(excitation, later("excitation", "an excitation"));
  if (excitation) {
    // Only the short and the full form are accepted; four or five values would leave the contact
    // group half given.
    if (!json::is_array(*excitation) || (excitation->size() != 3 && excitation->size() != 6)) {
      return fail(
          "excitation is not [slope, bright, power] or [slope, bright, power, contact_s, contact_exponent, rolloff]");
    }
    Excitation& x = key.excitation;
    // The last three values exist only in the full form. With the short form `contact_s`,
    // `contact_exponent` and `rolloff` keep the defaults of `Excitation`.
    if (excitation->size() == 6) {
      VORN_TRY(contact, at(*excitation, 3, "contact_s"));
      VORN_TRY(exponent, at(*excitation, 4, "contact_exponent"));
      VORN_TRY(rolloff, at(*excitation, 5, "rolloff"));
      x.contact_s = contact;
      x.contact_exponent = exponent;
      x.rolloff = rolloff;
    }
    VORN_TRY(slope, at(*excitation, 0, "slope_db"));
    VORN_TRY(bright, at(*excitation, 1, "bright_db"));
    VORN_TRY(power, at(*excitation, 2, "bright_power"));
    x.slope_db = slope;
    x.bright_db = bright;
    x.bright_power = power;
  }
  VORN_TRY(knock, later("knock", "a knock"));
  if (knock) {
    VORN_TRY(k, knock_of(midi, *knock));
    key.knock = std::move(k);
  }
  VORN_TRY(image, later("image", "an image"));
  if (image) {
    VORN_TRY(im, read_image(midi, *image));
    key.image = std::move(im);
  }
  VORN_TRY(longitudinal, later("longitudinal", "a longitudinal motion"));
  if (longitudinal) {
    // Once the member is given, its `modes` list is required, as are the spread and the two levels
    // read after the loop.
    const Value* modes = json::find(*longitudinal, "modes");
    if (!modes || !json::is_array(*modes)) return fail(say("key ", midi, ": longitudinal modes is not a list"));
    for (const Value& mode : *modes) {
      if (!json::is_array(mode) || mode.size() != 3) {
        return fail(say("key ", midi, ": a longitudinal mode is not 3 numbers"));
      }
      VORN_TRY(hz, at(mode, 0, "longitudinal hz"));
      VORN_TRY(level, at(mode, 1, "longitudinal level_db"));
      VORN_TRY(t60, at(mode, 2, "longitudinal t60_s"));
      key.longitudinal.push_back({hz, level, t60});
    }
    VORN_TRY(spread, f(json::find(*longitudinal, "spread_hz"), "longitudinal spread_hz"));
    VORN_TRY(left, f(json::find(*longitudinal, "left_db"), "longitudinal left_db"));
    VORN_TRY(right, f(json::find(*longitudinal, "right_db"), "longitudinal right_db"));
    key.spread_hz = spread;
    key.left_db = left;
    key.right_db = right;
  }
  VORN_TRY(arrival, later("arrival", "an arrival"));
  if (arrival) {
    VORN_TRY(f0, f(json::find(*arrival, "f0"), "arrival f0"));
    VORN_TRY(b, f(json::find(*arrival, "b"), "arrival b"));
    VORN_TRY(board, f(json::find(*arrival, "board"), "arrival board"));
    // Filled by position, so the order here must match the members of the arrival type.
    key.arrival = {f0, b, board};
  }
  VORN_TRY(damper, later("damper", "a damper"));
  if (damper) {
    VORN_TRY(d, damper_of(midi, *damper));
    key.damper = std::move(d);
  }
  if (const Value* hammer = given(object, "hammer")) {
    if (!json::is_array(*hammer)) return fail(say("key ", midi, ": hammer is not a list"));
    // There must be one row for each string partial already read; body rows do not count.
    if (hammer->size() != key.partials.size()) {
      return fail(say("key ", midi, ": hammer has ", hammer->size(), " rows for ", key.partials.size(), " partials"));
    }
    for (const Value& row : *hammer) {
      if (!json::is_array(row) || row.size() != 16) return fail(say("key ", midi, ": a hammer row is not 16 gains"));
      for (const Value& gain : row) {
        VORN_TRY(g, f(&gain, "hammer gain"));
        // Rows are joined into one flat list, so gain j of row i lies at 16 * i + j: row 2, gain 5
        // is at 37. The fixed row length tested above is what keeps this indexing true.
        key.hammer.push_back(g);
      }
    }
  }
  if (const Value* voicing = given(object, "voicing")) {
    if (!json::is_array(*voicing)) return fail(say("key ", midi, ": voicing is not a list"));
    for (const Value& row : *voicing) {
      if (!json::is_array(row) || row.size() != 2) return fail(say("key ", midi, ": a voicing row is not [softer, harder]"));
      VORN_TRY(softer, at(row, 0, "voicing softer"));
      VORN_TRY(harder, at(row, 1, "voicing harder"));
      // Unlike the hammer gains, each row stays together as a pair, softer first.
      key.voicing.push_back({softer, harder});
    }
  }
  // These three lists are accepted in either version, and an absent one is stored empty.
  VORN_TRY(strip, flattened(midi, object, "strip"));
  VORN_TRY(strip_contact, flattened(midi, object, "strip_contact"));
  VORN_TRY(voicing_contact, flattened(midi, object, "voicing_contact"));
  key.strip = std::move(strip);
  key.strip_contact = std::move(strip_contact);
  key.voicing_contact = std::move(voicing_contact);

  // `find` may give null for a missing member; `f` then refuses it with the text "rise_s: not a
  // number".
  VORN_TRY(rise, f(json::find(object, "rise_s"), "rise_s"));
  key.rise_s = rise;
  VORN_TRY(delay, later("delay_s", "a string delay"));
  if (delay) {
    VORN_TRY(d, f(delay, "delay_s"));
    key.delay_s = d;
  }
  VORN_TRY(curve, f(json::find(object, "velocity_curve_db"), "velocity_curve_db"));
  key.velocity_curve_db = curve;
  // Optional in both versions, so it is looked up with `given` and not with `later`.
  if (const Value* decay = given(object, "decay_velocity_oct")) {
    VORN_TRY(d, f(decay, "decay_velocity_oct"));
    key.decay_velocity_oct = d;
  }
  // `role` records how the key entered the fit; nothing reads it.
  return key;
}

}  // namespace

// Takes a pointer so that the result of a lookup can be passed straight in: null, a value that is
// not a number and a number that is not finite share one error text. A finite number too large for
// a float is no error here: 1e39 becomes infinity.
Read<float> f(const Value* value, std::string_view name) {
  if (const auto number = value != nullptr ? json::as_f64(*value) : std::nullopt) {
    const double v = *number;
    if (std::isfinite(v)) {
      // Outside the float range the conversion is undefined; such a value is
      // an infinity here, which the tables then refuse.
      constexpr double most = std::numeric_limits<float>::max();
      if (v > most) return std::numeric_limits<float>::infinity();
      if (v < -most) return -std::numeric_limits<float>::infinity();
      return static_cast<float>(v);
    }
  }
  return fail(say(name, ": not a number"));
}

// A row is [hz, level_db, velocity_db] followed by one to three modes, which is why it has 4 to 6
// fields. Each mode becomes one `String` of the partial. The function serves both the partials and
// the body of a key.
Read<std::vector<Partial>> read_list(std::uint8_t midi, const Value& rows, bool version2) {
  std::vector<Partial> out;
  if (!json::is_array(rows)) return fail("partial is not a list");
  out.reserve(rows.size());
  for (const Value& row : rows) {
    if (!json::is_array(row)) return fail("partial is not a list");
    if (row.size() < 4 || row.size() > 6) return fail(say("key ", midi, ": a partial has ", row.size(), " fields"));
    Partial p;
    // Modes start at index 3, after the three plain numbers: a row of 5 fields has modes at 3 and
    // 4.
    for (std::size_t i = 3; i < row.size(); ++i) {
      const Value& mode = row[i];
      // A fourth number is accepted in version 2 only; in a version 1 file it is an error and not
      // ignored.
      if (!json::is_array(mode) || !(mode.size() == 3 || (version2 && mode.size() == 4))) {
        return fail("mode is not [detune, t60, gain] (version 2: and phase)");
      }
      String s;
      VORN_TRY(detune, at(mode, 0, "detune"));
      VORN_TRY(t60, at(mode, 1, "t60"));
      VORN_TRY(gain, at(mode, 2, "gain"));
      s.detune = detune;
      s.t60 = t60;
      s.gain = gain;
      // A mode of three numbers has phase 0 in either version.
      s.phase = 0.0f;
      if (mode.size() == 4) {
        VORN_TRY(phase, at(mode, 3, "phase"));
        s.phase = phase;
      }
      p.strings.push_back(s);
    }
    VORN_TRY(hz, at(row, 0, "hz"));
    VORN_TRY(level, at(row, 1, "level_db"));
    VORN_TRY(velocity, at(row, 2, "velocity_db"));
    p.hz = hz;
    p.level_db = level;
    p.velocity_db = velocity;
    out.push_back(std::move(p));
  }
  return out;
}

// Every member of an image is optional. Absent lists stay empty and an absent lag keeps the
// default of `Image`. List lengths are not compared with the key's partials or knock here, since
// this function sees only the image.
Read<Image> read_image(std::uint8_t midi, const Value& image) {
  Image im;
  VORN_TRY(partials, partial_pans(midi, image, "partials"));
  VORN_TRY(body, partial_pans(midi, image, "body"));
  im.partials = std::move(partials);
  im.body = std::move(body);
  VORN_TRY(modes, image_list(midi, image, "knock_modes"));
  if (modes) {
    for (const Value& entry : *modes) {
      VORN_TRY(pan, pan_of(midi, entry, "knock_modes"));
      im.knock_modes.push_back(pan);
    }
  }
  VORN_TRY(noise, image_list(midi, image, "knock_noise"));
  if (noise) {
    for (const Value& entry : *noise) {
      // Noise entries carry three numbers, not the four of a pan, so they cannot go through
      // `pan_of`.
      if (!json::is_array(entry) || entry.size() != 3) {
        return fail(say("key ", midi, ": an image knock_noise entry is not 3 numbers"));
      }
      VORN_TRY(l, at(entry, 0, "knock_noise"));
      VORN_TRY(r, at(entry, 1, "knock_noise"));
      VORN_TRY(c, at(entry, 2, "knock_noise"));
      im.knock_noise.push_back({l, r, c});
    }
  }
  if (const Value* lag = given(image, "knock_lag_s")) {
    VORN_TRY(l, f(lag, "knock_lag_s"));
    im.knock_lag_s = l;
  }
  return im;
}

// The tag is checked before anything else because it decides which members and mode shapes are
// allowed. Matching is exact, so a tag ending in "/3" is refused.
Read<Tables> from_json(const Value& document) {
  const Value* format = json::find(document, "format");
  const auto tag = format ? vorn_base::json::as_str(*format) : std::nullopt;
  if (!tag || (*tag != v2_tag && *tag != v1_tag)) return fail(say("not ", v2_tag, " (or ", v1_tag, ")"));
  const bool v2 = *tag == v2_tag;
  VORN_TRY(reference, f(json::find(document, "reference_velocity"), "reference_velocity"));
  const Value* keys = json::find(document, "keys");
  if (!keys || !json::is_array(*keys)) return fail("no keys");
  std::vector<Key> records;
  records.reserve(keys->size());
  for (const Value& object : *keys) {
    // One refused key fails the whole document; no table set is built from the keys read so far.
    VORN_TRY(key, key_of(object, v2));
    records.push_back(std::move(key));
  }
  // The last gate: a document with the right shape can still be refused by `Tables::make`, for
  // instance over an infinity produced by `f`.
  auto tables = Tables::make(std::move(records), reference);
  if (!tables) return fail(say("tables refused: ", vorn_dsp::message(tables.error())));
  return std::move(*tables);
}

}  // namespace vorn_instrument::piano_tables
