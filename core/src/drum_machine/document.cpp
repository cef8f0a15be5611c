/*
 * Converts the drum machine's records to JSON and back. Each record has one put template that
 * works with either a text or a value writer, so both outputs share the same fields and order.
 * Reading comes in two manners: the read methods replace or drop bad fields and keep the rest,
 * while the functions that return strict::Read report an error. DrumMachine::read builds the
 * machine from the smaller readers, then connects voices to samples and tidies the result.
 * Defaults left out by the writers have to match the fallbacks used by the readers.
 */
#include "core/src/drum_machine/document.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/src/json_writer.h"
#include "core/src/drum_machine/kit.h"

namespace vorn_core::drum_machine {
namespace json = vorn_base::json;
using json::Value;

namespace {

template <typename Out>
void put(Out& out, const Condition& c) {
  // Indexed by the enum's value, so the order must follow Condition::Kind and agree with
  // condition_kinds, which the reader uses.
  static constexpr std::array<std::string_view, 7> kinds{"always", "ratio", "notRatio", "fill",
                                                         "notFill", "first", "notFirst"};
  out.begin_object();
  out.key("kind");
  out.string(kinds[static_cast<std::size_t>(c.kind)]);
  // Only the two ratio kinds carry numbers, and read_condition requires them for just those kinds.
  if (c.is_ratio()) {
    out.key("a");
    out.integer(c.a);
    out.key("b");
    out.integer(c.b);
  }
  out.end_object();
}

template <typename Out>
void put(Out& out, const Locks& l) {
  out.begin_object();
  const std::pair<const char*, const std::optional<double>*> locks[] = {
      {"tune", &l.tune}, {"decay", &l.decay}, {"tone", &l.tone},
      {"drive", &l.drive}, {"level", &l.level}, {"pan", &l.pan}};
  for (const auto& [name, value] : locks) {
    // A lock that is not set is left out, which reads back as no lock. A lock set to 0 is written,
    // because it differs from having none.
    if (!*value) continue;
    out.key(name);
    out.number(**value);
  }
  out.end_object();
}

template <typename Out>
void put(Out& out, const Step& s) {
  out.begin_object();
  out.key("at");
  out.integer(s.at);
  out.key("velocity");
  out.number(s.velocity);
  // Fields at their default are omitted to keep steps short. Step::read fills a missing field with
  // its own fallback, so a default changed here must be changed there as well.
  if (s.probability != 100) {
    out.key("probability");
    out.integer(s.probability);
  }
  if (s.ratchet != 1) {
    out.key("ratchet");
    out.integer(s.ratchet);
  }
  if (s.nudge != 0) {
    out.key("nudge");
    out.integer(s.nudge);
  }
  if (!s.condition.is_always()) {
    out.key("condition");
    put(out, s.condition);
  }
  if (!s.locks.is_empty()) {
    out.key("locks");
    put(out, s.locks);
  }
  if (s.flam) {
    out.key("flam");
    out.boolean(true);
  }
  out.end_object();
}

// A lane with no settings and no steps becomes an empty object, not nothing, because lanes are
// told apart by their place in the array.
template <typename Out>
void put(Out& out, const Lane& l) {
  out.begin_object();
  if (l.length) {
    out.key("length");
    out.integer(*l.length);
  }
  if (l.rate) {
    out.key("rate");
    out.number(*l.rate);
  }
  if (l.swing) {
    out.key("swing");
    out.number(*l.swing);
  }
  if (!l.steps.empty()) {
    out.key("steps");
    out.begin_array();
    for (const Step& s : l.steps) put(out, s);
    out.end_array();
  }
  out.end_object();
}

template <typename Out>
void put(Out& out, const Pattern& p) {
  out.begin_object();
  out.key("slot");
  out.integer(p.slot);
  if (p.name) {
    out.key("name");
    out.string(*p.name);
  }
  // Length and swing are written even at their defaults, unlike the optional name and accents.
  out.key("length");
  out.integer(p.length);
  out.key("swing");
  out.number(p.swing);
  if (!p.accents.empty()) {
    out.key("accents");
    out.begin_array();
    for (const std::uint8_t a : p.accents) out.integer(a);
    out.end_array();
  }
  // Every lane is written in order, including empty ones; Pattern::read assigns them by index, so
  // skipping one would shift the lanes after it.
  out.key("lanes");
  out.begin_array();
  for (const Lane& l : p.lanes) put(out, l);
  out.end_array();
  out.end_object();
}

// Shared by Voice and KitVoice, so the six sound values keep the same keys in both. Voice::read
// can therefore read a kit's voice too.
template <typename Out>
void sound_numbers(Out& out, double level, double pan, double tune, double decay, double tone, double drive) {
  const std::pair<const char*, double> numbers[] = {{"level", level}, {"pan", pan},   {"tune", tune},
                                                    {"decay", decay}, {"tone", tone}, {"drive", drive}};
  for (const auto& [name, value] : numbers) {
    out.key(name);
    out.number(value);
  }
}

template <typename Out>
void put(Out& out, const Voice& v) {
  out.begin_object();
  sound_numbers(out, v.level, v.pan, v.tune, v.decay, v.tone, v.drive);
  out.key("mute");
  out.boolean(v.mute);
  out.key("solo");
  out.boolean(v.solo);
  out.key("choke");
  out.integer(v.choke);
  // This is an index into the machine's samples array, not the sample itself; DrumMachine::read
  // resolves it.
  if (v.sample) {
    out.key("sample");
    out.integer(*v.sample);
  }
  out.end_object();
}

template <typename Out>
void put(Out& out, const PadSample& s) {
  out.begin_object();
  out.key("hash");
  out.string(s.hash);
  out.key("name");
  out.string(s.name);
  out.end_object();
}

template <typename Out>
void put(Out& out, const KitSource& k) {
  out.begin_object();
  out.key("kind");
  out.string(k.kind == KitSource::Kind::Stock ? "stock" : "saved");
  // A stock source has no id, while read_kit_source refuses a saved one without a valid id.
  if (k.kind == KitSource::Kind::Saved) {
    out.key("id");
    out.string(k.id);
  }
  out.key("soundHash");
  out.string(k.sound_hash);
  out.end_object();
}

template <typename Out>
void put(Out& out, const KitVoice& v) {
  out.begin_object();
  sound_numbers(out, v.level, v.pan, v.tune, v.decay, v.tone, v.drive);
  out.key("choke");
  out.integer(v.choke);
  // A kit voice carries its sample whole, since a kit sound has no samples list to point into.
  if (v.sample) {
    out.key("sample");
    put(out, *v.sample);
  }
  out.end_object();
}

template <typename Out>
void put(Out& out, const KitSound& k) {
  out.begin_object();
  out.key("kit");
  out.string(k.kit);
  out.key("voices");
  out.begin_array();
  for (const KitVoice& v : k.voices) put(out, v);
  out.end_array();
  out.end_object();
}

template <typename Out>
void put(Out& out, const DrumStrip& s) {
  out.begin_object();
  out.key("level");
  out.number(s.level);
  out.key("pan");
  out.number(s.pan);
  out.key("mute");
  out.boolean(s.mute);
  out.key("solo");
  out.boolean(s.solo);
  out.end_object();
}

// Takes a pointer so that an absent machine can be written as null.
template <typename Out>
void put(Out& out, const DrumMachine* m) {
  if (!m) {
    out.null();
    return;
  }
  out.begin_object();
  out.key("kit");
  out.string(m->kit);
  out.key("mode");
  out.string(mode_text(m->mode));
  out.key("selected");
  out.integer(m->selected);
  out.key("seed");
  out.integer(m->seed);
  out.key("accent");
  out.number(m->accent);
  if (m->fill_every) {
    out.key("fillEvery");
    out.integer(*m->fill_every);
  }
  out.key("voices");
  out.begin_array();
  for (const Voice& v : m->voices) put(out, v);
  out.end_array();
  out.key("patterns");
  out.begin_array();
  for (const Pattern& p : m->patterns) put(out, p);
  out.end_array();
  if (!m->chain.empty()) {
    out.key("chain");
    out.begin_array();
    // An empty bar is written as null to hold its place; leaving it out would move the later bars
    // forward.
    for (const auto& e : m->chain) {
      if (e) {
        out.integer(*e);
      } else {
        out.null();
      }
    }
    out.end_array();
  }
  // The strip, samples and kit source appear only when there is something to tell, and the reader
  // treats their absence as the default.
  if (!m->strip.is_default()) {
    out.key("strip");
    put(out, m->strip);
  }
  if (!m->samples.empty()) {
    out.key("samples");
    out.begin_array();
    for (const PadSample& s : m->samples) put(out, s);
    out.end_array();
  }
  if (m->kit_source) {
    out.key("kitSource");
    put(out, *m->kit_source);
  }
  out.end_object();
}

template <typename T>
std::string text_of(const T& record) {
  std::string s;
  json::TextWriter out(s);
  put(out, record);
  return s;
}

// Builds a JSON value directly through the same put functions as text_of, with no detour through
// text.
template <typename T>
Value value_of(const T& record) {
  json::ValueWriter out;
  put(out, record);
  return out.take();
}

// ---- Tolerant reading ------------------------------------------------------

// A finite number without fraction, below 9e18 in magnitude, within lo … hi.
std::optional<std::int64_t> whole(const Value* v, std::int64_t lo, std::int64_t hi) {
  if (!v) return std::nullopt;
  std::int64_t n;
  if (json::is_integer(*v)) {
    // An integer beyond the signed range is above every `hi`.
    const auto i = json::as_i64(*v);
    if (!i) return std::nullopt;
    n = *i;
  } else if (json::is_decimal(*v)) {
    const double d = *json::as_f64(*v);
    // 4.0 passes as 4, while 4.5 does not. The size limit lies below the largest signed 64-bit
    // value, about 9.22e18, so the cast that follows is well defined.
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) >= 9e18) return std::nullopt;
    n = static_cast<std::int64_t>(d);
  } else {
    return std::nullopt;
  }
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

// A number outside the range is rejected, not clamped, so the caller's fallback applies: a step
// velocity of 1.2 becomes 0.8, not 1.0. Edits in apply.cpp clamp such a value instead.
std::optional<double> number(const Value* v, double lo, double hi) {
  const auto d = v ? json::as_f64(*v) : std::nullopt;
  if (!d || !std::isfinite(*d) || *d < lo || *d > hi) return std::nullopt;
  return d;
}

// A missing value counts as false, so flags need no separate fallback.
bool exactly_true(const Value* v) { return v && json::as_bool(*v) == true; }

std::optional<double> read_rate(const Value* v) {
  const auto found = v ? json::as_f64(*v) : std::nullopt;
  if (!found) return std::nullopt;
  const double r = *found;
  if (is_lane_rate(r)) return r;
  return std::nullopt;
}

// Step list of a lane: first of a position wins.
void read_lane_steps(const Value& steps, Lane& lane) {
  for (const Value& e : steps) {
    auto step = Step::read(e);
    // An unreadable entry is skipped on its own and does not cost the lane its other steps.
    if (!step || lane.step(step->at)) continue;
    lane.put(*step);
  }
}

// Uses the strict reader but drops its error message, and also rejects a condition that is well
// formed yet not usable.
std::optional<Condition> tolerant_condition(const Value& v) {
  auto c = read_condition(v);
  if (!c || !c->usable()) return std::nullopt;
  return *c;
}

// read_condition casts the position found here to Condition::Kind, so the order must match the
// enum.
constexpr std::array<std::string_view, 7> condition_kinds{"always", "ratio", "notRatio", "fill",
                                                          "notFill", "first", "notFirst"};
constexpr std::array<std::string_view, 2> ratio_fields{"a", "b"};

}  // namespace

