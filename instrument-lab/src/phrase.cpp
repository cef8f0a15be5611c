/*
 * Reads a phrase from JSON strictly: the first fault found ends the reading and comes back as
 * text. Callers build the path of each place and hand it down, so the innermost reader can name
 * the spot and the outer ones pass its error on unchanged. The axes and named readers serve both
 * the phrase-wide controls and the automation entries. Phrase::from_value returns a phrase only
 * once every part has been read, so no half-filled one gets out; last_release then works on the
 * finished data.
 */
#include "instrument-lab/src/phrase.h"

#include <algorithm>
#include <cmath>
#include <compare>

#include "base/src/decimal_text.h"
#include "base/src/saturate.h"

namespace vorn_instrument_lab::phrase {
namespace {

using vorn_base::json::Value;
using Error = std::unexpected<std::string>;

std::string cat(std::string_view a, std::string_view b) { return std::string(a).append(b); }

// Indices count from zero: the fourth note is "phrase.notes[3]".
std::string index_path(std::string_view list, std::size_t i) {
  return cat(list, "[").append(std::to_string(i)).append("]");
}

// A number within min..max inclusive (a non-finite one never is).
std::expected<double, std::string> number(const Value& value, std::string_view path, double min, double max) {
  const std::optional<double> v = vorn_base::json::as_f64(value);
  if (!v) return Error(cat(path, ": expected a number"));
  if (!(*v >= min && *v <= max)) {
    // A velocity of 1.5 in the first note ends up as "phrase.notes[0].velocity: 1.5 is outside
    // 0..1".
    std::string text = cat(path, ": ");
    vorn_base::append_decimal(text, *v);
    text += " is outside ";
    vorn_base::append_decimal(text, min);
    text += "..";
    vorn_base::append_decimal(text, max);
    return Error(std::move(text));
  }
  return *v;
}

std::expected<Note, std::string> read_note(const Value& value, std::string_view path) {
  if (!vorn_base::json::is_object(value)) return Error(cat(path, ": expected an object"));
  // Unknown keys are looked for before required ones, so a misspelt "velocty" is reported as
  // itself and not as a missing velocity.
  for (const auto& [key, member] : value.items()) {
    if (key != "key" && key != "velocity" && key != "start" && key != "duration")
      return Error(cat(path, ".").append(key).append(": unknown field (allowed: key, velocity, start, duration)"));
  }
  // One row per field lets a single loop find, check and store them all. Row order decides which
  // of several missing fields is reported first. A new field needs a row here and its name in the
  // check above.
  struct Member {
    const char* name;
    double max;
    double Note::*field;
  };
  static constexpr Member members[] = {{"key", 127, &Note::key},
                                       {"velocity", 1, &Note::velocity},
                                       {"start", 600, &Note::start},
                                       {"duration", 600, &Note::duration}};
  Note note;
  for (const Member& m : members) {
    const Value* member = vorn_base::json::find(value, m.name);
    const std::string at = cat(path, ".").append(m.name);
    if (!member) return Error(at + ": required");
    const auto v = number(*member, at, 0, m.max);
    if (!v) return Error(v.error());
    // The dot binds tighter than the pointer-to-member operator, so this reads as note.*(m.field).
    note.*m.field = *v;
  }
  return note;
}

std::expected<Pedal, std::string> read_pedal(const Value& value, std::string_view path) {
  const Value* down = vorn_base::json::find(value, "down");
  if (!down) return Error(cat(path, ".down: required"));
  const Value* up = vorn_base::json::find(value, "up");
  if (!up) return Error(cat(path, ".up: required"));
  // The limit of 1200 equals the latest end a note can have, a start of 600 plus a duration of
  // 600, so a pedal span can reach any note's end.
  const auto d = number(*down, cat(path, ".down"), 0, 1200);
  if (!d) return Error(d.error());
  const auto u = number(*up, cat(path, ".up"), 0, 1200);
  if (!u) return Error(u.error());
  // An empty span, with both times equal, is refused too. Spans aren't checked against each other,
  // so they may overlap or come in any order.
  if (!(*d < *u)) return Error(cat(path, ": up must be after down"));
  return Pedal{*d, *u};
}

std::expected<Controls, std::string> read_controls(const Value& value) {
  if (!vorn_base::json::is_object(value)) return Error("phrase.controls: expected an object");
  Controls controls;
  for (const auto& [key, member] : value.items()) {
    const std::string path = cat("phrase.controls.", key);
    // Shared by the plain numeric controls, all of which start at 0. The field is written only
    // after the check passes, so "not given" stays distinct from any number.
    const auto limited = [&](std::optional<double>& field, double max) -> std::expected<void, std::string> {
      const auto v = number(member, path, 0, max);
      if (!v) return Error(v.error());
      field = *v;
      return {};
    };
    // Starts out as success, so branches that return their own errors can leave it alone and still
    // pass the check at the end of the loop.
    std::expected<void, std::string> read;
    if (key == "attack") {
      read = limited(controls.attack, 10);
    } else if (key == "release") {
      read = limited(controls.release, 30);
    } else if (key == "brightness") {
      read = limited(controls.brightness, 4);
    } else if (key == "reverb") {
      // Controls holds reverb as a plain number with a default, while the helper fills an
      // optional, hence the detour through a local.
      std::optional<double> reverb;
      read = limited(reverb, 1);
      if (read) controls.reverb = *reverb;
    } else if (key == "variation") {
      const auto name = vorn_base::json::as_str(member);
      if (!name) return Error(path + ": expected a name");
      controls.variation = std::string(*name);
    } else if (key == "macros" || key == "parameters") {
      auto pairs = named(member, path);
      if (!pairs) return Error(pairs.error());
      (key == "macros" ? controls.macros : controls.parameters) = std::move(*pairs);
    } else if (key == "attitude" || key == "environment") {
      const auto pair = axes(member, path);
      if (!pair) return Error(pair.error());
      (key == "attitude" ? controls.attitude : controls.environment) = *pair;
    } else {
      return Error(path +
                   ": unknown control (allowed: attack, release, brightness, reverb, variation, macros, attitude, "
                   "environment, parameters)");
    }
    if (!read) return Error(read.error());
  }
  return controls;
}

std::expected<Beat, std::string> read_beat(const Value& value) {
  if (!vorn_base::json::is_object(value)) return Error("phrase.beat: expected { bpm, start }");
  for (const auto& [key, member] : value.items()) {
    if (key != "bpm" && key != "start")
      return Error(cat("phrase.beat.", key).append(": unknown field (allowed: bpm, start)"));
  }
  // A beat needs its tempo spelled out; the 120 in Beat is never used as a silent substitute. Only
  // start may be left out, and it then stays 0.
  const Value* bpm = vorn_base::json::find(value, "bpm");
  if (!bpm) return Error("phrase.beat.bpm: required");
  Beat beat;
  const auto b = number(*bpm, "phrase.beat.bpm", 20, 400);
  if (!b) return Error(b.error());
  beat.bpm = *b;
  if (const Value* start = vorn_base::json::find(value, "start")) {
    const auto s = number(*start, "phrase.beat.start", 0, 600);
    if (!s) return Error(s.error());
    beat.start = *s;
  }
  return beat;
}

std::expected<Automation, std::string> read_automation(const Value& value, std::string_view entry) {
  if (!vorn_base::json::is_object(value)) return Error(cat(entry, ": expected an object"));
  Automation automation;
  // The time defaults to 0, which is also a valid input, so the value alone can't show whether it
  // was given.
  bool timed = false;
  for (const auto& [key, member] : value.items()) {
    const std::string path = cat(entry, ".").append(key);
    if (key == "at") {
      const auto at = number(member, path, 0, 600);
      if (!at) return Error(at.error());
      automation.at = *at;
      timed = true;
    } else if (key == "macros" || key == "parameters") {
      auto pairs = named(member, path);
      if (!pairs) return Error(pairs.error());
      (key == "macros" ? automation.macros : automation.parameters) = std::move(*pairs);
    } else if (key == "attitude" || key == "environment") {
      const auto pair = axes(member, path);
      if (!pair) return Error(pair.error());
      (key == "attitude" ? automation.attitude : automation.environment) = *pair;
    } else {
      return Error(path + ": unknown field (allowed: at, macros, attitude, environment, parameters)");
    }
  }
  // Has to wait until the loop is over, since the keys may come in any order.
  if (!timed) return Error(cat(entry, ".at: required"));
  return automation;
}

}  // namespace

// Giving only x as 0.2 yields (0.2, 0.5), and an empty object yields the centre on both axes.
std::expected<Axes, std::string> axes(const Value& value, std::string_view path) {
  if (!vorn_base::json::is_object(value)) return Error(cat(path, ": expected { x, y }"));
  Axes pair;
  for (const auto& [key, member] : value.items()) {
    if (key != "x" && key != "y") return Error(cat(path, ".").append(key).append(": unknown axis (allowed: x, y)"));
    const std::optional<double> v = vorn_base::json::as_f64(member);
    // A wrong type, a NaN and a number out of range all share this one message.
    if (!v || !(*v >= 0.0 && *v <= 1.0)) return Error(cat(path, ".").append(key).append(": expected 0..1"));
    (key == "x" ? pair.x : pair.y) = *v;
  }
  return pair;
}

// Only the shape and finiteness are checked, because the valid names depend on the instrument;
// control_values and chain_controls look them up later.
std::expected<Named, std::string> named(const Value& value, std::string_view path) {
  if (!vorn_base::json::is_object(value)) return Error(cat(path, ": expected { name: value }"));
  Named pairs;
  pairs.reserve(value.size());
  for (const auto& [name, member] : value.items()) {
    const std::optional<double> v = vorn_base::json::as_f64(member);
    if (!v || !std::isfinite(*v)) return Error(cat(path, ".").append(name).append(": expected a number"));
    pairs.emplace_back(name, *v);
  }
  return pairs;
}

std::expected<Phrase, std::string> Phrase::from_value(const Value& value) {
  if (!vorn_base::json::is_object(value)) return Error("phrase: the phrase must be a JSON object");
  for (const auto& [key, member] : value.items()) {
    if (key != "rate" && key != "tail" && key != "notes" && key != "pedal" && key != "controls" && key != "beat" &&
        key != "automation")
      return Error(cat("phrase.", key).append(
          ": unknown field (allowed: rate, tail, notes, pedal, controls, beat, automation)"));
  }

  Phrase phrase;
  if (const Value* rate = vorn_base::json::find(value, "rate")) {
    const auto r = number(*rate, "phrase.rate", 8000, 384000);
    if (!r) return Error(r.error());
    // The range check comes first, so the value is sure to fit: 44100.9 becomes 44100.
    phrase.rate = vorn_base::to_u32(*r);  // truncates toward zero
  }
  if (const Value* tail = vorn_base::json::find(value, "tail")) {
    const auto t = number(*tail, "phrase.tail", 0, 30);
    if (!t) return Error(t.error());
    phrase.tail = *t;
  }

  const Value* notes = vorn_base::json::find(value, "notes");
  // Missing notes and notes of the wrong type give the same error; the null test has to come
  // first.
  if (!notes || !vorn_base::json::is_array(*notes)) return Error("phrase.notes: expected an array of notes");
  // Checked before the reserve, so an oversized array is refused without allocating room for it.
  if (notes->empty() || notes->size() > max_notes)
    return Error(cat("phrase.notes: give 1 to ", std::to_string(max_notes)).append(" notes"));
  phrase.notes.reserve(notes->size());
  for (std::size_t i = 0; i < notes->size(); ++i) {
    auto note = read_note((*notes)[i], index_path("phrase.notes", i));
    if (!note) return Error(note.error());
    phrase.notes.push_back(*note);
  }

  if (const Value* pedal = vorn_base::json::find(value, "pedal")) {
    if (!vorn_base::json::is_array(*pedal)) return Error("phrase.pedal: expected an array of { down, up }");
    phrase.pedal.reserve(pedal->size());
    for (std::size_t i = 0; i < pedal->size(); ++i) {
      const auto span = read_pedal((*pedal)[i], index_path("phrase.pedal", i));
      if (!span) return Error(span.error());
      phrase.pedal.push_back(*span);
    }
  }

  if (const Value* controls = vorn_base::json::find(value, "controls")) {
    auto read = read_controls(*controls);
    if (!read) return Error(read.error());
    phrase.controls = std::move(*read);
  }

  if (const Value* beat = vorn_base::json::find(value, "beat")) {
    const auto read = read_beat(*beat);
    if (!read) return Error(read.error());
    phrase.beat = *read;
  }

  if (const Value* automation = vorn_base::json::find(value, "automation")) {
    if (!vorn_base::json::is_array(*automation)) return Error("phrase.automation: expected an array");
    phrase.automation.reserve(automation->size());
    for (std::size_t i = 0; i < automation->size(); ++i) {
      auto entry = read_automation((*automation)[i], index_path("phrase.automation", i));
      if (!entry) return Error(entry.error());
      phrase.automation.push_back(std::move(*entry));
    }
    // Lets a reader walk the changes forward in time, whatever order they were written in. Values
    // here are already within 0..600, so NaN can't occur; strong_order does place -0.0 ahead of
    // 0.0, even if it was written later.
    std::ranges::stable_sort(phrase.automation, [](const Automation& a, const Automation& b) {
      return std::strong_order(a.at, b.at) < 0;
    });
  }
  return phrase;
}

// A note from 1 lasting 2 ends at 3; under a pedal from 2.5 to 5 it rings until 5. The lookup is
// made once with the note's own end, so a further span from 5 to 8 doesn't extend it again.
double Phrase::last_release() const noexcept {
  double last = 0.0;
  for (const Note& note : notes) {
    double end = note.start + note.duration;
    const auto held = std::ranges::find_if(pedal, [&](const Pedal& p) { return p.down <= end && end < p.up; });
    if (held != pedal.end()) end = held->up;
    // Notes needn't be sorted, and a long early one may end last, so every note has to be looked
    // at.
    last = std::max(last, end);
  }
  return last;
}

}  // namespace vorn_instrument_lab::phrase
