/*
 * Turns JSON requests into reads and edits of a captured song's drum machine. The record readers
 * settle the shape and number types of the arguments, while the musical ranges are checked
 * afterwards, in put_drums for new hits and in apply for step changes. Both changing paths build
 * their result on a local pattern, so an error on the way out discards it before the session hears
 * of it. A finished pattern goes through send, which ties it to the captured revision and waits
 * for the answer that the JSON reply is made from. No state is kept here between calls.
 */
#include "desktop/src/agent_song/drums.h"

#include <cmath>
#include <utility>

#include "core/src/drum_machine/document.h"
#include "core/src/drum_machine/edit.h"
#include "core/src/drum_machine/kit.h"
#include "core/src/strict/strict.h"

namespace vorn_desktop::agent_song {

namespace json = vorn_base::json;
namespace strict = vorn_core::strict;
namespace drums = vorn_core::drum_machine;
using vorn_base::Result;

namespace {

// Stands in for a velocity left out of a placed hit; apply does not use it for the hits it
// inserts.
constexpr double default_velocity = 0.8;
// Inclusive and counted from 1, as callers give it; put_drums stores one less, so 1024 becomes
// 1023.
constexpr std::uint16_t last_start_bar = 1024;

// A record as an object of known members, or as an array of its members'
// values in order, which must hold at least `required` of them.
std::optional<std::string> shape(const json::Value& value, std::span<const std::string_view> names,
                                 std::string_view what, std::size_t required) {
  if (!json::is_object(value) && !json::is_array(value)) return strict::invalid_type(value, what);
  if (json::is_array(value) && value.size() < required) {
    return strict::invalid_length(value.size(), strict::with_elements(what, names.size()));
  }
  return strict::unknown_key(value, names, false);
}

Result<std::string> optional_string(const json::Value& value) { return strict::string(value); }

// Returns a copy, so callers may change what they take from it without touching the capture. A
// song with no document, or a document with no drums, yields a default machine instead of an
// error, so reading and editing work from that machine's defaults.
drums::DrumMachine machine_of(const Captured& song) {
  const auto& document = song.captured.snapshot.document;
  if (document && document->has_value() && (*document)->drums) return *(*document)->drums;
  return drums::DrumMachine{};
}

// Absent: the selected slot; present, a whole JSON number below 128.
std::optional<std::uint16_t> slot_of(const json::Value& arguments, const drums::DrumMachine& machine) {
  const json::Value* given = json::find(arguments, "slot");
  if (given == nullptr) return machine.selected;
  // An empty result means a bad slot and becomes invalid_slot in both callers. A null or a
  // fraction is refused here and does not fall back to the selected slot.
  if (!json::is_integer(*given)) return std::nullopt;
  const auto n = json::as_u64(*given);
  if (!n || *n >= drums::slot_count) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

// Counts every stored hit, including those at or past the pattern's or lane's length.
std::size_t hit_count(const drums::Pattern& pattern) {
  std::size_t n = 0;
  for (const auto& lane : pattern.lanes) n += lane.steps.size();
  return n;
}

// A lane's own length wins over the pattern's: in a pattern of 16 steps, a lane with length 12
// accepts new hits at steps 0 to 11.
std::uint8_t effective_length(const drums::Pattern& pattern, const drums::Lane& lane) {
  return lane.length ? *lane.length : pattern.length;
}

// Waits for the one drum edit's answer; `none` is the text for no answer.
Result<vorn_native_window::session::DrumAnswer> send(drums::DrumEdit edit, const Captured& song, const Context& context,
                                                     std::string_view none) {
  // A refused request returns the session's own error at once, while silence until the deadline
  // returns `none`. The second case leaves open whether the edit took effect, which is why those
  // texts ask for a fresh read before a retry.
  auto asked = context.handle.request_drum_at(std::move(edit), std::nullopt, song.captured.snapshot.revision);
  if (!asked) return std::unexpected(std::move(asked).error());
  auto answer = asked->wait_on(*context.clock, context.deadline(edit_wait));
  if (!answer) return fail(none);
  return std::move(*answer);
}

std::string numbered(std::string_view head, std::size_t n, std::string_view tail) {
  return std::string(head) + std::to_string(n) + std::string(tail);
}

// One change applied to the working copy.
Result<void> apply(drums::Pattern& pattern, const json::Value& entry) {
  auto read = StepEdit::read(entry);
  if (!read) return std::unexpected(std::move(read).error());
  const StepEdit& change = *read;
  // Must come before the lane lookup below, because the readers let through any value that fits
  // the field's type.
  if (change.voice >= drums::lane_count || change.step >= drums::max_length) return fail(text::unknown_voice_or_step);
  drums::Lane& lane = pattern.lanes[change.voice];
  const std::uint8_t length = effective_length(pattern, lane);
  // move_to and ratchet are left out here, so the other branch has to look at them itself, both to
  // refuse them beside a removal and to notice that no field was given.
  const bool modifies = change.velocity || change.nudge || change.probability;
  if (modifies) {
    if (change.remove) return fail(text::removal_modifies);
    // Written as "inside the range" rather than "outside it", so a NaN fails the test.
    const bool velocity_ok = !change.velocity || (*change.velocity >= 0.0 && *change.velocity <= 1.0);
    const bool nudge_ok = !change.nudge || (*change.nudge >= -drums::max_nudge && *change.nudge <= drums::max_nudge);
    const bool probability_ok = !change.probability || *change.probability <= drums::max_probability;
    if (!velocity_ok || !nudge_ok || !probability_ok) return fail(text::out_of_range);
  } else {
    if (change.remove && (change.move_to || change.ratchet)) return fail(text::removal_modifies);
    if (change.remove) {
      if (!lane.remove(change.step)) return fail(text::nothing_to_remove);
      return {};
    }
    // A bare voice and step is refused; it does not insert a default hit.
    if (!change.move_to && !change.ratchet) return fail(text::nothing_given);
  }
  // Stands after both branches because a ratchet can come alone or together with velocity, nudge
  // or probability.
  if (change.ratchet && (*change.ratchet < drums::min_ratchet || *change.ratchet > drums::max_ratchet)) return fail(text::out_of_range);
  drums::Step hit;
  if (const drums::Step* found = lane.step(change.step)) {
    if (change.move_to) {
      const std::uint8_t to = *change.move_to;
      // Moving a hit onto its own step is allowed if that step lies inside the lane. A hit already
      // past the lane's length can still be changed in place, since the length is tested only for
      // a destination or a new hit.
      if (to >= length || (to != change.step && lane.step(to) != nullptr)) return fail(text::destination_taken);
    }
    // The hit is taken out whole and put back below, so fields the change does not name keep their
    // values. The destination check has to come first, while the hit is still in its lane.
    hit = *lane.remove(change.step);
    (void)found;
    if (change.move_to) hit.at = *change.move_to;
  } else {
    // With no hit at the step, the change inserts one, and the fields it does not give keep the
    // defaults of a fresh drums::Step.
    if (change.move_to) return fail(text::nothing_to_move);
    if (change.step >= length) return fail(text::outside_lane);
    hit.at = change.step;
  }
  if (change.velocity) hit.velocity = *change.velocity;
  if (change.nudge) hit.nudge = *change.nudge;
  if (change.probability) hit.probability = *change.probability;
  if (change.ratchet) hit.ratchet = *change.ratchet;
  lane.put(hit);
  return {};
}

}  // namespace

Result<Hit> Hit::read(const json::Value& value) {
  static constexpr std::array<std::string_view, 4> names{"voice", "step", "velocity", "nudge"};
  // The array form must hold all four values, although velocity and nudge may be absent from an
  // object.
  if (auto e = shape(value, names, "struct Hit", names.size())) return std::unexpected(std::move(*e));
  strict::Fields f(value, names, "struct Hit");
  Hit hit;
  hit.voice = f.required<std::uint8_t>(0, strict::u8);
  hit.step = f.required<std::uint8_t>(1, strict::u8);
  hit.velocity = f.optional<double>(2, strict::f64);
  hit.nudge = f.optional<std::int16_t>(3, strict::i16);
  // Field errors are collected in `f` and looked at once here, so the record must not be used
  // before this test.
  if (auto e = f.error()) return std::unexpected(std::move(*e));
  return hit;
}

Result<InputPattern> InputPattern::read(const json::Value& value) {
  static constexpr std::array<std::string_view, 3> names{"length", "hits", "name"};
  if (auto e = shape(value, names, "struct InputPattern", names.size())) return std::unexpected(std::move(*e));
  strict::Fields f(value, names, "struct InputPattern");
  InputPattern pattern;
  pattern.length = f.required<std::uint8_t>(0, strict::u8);
  // Each entry goes through Hit::read, so one malformed hit fails the whole pattern.
  pattern.hits = f.required<std::vector<Hit>>(1, [](const json::Value& v) { return strict::list<Hit>(v, Hit::read); });
  pattern.name = f.optional<std::string>(2, optional_string);
  if (auto e = f.error()) return std::unexpected(std::move(*e));
  return pattern;
}

Result<StepEdit> StepEdit::read(const json::Value& value) {
  static constexpr std::array<std::string_view, 8> names{"voice", "step",        "move_to", "velocity",
                                                         "nudge", "probability", "ratchet", "remove"};
  // The array form may leave out only "remove", the last.
  if (auto e = shape(value, names, "struct StepEdit", names.size() - 1)) return std::unexpected(std::move(*e));
  strict::Fields f(value, names, "struct StepEdit");
  StepEdit edit;
  edit.voice = f.required<std::uint8_t>(0, strict::u8);
  edit.step = f.required<std::uint8_t>(1, strict::u8);
  edit.move_to = f.optional<std::uint8_t>(2, strict::u8);
  edit.velocity = f.optional<double>(3, strict::f64);
  edit.nudge = f.optional<std::int16_t>(4, strict::i16);
  edit.probability = f.optional<std::uint8_t>(5, strict::u8);
  edit.ratchet = f.optional<std::uint8_t>(6, strict::u8);
  // Absent is false; a null is refused like any other non-boolean.
  if (const json::Value* remove = f.at(7)) {
    auto read = strict::boolean(*remove);
    if (read) {
      edit.remove = *read;
    } else {
      // Recorded in `f` so that a bad "remove" is reported by the same check as the other fields.
      f.fail(7, std::move(read).error());
    }
  }
  if (auto e = f.error()) return std::unexpected(std::move(*e));
  return edit;
}

Result<json::Value> read_drums(const Captured& song, const json::Value& arguments) {
  const drums::DrumMachine machine = machine_of(song);
  const auto slot = slot_of(arguments, machine);
  if (!slot) return fail(text::invalid_slot);
  const drums::Pattern pattern = machine.pattern(*slot);

  json::Value out = json::Value::object();
  out["tempo"] = number_or_null(song.captured.snapshot.tempo);
  out["kit"] = machine.kit;
  json::Value voices = json::Value::array();
  for (const auto name : voice_names) voices.push_back(std::string(name));
  out["voices"] = std::move(voices);
  out["mode"] = machine.mode == drums::Mode::Song ? "song" : "pattern";
  out["selected"] = machine.selected;
  json::Value chain = json::Value::array();
  // An empty chain entry is written as null, which keeps the later entries at their positions.
  for (const auto& entry : machine.chain) chain.push_back(entry ? json::Value(*entry) : json::Value());
  out["chain"] = std::move(chain);
  json::Value patterns = json::Value::array();
  for (const auto& stored : machine.patterns) {
    json::Value p = json::Value::object();
    p["slot"] = stored.slot;
    p["name"] = stored.name ? json::Value(*stored.name) : json::Value();
    p["length"] = stored.length;
    p["hits"] = hit_count(stored);
    patterns.push_back(std::move(p));
  }
  out["patterns"] = std::move(patterns);
  out["pattern"] = drums::to_value(pattern);
  json::Value hits = json::Value::array();
  // Flattens the lanes into one list, voice by voice. The "voice" written is the lane index, the
  // same number that the hits and changes of the other two tools take.
  for (std::size_t voice = 0; voice < pattern.lanes.size(); ++voice) {
    for (const auto& step : pattern.lanes[voice].steps) {
      json::Value h = json::Value::object();
      h["voice"] = voice;
      h["step"] = step.at;
      h["velocity"] = step.velocity;
      h["nudge"] = step.nudge;
      h["probability"] = step.probability;
      h["ratchet"] = step.ratchet;
      hits.push_back(std::move(h));
    }
  }
  out["hits"] = std::move(hits);
  out["playable"] = machine.has_beat();
  return out;
}

Result<json::Value> put_drums(const Captured& song, const json::Value& arguments, const Context& context, double bar) {
  const json::Value* given = json::find(arguments, "pattern");
  // A missing "pattern" is read as an empty value, which shape refuses as neither object nor
  // array, so it gets the invalid_pattern text too.
  auto input = InputPattern::read(given ? *given : json::Value());
  if (!input) return std::unexpected(std::string(text::invalid_pattern) + input.error());
  // More hits than voices times steps would have to repeat a place or fall outside the pattern.
  // With twelve voices and a length of 16, the limit is 192.
  if (input->length < 1 || input->length > drums::max_length || input->hits.empty() ||
      input->hits.size() > drums::lane_count * input->length) {
    return fail(text::pattern_size);
  }
  // The slot in the reply comes from the session's answer, not from this 0.
  drums::Pattern pattern = drums::Pattern::make(0);
  pattern.length = input->length;
  if (input->name) {
    auto clean = drums::sanitize_name(*input->name);
    if (!clean) return fail(text::empty_name);
    pattern.name = std::move(*clean);
  }
  for (std::size_t n = 0; n < input->hits.size(); ++n) {
    const Hit& hit = input->hits[n];
    // Guards the lane index below. The number in these messages counts from 0, so the first hit is
    // "hit 0".
    if (hit.voice >= drums::lane_count) return std::unexpected(numbered("Unknown voice in hit ", n, "."));
    const double velocity = hit.velocity.value_or(default_velocity);
    const std::int16_t nudge = hit.nudge.value_or(0);
    drums::Lane& lane = pattern.lanes[hit.voice];
    // The negated range test also catches a NaN velocity. Looking up the step in the lane built so
    // far finds duplicates, so of two hits on the same voice and step the second is the one
    // reported.
    if (hit.step >= pattern.length || !(velocity >= 0.0 && velocity <= 1.0) || nudge < -drums::max_nudge ||
        nudge > drums::max_nudge || lane.step(hit.step) != nullptr) {
      return std::unexpected(numbered("Hit ", n, " has an invalid step, velocity, timing, or duplicate voice/step."));
    }
    drums::Step step;
    step.at = hit.step;
    step.velocity = velocity;
    step.nudge = nudge;
    lane.put(step);
  }
  std::optional<std::uint16_t> start_bar;
  // Absent leaves the start bar empty in the edit; a null that is present is refused. Bar 1 is
  // stored as 0.
  if (const json::Value* first = json::find(arguments, "start_bar")) {
    const auto n = json::is_integer(*first) ? json::as_u64(*first) : std::nullopt;
    if (!n || *n < 1 || *n > last_start_bar) return fail(text::invalid_start_bar);
    start_bar = static_cast<std::uint16_t>(*n - 1);
  }
  // Rounds up to whole bars, so with steps of a quarter beat and 4 beats to a bar, 16 steps take 1
  // bar and 17 take 2. `bar` must be above zero, and the count must be made before the pattern is
  // moved into the edit.
  const auto bars = static_cast<std::uint16_t>(std::ceil(pattern.length * drums::step_beats / bar));
  const double beats = song.captured.snapshot.publication.beats;
  // Also rounded up: 18 beats at 4 to a bar make 5 bars. Zero, negative or NaN beats give 0, and
  // the cap keeps the later cast to 16 bits in range.
  const double song_bars = beats > 0.0 ? std::min(std::ceil(beats / bar), 65535.0) : 0.0;
  drums::DrumEdit edit{drums::DrumEdit::PlaceReference{
      .pattern = std::move(pattern),
      .start_bar = start_bar,
      .bars = bars,
      .song_bars = static_cast<std::uint16_t>(song_bars),
  }};
  auto answer = send(std::move(edit), song, context, text::no_drum_receipt);
  if (!answer) return std::unexpected(std::move(answer).error());
  const auto& [placed, revision] = *answer;
  // An answer without a value means the session replied but found no place for the pattern, unlike
  // the missing answer handled in send.
  if (!placed) return fail(text::no_room);
  // The slot arrives as a double, and casting a NaN or out-of-range double to an integer is
  // undefined. So NaN becomes 0, a fraction is cut (3.7 gives 3) and the rest is held within 0 to
  // 65535.
  const double slot = std::isnan(*placed) ? 0.0 : std::clamp(std::trunc(*placed), 0.0, 65535.0);
  json::Value out = json::Value::object();
  out["revision"] = revision;
  out["slot"] = static_cast<std::uint16_t>(slot);
  out["bars"] = bars;
  out["tempo"] = number_or_null(song.captured.snapshot.tempo);
  return out;
}

Result<json::Value> edit_drums(const Captured& song, const json::Value& arguments, const Context& context) {
  const drums::DrumMachine machine = machine_of(song);
  const auto slot = slot_of(arguments, machine);
  if (!slot) return fail(text::invalid_slot);
  // Changes run in order on this one copy, and each sees the result of those before it. Swapping
  // hits at steps 4 and 6 therefore needs a free step: 4 to 5, 6 to 4, then 5 to 6.
  drums::Pattern working = machine.pattern(*slot);
  const json::Value* changes = json::find(arguments, "changes");
  if (changes == nullptr || !json::is_array(*changes) || changes->empty() || changes->size() > max_changes) {
    return fail(text::change_count);
  }
  for (std::size_t n = 0; n < changes->size(); ++n) {
    // The first failing change ends the call before anything is sent, and its position, counted
    // from 0, is put in front of the error.
    if (auto applied = apply(working, (*changes)[n]); !applied) {
      return std::unexpected(numbered("Change ", n, ": ") + applied.error());
    }
  }
  // Sends the whole edited pattern, not the single changes, so it rests on the captured revision
  // still being current.
  drums::DrumEdit edit{drums::DrumEdit::Paste{.to = *slot, .pattern = std::move(working)}};
  auto answer = send(std::move(edit), song, context, text::no_editing_receipt);
  if (!answer) return std::unexpected(std::move(answer).error());
  const auto& [changed, revision] = *answer;
  json::Value out = json::Value::object();
  out["revision"] = revision;
  out["slot"] = *slot;
  // An answer without a value is reported as false here and not as an error, in contrast to
  // put_drums.
  out["changed"] = changed.has_value();
  out["changes"] = changes->size();
  return out;
}

}  // namespace vorn_desktop::agent_song