std::string_view mode_text(Mode mode) noexcept { return mode == Mode::Song ? "song" : "pattern"; }

std::string_view quantize_text(Quantize quantize) noexcept {
  // The order must match the Quantize enum and the names in read_quantize, or a value would not
  // survive writing and reading.
  static constexpr std::array<std::string_view, 4> texts{"off", "sixteenth", "thirtySecond", "triplet"};
  return texts[static_cast<std::size_t>(quantize)];
}

strict::Read<Mode> read_mode(const Value& value) {
  // The index of the matching name becomes the enum value, so the names must stand in the order of
  // Mode.
  static constexpr std::array<std::string_view, 2> names{"pattern", "song"};
  auto i = strict::unit_variant(value, names);
  if (!i) return std::unexpected(std::move(i).error());
  return static_cast<Mode>(*i);
}

strict::Read<Quantize> read_quantize(const Value& value) {
  static constexpr std::array<std::string_view, 4> names{"off", "sixteenth", "thirtySecond", "triplet"};
  auto i = strict::unit_variant(value, names);
  if (!i) return std::unexpected(std::move(i).error());
  return static_cast<Quantize>(*i);
}

// Accepts an object with a "kind" key or an array whose first element is the kind; other types are
// an error. Unlike the tolerant readers it does not check whether the numbers make a usable
// condition, so callers must ask usable() themselves.
strict::Read<Condition> read_condition(const Value& value) {
  const Value* tag = nullptr;
  if (json::is_object(value)) {
    tag = json::find(value, "kind");
  } else if (json::is_array(value)) {
    if (!value.empty()) tag = &value[0];
  } else {
    return std::unexpected(strict::invalid_type(value, "internally tagged enum Condition"));
  }
  if (!tag) return std::unexpected(strict::missing_field("kind"));
  auto kind = strict::variant(*tag, condition_kinds);
  if (!kind) return std::unexpected(std::move(kind).error());
  Condition c;
  c.kind = static_cast<Condition::Kind>(*kind);
  if (!c.is_ratio()) {
    // In array form a kind without numbers is still passed through Fields, so its errors are
    // reported. In object form other keys are not looked at.
    if (json::is_array(value)) {
      strict::Fields f(value, {}, "unit variant", 1);
      if (auto e = f.error()) return std::unexpected(std::move(*e));
    }
    return c;
  }
  strict::Fields f(value, ratio_fields,
                   c.kind == Condition::Kind::Ratio ? "struct variant Condition::Ratio"
                                                    : "struct variant Condition::NotRatio",
                   1);
  c.a = f.required<std::uint8_t>(0, strict::u8);
  c.b = f.required<std::uint8_t>(1, strict::u8);
  // The error is checked after both fields are read, so c.a and c.b mean nothing until this test
  // has passed.
  if (auto e = f.error()) return std::unexpected(std::move(*e));
  return c;
}

