/*
 * Builds a new song document from a stored one and an arrangement. compose copies the stored
 * document, replaces its layers with notes from the arguments or from stored layers moved to each
 * part's bars, then sets the song frame, names, solos, levels, drum chain and volume automation.
 * At the end it reads the result back and refuses it if notes or volume lanes were lost. All edits
 * go to the copy, so a refusal at any step leaves the reply as it was. The helpers word refusals,
 * turn JSON numbers into counts and create nested objects on demand.
 */
#include "mcp/src/tools/sequence/compose.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/src/drum_machine/document.h"
#include "core/src/drum_machine/model.h"
#include "core/src/loop_format/record.h"
#include "core/src/loop_format/sanitize.h"
#include "core/src/loop_format/sound.h"
#include "core/src/loop_format/write.h"
#include "native-audio/src/automation/edit.h"

namespace vorn_mcp::tools::sequence {
namespace {

namespace json = vorn_base::json;
namespace lf = vorn_core::loop_format;
using error::ToolError;
using json::Value;

constexpr double beats_per_bar = 4.0;
// Upper end of the clamp on a moved note's raw value; the lower end is 0.
constexpr double highest_raw = 4095.98;
constexpr std::size_t track_limit = 6;

constexpr std::string_view not_a_song = "The arrangement is not a valid VORN song.";
constexpr std::string_view lost_notes = "The editor could not preserve all the notes.";

// For faults of the song as a whole. refuse_at and refuse_arg also say where in the arguments the
// fault lies.
std::unexpected<ToolError> refuse(std::string_view message) {
  return std::unexpected(ToolError::make(std::string(message)));
}
// Takes a path from the root of the arguments, such as "$.parts[2]".
std::unexpected<ToolError> refuse_at(const std::string& path, std::string_view message) {
  return std::unexpected(ToolError::at("arguments", path, std::string(message)));
}
std::unexpected<ToolError> refuse_arg(std::string_view name, std::string_view message) {
  return std::unexpected(ToolError::arg(name, std::string(message)));
}

// A JSON number as a count: truncated toward zero; NaN, negative, absent or
// not a number give 0, and 2^64 or more the largest count.
std::uint64_t count(const Value* v) {
  if (v == nullptr) return 0;
  // Integers are read as such first, because a double cannot hold each one above 2^53:
  // 9007199254740993 would lose its last digit.
  if (auto u = json::as_u64(*v); u && json::is_integer(*v)) return *u;
  const auto f = json::as_f64(*v);
  if (!f || std::isnan(*f) || *f <= 0) return 0;
  // Converting a double that does not fit the target type is undefined in C++, so the cap comes
  // before the cast.
  if (*f >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(*f);
}
std::uint64_t count_of(const Value& object, std::string_view key) { return count(json::find(object, key)); }

// True for a member that holds null as well: only the key counts.
bool present(const Value& object, std::string_view key) { return json::find(object, key) != nullptr; }

// The object member to set below, made when absent or null; none when the
// document holds something else there.
Value* child(Value& parent, std::string_view key) {
  // The result points into parent, so it must be used before parent itself gains or loses members.
  if (!json::is_object(parent)) return nullptr;
  const Value* found = json::find(parent, key);
  if (found == nullptr || json::is_null(*found)) return &json::set(parent, key, Value::object());
  if (!json::is_object(*found)) return nullptr;
  return &parent[std::string(key)];  // a member that exists: nothing is inserted
}

// Where one part lies in the new song. Track counts from 0; the other fields are in beats from the
// song's start, with end exclusive.
struct Part {
  std::uint64_t track;
  double start;
  double length;
  double end;
};

}  // namespace

// reply supplies the stored document, song_mix and tempo; arguments supplies the arrangement.
// Returns the whole new document, or the first refusal met.
std::expected<Value, ToolError> compose(const Value& reply, const Value& arguments) {
  const Value* given = json::find(reply, "document");
  const Value* stored_layers = given != nullptr ? json::find_array(*given, "layers") : nullptr;
  if (stored_layers == nullptr) return refuse("No song layers.");
  // Looks at every stored layer, including those that no part uses.
  for (const Value& layer : *stored_layers) {
    if (json::find_object(layer, "audio") != nullptr) return refuse("This tool supports MIDI and drum songs only.");
  }
  // The parts copy from the song as received; the copy starts from every
  // other member, its layers replaced in their place below.
  const Value& layers = *stored_layers;
  Value doc = Value::object();
  for (const auto& [key, value] : given->items()) doc[key] = key == "layers" ? Value() : value;

  const Value* instruments = json::find_array(doc, "instruments");
  // The instruments decide how many tracks there are. Parts, names, solos, levels and automation
  // are all held to this count.
  const std::uint64_t tracks = instruments != nullptr ? instruments->size() : 0;
  const std::uint64_t bars = count_of(arguments, "bars");
  // Four beats to a bar: 8 bars give 32 beats.
  const double song_length = static_cast<double>(bars * 4);

  // Parts.
  Value new_layers = Value::array();
  // Runs on across all parts. It enforces max_notes, numbers the notes and is the figure the
  // read-back must match.
  std::size_t placed = 0;
  const Value* parts = json::find_array(arguments, "parts");
  for (std::size_t i = 0; parts != nullptr && i < parts->size(); ++i) {
    const Value& part = (*parts)[i];
    const std::string path = "$.parts[" + std::to_string(i) + "]";
    Part p;
    p.track = count_of(part, "track");
    // On the unsigned count: a part without a first bar lands far outside.
    p.start = static_cast<double>(count_of(part, "start_bar") * 4 - 4);
    // Bars count from 1 and beats from 0: start_bar 3 with 2 bars gives start 8, length 8 and end
    // 16.
    p.length = static_cast<double>(count_of(part, "bars") * 4);
    p.end = p.start + p.length;
    if (p.track >= tracks || p.end > song_length) return refuse_at(path, "Part outside the selected tracks or song length.");
    const bool from_layer = present(part, "source_layer");
    // Equal answers mean both or neither were given; exactly one is required.
    if (from_layer == present(part, "notes")) return refuse_at(path, "Specify notes or a source layer.");
    // The beat in the source layer that lands on the part's start: source_beat if given, else the
    // start of the layer's span, else 0. Notes written in the part itself already count from its
    // start, so it stays 0 for them.
    double source = 0;
    const Value* notes = nullptr;
    if (from_layer) {
      const std::uint64_t k = count_of(part, "source_layer");
      if (k >= layers.size()) return refuse_at(path, "Unknown source layer.");
      const Value& layer = layers[static_cast<std::size_t>(k)];
      if (auto beat = json::find_f64(part, "source_beat")) {
        source = *beat;
      } else if (const Value* span = json::find_array(layer, "span"); span != nullptr && !span->empty()) {
        source = json::as_f64((*span)[0]).value_or(0.0);
      }
      notes = json::find(layer, "notes");
    } else {
      if (present(part, "source_beat")) return refuse_at(path, "Specify notes or a source layer.");
      notes = json::find(part, "notes");
    }
    const double scale = json::find_f64(part, "velocity_scale").value_or(1.0);
    if (notes == nullptr || !json::is_array(*notes)) return refuse_at(path, "Missing notes.");

    Value taken = Value::array();
    for (const Value& note : *notes) {
      // Position within the part. With source 16, length 4 and start 8, a note at 17.5 gives 1.5
      // and lands on beat 9.5, while one at 20 gives 4 and is outside. A missing beat becomes NaN
      // and is outside too.
      const double rel = json::find_f64(note, "beat").value_or(std::numeric_limits<double>::quiet_NaN()) - source;
      const bool inside = rel >= 0 && rel < p.length;  // false for NaN
      if (!inside) {
        // A part may take just a stretch of a source layer, so other notes are passed over. Notes
        // written for the part must all fit.
        if (from_layer) continue;
        return refuse_arg("parts[" + std::to_string(i) + "]", "Note starts outside its part.");
      }
      if (++placed > max_notes) return refuse_at(path, "Too many stored notes.");
      const auto duration = json::find_f64(note, "duration");
      const auto velocity = json::find_f64(note, "velocity");
      // Both are needed for the arithmetic below; a note without them is refused rather than given
      // a default.
      if (!duration || !velocity) return refuse(lost_notes);
      Value copy = note;
      // Fresh ids from 1 across the whole song: using one source layer in two parts would
      // otherwise repeat its ids.
      json::set(copy, "id", static_cast<std::uint64_t>(placed));
      json::set(copy, "beat", p.start + rel);
      // Beats left before the part ends. A note at 3 in a 4-beat part has 1 left, so a duration of
      // 2 is cut to 1 and does not sound into the next part.
      const double room = p.length - rel;
      json::set(copy, "duration", std::isnan(room) ? *duration : std::min(*duration, room));
      const double loud = *velocity * scale;
      // Capped at full velocity: 0.8 scaled by 1.5 is 1.2 and is stored as 1.0.
      json::set(copy, "velocity", std::isnan(loud) || loud > 1.0 ? 1.0 : loud);
      if (auto raw = json::find_f64(note, "raw")) {
        // Moves by the same distance as beat, so the gap between the two is kept unless the clamp
        // cuts in: from source 16 to start 8, raw 17.4 becomes 9.4.
        const double moved = *raw + p.start - source;
        json::set(copy, "raw", std::isnan(moved) ? 0.0 : std::clamp(moved, 0.0, highest_raw));
      }
      taken.push_back(std::move(copy));
    }
    // Reached when the source has no notes in the window or the given list is empty. A part never
    // yields an empty layer.
    if (taken.empty()) return refuse_at(path, "No notes start in this source range.");
    Value layer = Value::object();
    layer["track"] = p.track;
    layer["span"] = Value::array({p.start, p.end});
    layer["trimmed"] = true;
    layer["notes"] = std::move(taken);
    new_layers.push_back(std::move(layer));
  }

  // Song frame.
  json::set(doc, "layers", std::move(new_layers));
  json::set(doc, "length", song_length);
  json::set(doc, "endSet", true);
  json::set(doc, "cycle", Value::array({0.0, song_length}));
  // Mix and tempo come from the reply beside the document and replace the document's own; one that
  // is absent is stored as null.
  const Value* mix = json::find(reply, "song_mix");
  json::set(doc, "mix", mix != nullptr ? *mix : Value());
  const Value* tempo = json::find(reply, "tempo");
  json::set(doc, "bpm", tempo != nullptr ? *tempo : Value());

  if (const Value* names = json::find_array(arguments, "track_names")) {
    if (names->size() != tracks) return refuse_at("$.track_names", "Give one name per track.");
    json::set(doc, "names", *names);
  }

  if (json::find_bool(arguments, "clear_solos") == std::optional<bool>(true)) {
    // Replaces the stored list with one false per track, whatever its length was.
    Value& soloed = json::set(doc, "soloed", Value::array());
    for (std::uint64_t t = 0; t < tracks; ++t) soloed.push_back(false);
    // Touches the drum strip only if there is one. The same test makes both child calls below
    // certain to return an object.
    if (const Value* drums = json::find_object(doc, "drums"); drums != nullptr && json::find_object(*drums, "strip")) {
      Value* strip = child(*child(doc, "drums"), "strip");
      json::set(*strip, "solo", false);
    }
  }

  if (const Value* levels = json::find_array(arguments, "levels_db")) {
    // A short list leaves the remaining tracks at their level; the first entry beyond the last
    // track is refused, so 3 levels for 2 tracks fail at index 2.
    for (std::size_t m = 0; m < levels->size(); ++m) {
      if (m == tracks) return refuse_at("$.levels_db", "Missing track.");
      // Must follow the setting of mix above, which would overwrite these levels. If that left
      // null, child makes the object here.
      Value* mixer = child(doc, "mix");
      if (mixer != nullptr) mixer = child(*mixer, "mixer");
      Value* strip = mixer != nullptr ? child(*mixer, "track" + std::to_string(m)) : nullptr;
      if (strip == nullptr) return refuse(not_a_song);
      json::set(*strip, "level", (*levels)[m]);
    }
  }

  // Drum machine.
  const Value* chain = json::find(arguments, "chain");
  const Value* patterns = json::find(arguments, "patterns");
  const Value* drums_db = json::find(arguments, "drums_db");
  // Any one of the three needs a drum machine in the stored song; none is created.
  if (chain != nullptr || patterns != nullptr || drums_db != nullptr) {
    if (json::find_object(doc, "drums") == nullptr) return refuse("Start from a song with a drum machine.");
    Value& drums = *child(doc, "drums");
    if (drums_db != nullptr) {
      Value* strip = child(drums, "strip");
      if (strip == nullptr) return refuse(not_a_song);
      json::set(*strip, "level", *drums_db);
    }
    // drums_db alone changes the level and leaves patterns and chain as stored.
    if (chain == nullptr || !json::is_array(*chain)) {
      if (patterns != nullptr) return refuse_arg("chain", "New patterns require a bar chain.");
    } else {
      // Null entries count towards the length, so every bar has its place in the chain.
      if (chain->size() != bars) return refuse_arg("chain", "Supply one slot per bar.");
      const Value* stored = json::find_array(drums, "patterns");
      if (stored == nullptr) return refuse("Missing patterns.");
      // A working list of stored and new patterns, written back once all the new ones have passed.
      Value all = *stored;
      if (patterns != nullptr && json::is_array(*patterns)) {
        for (const Value& pattern : *patterns) {
          const std::uint64_t slot = count_of(pattern, "slot");
          // The list grows as patterns are accepted, so this also catches two new patterns that
          // claim the same slot.
          if (std::any_of(all.begin(), all.end(), [&](const Value& q) { return count_of(q, "slot") == slot; }))
            return refuse_arg("patterns", "Use a free pattern slot.");
          auto read = vorn_core::drum_machine::Pattern::read(pattern);
          if (!read) return refuse("Invalid drum pattern.");
          // Writing the parsed pattern back must give the same value. A field that the reader
          // ignores or changes shows up as a difference and is refused instead of being lost.
          if (!json::same(vorn_core::drum_machine::to_value(*read), pattern))
            return refuse_arg("patterns", "Use canonical VORN drum lanes without invalid or redundant fields.");
          all.push_back(pattern);
        }
      }
      json::set(drums, "patterns", all);
      std::optional<Value> first;
      for (const Value& entry : *chain) {
        // A null entry names no slot, so there is nothing to look up; it stays in the stored
        // chain.
        if (json::is_null(entry)) continue;
        const std::uint64_t slot = count(&entry);
        if (std::none_of(all.begin(), all.end(), [&](const Value& q) { return count_of(q, "slot") == slot; }))
          return refuse_arg("chain", "Unknown pattern slot.");
        // The first slot named becomes the selected pattern: null, 3, 1 selects 3. A chain of
        // nulls leaves the selection alone.
        if (!first) first = entry;
      }
      json::set(drums, "mode", "song");
      json::set(drums, "chain", *chain);
      if (first) json::set(drums, "selected", std::move(*first));
    }
  }

  // Volume automation.
  if (const Value* automation = json::find_array(arguments, "automation")) {
    // Starts from the song's own racks, so lanes that no edit names are carried over.
    lf::SongRacks racks;
    // A stored null is a song without racks.
    if (const Value* stored = json::find(doc, "racks"); stored != nullptr && !json::is_null(*stored)) {
      auto read = lf::read_song_racks(*stored);
      if (!read) return refuse("Invalid source racks: " + read.error());
      racks = std::move(*read);
    }
    for (std::size_t j = 0; j < automation->size(); ++j) {
      const std::string name = "automation[" + std::to_string(j) + "]";
      auto edit = vorn_native_audio::automation::Edit::read((*automation)[j]);
      if (!edit) return refuse_arg(name, edit.error());
      // Each edit is prepared against the lanes as earlier edits left them, so their order in the
      // arguments matters.
      auto prepared = std::move(*edit).prepare(&racks.volume, tracks, song_length);
      if (!prepared) return refuse_arg(name, prepared.error());
      const std::string key = prepared->strip.volume_key();
      // An edit that ends with no points removes the lane rather than storing an empty one.
      if (prepared->points.empty()) racks.volume.erase(key);
      else racks.volume[key] = std::move(prepared->points);
    }
    // With nothing left in the racks the member is dropped altogether.
    if (racks.is_empty()) {
      json::swap_remove(doc, "racks");
    } else {
      const auto version = static_cast<std::uint8_t>(count_of(doc, "version") & 0xFF);
      // The version is worked out from the racks being stored, so the two are written together.
      json::set(doc, "version", lf::with_racks(version, racks));
      json::set(doc, "racks", lf::to_value(racks));
    }
  }

  // Check by reading: the copy must read back with every note and lane.
  const auto song = lf::sanitize_audio(doc, track_limit);
  if (!song) return refuse(not_a_song);
  std::size_t read_notes = 0;
  for (const lf::Layer& layer : song->layers) read_notes += layer.notes.size();
  // Compares totals: with 120 notes placed and 119 read back, the whole song is refused rather
  // than returned one note short.
  if (read_notes != placed) return refuse(lost_notes);
  if (const Value* racks = json::find_object(doc, "racks")) {
    if (const Value* volume = json::find_object(*racks, "volume")) {
      // Empty by default, so when the read song has no volume lanes the check passes only if none
      // were written.
      Value read_lanes = Value::object();
      if (song->racks) {
        const Value written = lf::to_value(*song->racks);
        if (const Value* lanes = json::find(written, "volume")) read_lanes = *lanes;
      }
      if (!json::same(read_lanes, *volume)) return refuse("Could not preserve the volume automation.");
    }
  }
  // Returns the document as built here; the song read back served only as a check.
  return doc;
}

}  // namespace vorn_mcp::tools::sequence