// Gives names with the numbers of a ratio, such as "Ratio(1, 4)", and a bare name such as "Fill"
// for the other kinds.
std::string debug_text(const Condition& condition) {
  static constexpr std::array<std::string_view, 7> names{"Always", "Ratio", "NotRatio", "Fill",
                                                         "NotFill", "First", "NotFirst"};
  std::string out(names[static_cast<std::size_t>(condition.kind)]);
  if (condition.is_ratio()) {
    out += "(" + std::to_string(condition.a) + ", " + std::to_string(condition.b) + ")";
  }
  return out;
}

// The position is the one field a step cannot do without; no valid `at` means no step. Any other
// bad field falls back alone: {"at": 5, "velocity": 1.2} gives a step at 5 with velocity 0.8.
std::optional<Step> Step::read(const Value& value) {
  const auto at = whole(json::find(value, "at"), 0, 63);
  if (!at) return std::nullopt;
  Step s;
  s.at = static_cast<std::uint8_t>(*at);
  s.velocity = number(json::find(value, "velocity"), 0.0, 1.0).value_or(0.8);
  s.probability = static_cast<std::uint8_t>(whole(json::find(value, "probability"), 0, max_probability).value_or(max_probability));
  s.ratchet = static_cast<std::uint8_t>(whole(json::find(value, "ratchet"), min_ratchet, max_ratchet).value_or(min_ratchet));
  s.nudge = static_cast<std::int16_t>(whole(json::find(value, "nudge"), -max_nudge, max_nudge).value_or(0));
  // An unreadable or unusable condition turns into the default one, and the step is kept.
  if (const Value* c = json::find(value, "condition")) s.condition = tolerant_condition(*c).value_or(Condition{});
  if (const Value* l = json::find_object(value, "locks")) {
    // Each lock is read by itself, so a bad value removes that lock and leaves the others.
    s.locks.tune = number(json::find(*l, "tune"), -24.0, 24.0);
    s.locks.decay = number(json::find(*l, "decay"), 0.0, 1.0);
    s.locks.tone = number(json::find(*l, "tone"), 0.0, 1.0);
    s.locks.drive = number(json::find(*l, "drive"), 0.0, 1.0);
    s.locks.level = number(json::find(*l, "level"), 0.0, 1.0);
    s.locks.pan = number(json::find(*l, "pan"), -1.0, 1.0);
  }
  s.flam = exactly_true(json::find(value, "flam"));
  return s;
}

// Fails only if the value is not an object or has no valid slot. Everything else is optional and
// falls back field by field.
std::optional<Pattern> Pattern::read(const Value& value) {
  if (!json::is_object(value)) return std::nullopt;
  const auto slot = whole(json::find(value, "slot"), 0, slot_count - 1);
  if (!slot) return std::nullopt;
  Pattern p = Pattern::make(static_cast<std::uint16_t>(*slot));
  if (const auto n = json::find_str(value, "name")) {
    p.name = sanitize_name(*n);
  }
  p.length = static_cast<std::uint8_t>(whole(json::find(value, "length"), 1, max_length).value_or(16));
  p.swing = number(json::find(value, "swing"), min_swing, max_swing).value_or(min_swing);
  if (const Value* a = json::find_array(value, "accents")) {
    for (const Value& e : *a) {
      if (const auto at = whole(&e, 0, 63)) p.accents.push_back(static_cast<std::uint8_t>(*at));
    }
    // Entries may come in any order and repeat: 8, 0, 8 becomes 0, 8. SetAccent's binary search
    // depends on this.
    std::sort(p.accents.begin(), p.accents.end());
    p.accents.erase(std::unique(p.accents.begin(), p.accents.end()), p.accents.end());
  }
  if (const Value* lanes = json::find_array(value, "lanes")) {
    // Lanes beyond lane_count are ignored, and lanes missing from a short array stay as
    // Pattern::make set them.
    for (std::size_t i = 0; i < lane_count && i < lanes->size(); ++i) {
      const Value& l = (*lanes)[i];
      Lane lane;
      // An entry that is not an object yields a default lane but still uses up its index, so the
      // lanes after it keep their places.
      if (json::is_object(l)) {
        if (const auto n = whole(json::find(l, "length"), 1, max_length)) lane.length = static_cast<std::uint8_t>(*n);
        lane.rate = read_rate(json::find(l, "rate"));
        lane.swing = number(json::find(l, "swing"), min_swing, max_swing);
        if (const Value* steps = json::find_array(l, "steps")) read_lane_steps(*steps, lane);
      }
      p.lanes[i] = std::move(lane);
    }
  }
  return p;
}

Voice Voice::read(const Value& value, std::size_t index) {
  // Fallbacks come from the defaults for this index, so a missing level can differ from voice to
  // voice.
  Voice v = Voice::at(index);
  v.level = number(json::find(value, "level"), 0.0, 1.0).value_or(v.level);
  v.pan = number(json::find(value, "pan"), -1.0, 1.0).value_or(v.pan);
  v.tune = number(json::find(value, "tune"), -24.0, 24.0).value_or(v.tune);
  v.decay = number(json::find(value, "decay"), 0.0, 1.0).value_or(v.decay);
  v.tone = number(json::find(value, "tone"), 0.0, 1.0).value_or(v.tone);
  v.drive = number(json::find(value, "drive"), 0.0, 1.0).value_or(v.drive);
  v.mute = exactly_true(json::find(value, "mute"));
  v.solo = exactly_true(json::find(value, "solo"));
  if (const auto c = whole(json::find(value, "choke"), 0, 8)) v.choke = static_cast<std::uint8_t>(*c);
  // The index refers to the document's own samples list and is provisional until DrumMachine::read
  // has placed the sample.
  if (const auto s = whole(json::find(value, "sample"), 0, 11)) v.sample = static_cast<std::uint8_t>(*s);
  return v;
}

std::optional<PadSample> read_pad_sample(const Value& value) {
  const auto hash = json::find_str(value, "hash");
  const auto name = json::find_str(value, "name");
  // Both texts are needed; PadSample::make then decides whether they form a valid sample.
  if (!hash || !name) return std::nullopt;
  return PadSample::make(*hash, *name);
}

std::optional<KitSource> read_kit_source(const Value& value) {
  const auto hash = json::find_str(value, "soundHash");
  // A hash that is missing or longer than 32 characters voids the whole source, whatever its kind.
  if (!hash || hash->size() > 32) return std::nullopt;
  const auto k = json::find_str(value, "kind");
  if (!k) return std::nullopt;
  KitSource source;
  source.sound_hash = std::string(*hash);
  // A stock source is complete here and any id is ignored. A saved one goes on and must have a
  // valid id.
  if (*k == "stock") return source;
  if (*k != "saved") return std::nullopt;
  const auto id = json::find_str(value, "id");
  if (!id || !valid_saved_kit_id(*id)) return std::nullopt;
  source.kind = KitSource::Kind::Saved;
  source.id = std::string(*id);
  return source;
}

// Returns voice_count voices for any object, however few the document has, which meets the count
// LoadKit insists on. An unknown kit id is replaced by the default kit.
std::optional<KitSound> KitSound::read(const Value& value) {
  if (!json::is_object(value)) return std::nullopt;
  KitSound sound;
  const auto kit = json::find_str(value, "kit");
  sound.kit = kit && valid_kit_id(*kit) ? std::string(*kit) : std::string(default_kit);
  const Value* voices = json::find_array(value, "voices");
  // Stands in for a missing voice, so that it passes through the same reading code and comes out
  // with the defaults for its index.
  static const Value none;
  for (std::size_t i = 0; i < voice_count; ++i) {
    const Value& v = voices && voices->size() > i ? (*voices)[i] : none;
    const Voice r = Voice::read(v, i);
    // Takes over the sound and choke alone. Whatever Voice::read made of "sample" as an index is
    // dropped, because a kit voice holds a sample object, read next.
    KitVoice k{Sound(r), r.choke, std::nullopt};
    if (const Value* s = json::find_object(v, "sample")) k.sample = read_pad_sample(*s);
    sound.voices.push_back(std::move(k));
  }
  return sound;
}

// Refuses only a value that is not an object. Inside it, each bad part falls back or is left out,
// so a damaged document still loads as far as it can.
std::optional<DrumMachine> DrumMachine::read(const Value& value) {
  if (!json::is_object(value)) return std::nullopt;
  DrumMachine m;
  if (const auto k = json::find_str(value, "kit"); k && valid_kit_id(*k)) m.kit = std::string(*k);
  if (json::find_str(value, "mode") == "song") {
    m.mode = Mode::Song;
  }
  m.selected = static_cast<std::uint16_t>(whole(json::find(value, "selected"), 0, slot_count - 1).value_or(0));
  // The upper limit is the largest unsigned 32-bit value, so the cast cannot wrap.
  m.seed = static_cast<std::uint32_t>(whole(json::find(value, "seed"), 0, 4294967295ll).value_or(default_seed));
  m.accent = number(json::find(value, "accent"), 0.0, 1.0).value_or(default_accent);
  if (const auto f = whole(json::find(value, "fillEvery"), 2, 64)) m.fill_every = static_cast<std::uint8_t>(*f);
  if (const Value* voices = json::find_array(value, "voices")) {
    for (std::size_t i = 0; i < voice_count && i < voices->size(); ++i) m.voices[i] = Voice::read((*voices)[i], i);
  }
  if (const Value* patterns = json::find_array(value, "patterns")) {
    std::array<bool, slot_count> taken{};
    for (const Value& e : *patterns) {
      auto p = Pattern::read(e);
      // The first readable pattern of a slot wins. An unreadable one does not mark the slot, so a
      // later valid one can still fill it.
      if (!p || taken[p->slot]) continue;
      taken[p->slot] = true;
      m.store(std::move(*p));
    }
  }
  if (const Value* chain = json::find_array(value, "chain")) {
    for (std::size_t i = 0; i < max_chain && i < chain->size(); ++i) {
      const auto slot = whole(&(*chain)[i], 0, slot_count - 1);
      // A null or invalid entry becomes an empty bar instead of being skipped, which keeps the
      // following bars in their places.
      m.chain.push_back(slot ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*slot)) : std::nullopt);
    }
  }
  if (const Value* strip = json::find_object(value, "strip")) {
    m.strip.level = number(json::find(*strip, "level"), -60.0, 6.0).value_or(0.0);
    m.strip.pan = number(json::find(*strip, "pan"), -1.0, 1.0).value_or(0.0);
    m.strip.mute = exactly_true(json::find(*strip, "mute"));
    m.strip.solo = exactly_true(json::find(*strip, "solo"));
  }
  std::vector<std::optional<PadSample>> read_samples;
  if (const Value* samples = json::find_array(value, "samples")) {
    for (std::size_t i = 0; i < voice_count && i < samples->size(); ++i) {
      // Bad samples are kept as empty entries. Dropping them would shift the list, and the voices'
      // indices would then point at the wrong sample.
      read_samples.push_back(read_pad_sample((*samples)[i]));
    }
  }
  for (std::size_t i = 0; i < voice_count; ++i) {
    std::optional<PadSample> sample;
    // The stored index counts in the document's list, not in m.samples, so each voice's sample is
    // placed anew. An index past the list, or one that leads to a bad entry, places none.
    const auto index = m.voices[i].sample;
    if (index && *index < read_samples.size()) sample = read_samples[*index];
    m.place_sample(i, std::move(sample));
  }
  if (const Value* source = json::find(value, "kitSource")) m.kit_source = read_kit_source(*source);
  // Runs last, when patterns, chain and samples are complete. DrumMachine::apply tidies as well,
  // so a loaded machine and an edited one are compared in the same form.
  m.tidy();
  return m;
}

// Strict about the outer type and tolerant inside: a value that is not an array is an error, but
// unreadable steps in an array are dropped. The temporary lane provides the handling of repeated
// positions.
strict::Read<std::vector<Step>> read_steps(const Value& value) {
  if (!json::is_array(value)) return std::unexpected(strict::invalid_type(value, "a sequence"));
  Lane lane;
  read_lane_steps(value, lane);
  return std::move(lane.steps);
}

strict::Read<Pattern> parse_pattern(const Value& value) {
  std::optional<Pattern> p;
  // A pattern without a slot is read as if it had slot 0, set on a copy because the input is
  // const. A slot that is present but invalid is not replaced and makes the parse fail.
  if (json::is_object(value) && !json::find(value, "slot")) {
    Value with_slot = value;
    with_slot["slot"] = 0u;
    p = Pattern::read(with_slot);
  } else {
    p = Pattern::read(value);
  }
  if (!p) return std::unexpected(std::string("invalid drum pattern"));
  return std::move(*p);
}

void write_text(std::string& out, const DrumMachine* machine) {
  json::TextWriter o(out);
  put(o, machine);
}

// Appends one "key":value member without braces or a comma, which the caller must add. The key
// goes through the JSON dump so that quotes and other special characters in it are escaped. With a
// null machine the value is null.
void write_entry(std::string& out, std::string_view key, const DrumMachine* machine) {
  out += json::dump(Value(std::string(key)));
  out += ':';
  write_text(out, machine);
}

Value write_value(const DrumMachine* machine) { return value_of(machine); }

// These overloads make the file-local templates available for each record type; a new record needs
// its put function and a pair of lines here.
std::string to_text(const Pattern& r) { return text_of(r); }
std::string to_text(const Condition& r) { return text_of(r); }
std::string to_text(const Voice& r) { return text_of(r); }
std::string to_text(const PadSample& r) { return text_of(r); }
std::string to_text(const KitSource& r) { return text_of(r); }
std::string to_text(const KitVoice& r) { return text_of(r); }
std::string to_text(const KitSound& r) { return text_of(r); }
Value to_value(const Pattern& r) { return value_of(r); }
Value to_value(const Condition& r) { return value_of(r); }
Value to_value(const Voice& r) { return value_of(r); }
Value to_value(const PadSample& r) { return value_of(r); }
Value to_value(const KitSource& r) { return value_of(r); }
Value to_value(const KitVoice& r) { return value_of(r); }
Value to_value(const KitSound& r) { return value_of(r); }

}  // namespace vorn_core::drum_machine
