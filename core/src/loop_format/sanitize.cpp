/*
 * Reads a stored loop in numbered steps, each using what the earlier ones settled: the header
 * fixes the version, the version decides which keys are looked at, and the kinds and quantize
 * grids must be known before the layers that depend on them. Structural faults in layers and notes
 * refuse the loop, while bad per-track settings fall back to their defaults. Note ids are
 * collected across all layers and the missing ones are given out once the largest is known. At the
 * end the version is worked out again from the content by `version_for` and `with_racks`, so it
 * can differ from the one read.
 */
#include "core/src/loop_format/sanitize.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "base/src/unicode.h"
#include "core/src/loop_format/queries.h"
#include "core/src/loop_format/sound.h"

namespace vorn_core::loop_format {
namespace json = vorn_base::json;
using json::Value;

namespace {

// Infinity equals its own floor, so finiteness has to be tested as well.
bool integral(double x) noexcept { return std::isfinite(x) && x == std::floor(x); }

// An id, group or take: whole, above 0, exact in a double.
std::optional<double> whole_id(const Value* v) {
  const auto n = v ? number(*v) : std::nullopt;
  // Refusing 0 matters beyond the range itself: `sanitize_with` uses a note id of 0 as the mark of
  // a note still waiting for one.
  if (!n || !integral(*n) || !(*n > 0 && *n <= max_id)) return std::nullopt;
  return n;
}

// A record of the loop whose key is met twice says two things at once.
bool plain_object(const Value& v) { return v.is_object() && !json::repeats_a_key(v); }

std::optional<Span> finite_pair(const Value& v) {
  if (!v.is_array() || v.size() != 2) return std::nullopt;
  const auto a = number(v[0]);
  const auto b = number(v[1]);
  if (!a || !b) return std::nullopt;
  return Span{*a, *b};
}

const Value* member(const Value& object, std::string_view key) { return json::find(object, key); }

}  // namespace

std::optional<double> number(const Value& value) {
  const auto n = json::as_f64(value);
  if (!n || !std::isfinite(*n)) return std::nullopt;
  return n;
}

bool valid_audio_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Checks the outer shape before any layer is read. The pointer in the result points into `value`,
// so the tree must outlive the header.
std::optional<LoopHeader> header_version(const Value& value) {
  if (!plain_object(value)) return std::nullopt;
  const auto version = json::find_f64(value, "version");
  if (!version || !integral(*version) || !(*version >= 1 && *version <= latest_version)) return std::nullopt;
  const auto length = json::find_f64(value, "length");
  if (!length || !std::isfinite(*length)) return std::nullopt;
  const Value* layers = json::find_array(value, "layers");
  if (!layers) return std::nullopt;
  // Only the presence of a drums object is tested here, which lets an empty layer list through;
  // `sanitize_with` asks again once the drums have really been read.
  const bool drums = *version >= 4 && json::find_object(value, "drums");
  if (!integral(*length) || !(*length >= 1 && *length <= max_beat)) return std::nullopt;
  if (layers->empty() && !drums) return std::nullopt;
  if (*version >= 2) {
    for (const char* key : {"muted", "soloed", "quantize", "instruments", "kinds"}) {
      // Version 2 has no kinds, so a stray value of another type under that key is ignored there
      // instead of refusing the loop.
      if (std::string_view(key) == "kinds" && *version < 3) continue;
      const Value* v = member(value, key);
      if (v && !v->is_array()) return std::nullopt;
    }
  }
  // The version is known to be a whole number from 1 to 8 by now, so the narrowing cast loses
  // nothing.
  return LoopHeader{layers, *length, *version >= 2, static_cast<std::uint8_t>(*version)};
}

std::optional<LoopData> sanitize_audio(const Value& value, std::size_t capacity) {
  return sanitize_with(value, capacity, true);
}

std::optional<LoopData> sanitize_with(const Value& value, std::size_t capacity, bool audio) {
  // 1. The header.
  if (capacity == 0) return std::nullopt;
  const auto header = header_version(value);
  if (!header) return std::nullopt;
  const std::uint8_t version = header->version;
  // A caller that can't take audio gets nothing from version 3 on, even when the loop holds only
  // notes.
  if (version >= 3 && !audio) return std::nullopt;
  const bool v2 = version >= 2;

  // 2. Kinds and quantize grids.
  LoopData loop;
  loop.length = header->length;
  loop.kinds.assign(capacity, TrackKind::Midi);
  loop.quantize.assign(capacity, 0.0);
  if (const Value* kinds = version >= 3 ? json::find_array(value, "kinds") : nullptr) {
    // Slots past the end of a short list stay Midi, entries past the capacity are ignored, and any
    // text but "audio" also means Midi.
    for (std::size_t i = 0; i < capacity && i < kinds->size(); ++i) {
      if (json::as_str((*kinds)[i]) == "audio") loop.kinds[i] = TrackKind::Audio;
    }
  }
  if (const Value* quantize = v2 ? json::find_array(value, "quantize") : nullptr) {
    for (std::size_t i = 0; i < capacity && i < quantize->size(); ++i) {
      const auto q = number((*quantize)[i]);
      // Only these four grids are kept; another value, such as 0.3, leaves the slot at 0, which
      // also turns off the reading of raw beats for it.
      if (q && (*q == 1 || *q == 0.5 || *q == 0.25 || *q == 0)) loop.quantize[i] = *q;
    }
  }

  // 3. Limits of note beats.
  const double beat_limit = v2 ? max_beat : header->length;
  // Version 1 bounds beats by the loop's own length, later versions by `max_beat`. Durations get a
  // millionth more: in a version 1 loop of length 4, 4.0000005 passes and 4.00001 refuses the
  // loop.
  const double duration_limit = beat_limit + 0.000001;

  // 4. Layers.
  std::size_t total = 0;
  std::unordered_set<double> used;
  double largest = 0;
  std::size_t fresh = 0;  // notes waiting for an id
  const Value& layers = *header->layers;
  loop.layers.reserve(layers.size());
  for (std::size_t position = 0; position < layers.size(); ++position) {
    const Value& element = layers[position];
    Layer layer;
    const Value* notes = nullptr;
    if (v2) {
      if (!plain_object(element)) return std::nullopt;
      const auto track = json::find_f64(element, "track");
      // The range must be proven before the track is cast to an index; every use of `slot` below
      // depends on it.
      if (!track || !integral(*track) || !(*track >= 0 && *track < static_cast<double>(capacity))) return std::nullopt;
      layer.track = *track;
      notes = json::find_array(element, "notes");
      if (!notes) return std::nullopt;
    } else {
      if (!element.is_array()) return std::nullopt;
      // A version 1 layer is just its array of notes, and its track stays 0.
      notes = &element;
    }
    const auto slot = static_cast<std::size_t>(layer.track);
    const Value* clip = version >= 3 ? member(element, "audio") : nullptr;
    // A null clip counts as no clip, so the layer must then lie on a Midi slot.
    if (clip && !clip->is_null()) {
      if (!plain_object(*clip)) return std::nullopt;
      const auto id = json::find_str(*clip, "id");
      const auto at = member(*clip, "at") ? number(*member(*clip, "at")) : std::nullopt;
      if (!id || !valid_audio_id(*id) || !at || !(std::abs(*at) <= max_beat)) return std::nullopt;
      // Clips and notes don't mix: a clip needs an audio slot and an empty note list, and the
      // branch below refuses a layer without a clip on an audio slot.
      if (loop.kinds[slot] != TrackKind::Audio || !notes->empty()) return std::nullopt;
      layer.audio = AudioClip{std::string(*id), *at};
    } else if (loop.kinds[slot] != TrackKind::Midi) {
      return std::nullopt;
    }
    total += notes->size();
    // The limit covers the whole loop and is tested before the reserve, so an oversized list is
    // refused before room is made for it.
    if (total > max_notes) return std::nullopt;
    if (!layer.audio && notes->empty()) return std::nullopt;
    layer.notes.reserve(notes->size());
    const bool raw_beats = v2 && loop.quantize[slot] != 0;
    for (const Value& n : *notes) {
      if (!plain_object(n)) return std::nullopt;
      const Value* fields[4] = {member(n, "beat"), member(n, "duration"), member(n, "midi"), member(n, "velocity")};
      std::optional<double> values[4];
      for (int i = 0; i < 4; ++i) {
        if (fields[i]) values[i] = number(*fields[i]);
        // A missing field and one that isn't a finite number are treated alike: one such note
        // refuses the loop.
        if (!values[i]) return std::nullopt;
      }
      LoopNote note;
      note.beat = *values[0];
      note.duration = *values[1];
      note.midi = *values[2];
      if (!integral(note.midi) || !(note.midi >= 0 && note.midi <= 127)) return std::nullopt;
      if (!(note.beat >= 0 && note.beat <= beat_limit)) return std::nullopt;
      if (!(note.duration >= 0 && note.duration <= duration_limit)) return std::nullopt;
      // On a slot without a grid a raw beat is neither kept nor checked, so a malformed one does
      // no harm there.
      if (raw_beats) {
        if (const Value* raw = member(n, "raw")) {
          const auto r = number(*raw);
          if (!r || !(*r >= 0 && *r <= max_beat)) return std::nullopt;
          note.raw = r;
        }
      }
      // The first note with a given id keeps it, across all layers. For ids 5, 5 and none, the
      // first keeps 5, `fresh` becomes 2, and the other two later get 6 and 7.
      if (const auto id = whole_id(member(n, "id")); id && used.insert(*id).second) {
        note.id = *id;
        largest = std::max(largest, *id);
      } else {
        ++fresh;
      }
      // Velocity is clamped instead of refused: 1.7 becomes 1 and -0.2 becomes 0. Negative zero
      // also comes out as plain 0.
      const double velocity = std::min(*values[3], 1.0);
      note.velocity = velocity <= 0 ? 0.0 : velocity;
      layer.notes.push_back(note);
    }
    if (v2) {
      // Take and active have a meaning only inside a group, so without a valid group id both stay
      // unset.
      if ((layer.group = whole_id(member(element, "group")))) {
        layer.take = whole_id(member(element, "take"));
        if (!layer.take) layer.take = static_cast<double>(position + 1);
        layer.active = json::find_bool(element, "active") == true;
      }
      if (const Value* span = member(element, "span")) {
        const auto s = finite_pair(*span);
        // A span that is present must be a proper one. Unlike a null clip, a null span refuses the
        // loop.
        if (!s || !(s->first >= 0 && s->first < s->second && s->second <= max_beat)) return std::nullopt;
        layer.span = s;
      }
      if (layer.audio && !layer.span) return std::nullopt;
      if (layer.span && !layer.audio && json::find_bool(element, "trimmed") == true) layer.trimmed = true;
      if (const Value* end = member(element, "loopEnd")) {
        const auto e = number(*end);
        // A loop end that isn't a number refuses the loop, but a number that doesn't suit the span
        // is only dropped.
        if (!e) return std::nullopt;
        if (layer.span && valid_loop(*layer.span, *e)) layer.loop_end = e;
      }
    }
    loop.layers.push_back(std::move(layer));
  }

  // 5. Take groups.
  static constexpr double spared[] = {0};
  tidy_except(loop.layers, spared);

  // 6. Fresh ids. Past 2^53 - 1 consecutive doubles stop being distinct, so
  // rather than hand out a shared id the whole loop is numbered again.
  if (fresh > 0) {
    // The subtraction keeps the test itself exact. With one note waiting and `largest` equal to
    // `max_id` no id is left above it, so all notes are numbered from 1; with `largest` one lower,
    // the note gets `max_id`.
    const bool renumber = largest > max_id - static_cast<double>(fresh);
    double next = renumber ? 1 : largest + 1;
    for (Layer& l : loop.layers) {
      for (LoopNote& n : l.notes) {
        // Without renumbering, only notes still marked 0 change and the ids read from the tree
        // stay as they were.
        if (renumber || n.id == 0) n.id = next++;
      }
    }
  }

  // 7. Instruments.
  loop.instruments.assign(capacity, std::nullopt);
  if (const Value* instruments = v2 ? json::find_array(value, "instruments") : nullptr) {
    for (std::size_t i = 0; i < capacity && i < instruments->size(); ++i) {
      const auto s = json::as_str((*instruments)[i]);
      // The length is counted in UTF-16 units, not bytes, so a character outside the basic plane
      // counts as 2. Empty and overlong ids leave the slot without an instrument.
      const std::size_t units = s ? vorn_base::unicode::utf16_length(*s) : 0;
      if (units >= 1 && units <= 200) loop.instruments[i] = std::string(*s);
    }
  }

  // 8. Cycle.
  if (const Value* cycle = v2 ? json::find_array(value, "cycle") : nullptr; cycle && cycle->size() >= 2) {
    const auto a = number((*cycle)[0]);
    const auto b = number((*cycle)[1]);
    // A cycle that isn't whole, ordered and within the loop is dropped; it never refuses the loop.
    if (a && b && integral(*a) && integral(*b) && *a >= 0 && *a < *b && *b <= loop.length) loop.cycle = Span{*a, *b};
  }

  // 9. Sound.
  if (const Value* sound = version >= 3 ? member(value, "sound") : nullptr) {
    loop.sound = SongSound::read(*sound, capacity);
    if (loop.sound) {
      const Value* saved = member(value, "savedAt");
      // Without a usable save time nothing is retired. Retiring can empty the sound, hence the
      // test that follows.
      loop.sound->retire_stale(saved ? number(*saved) : std::nullopt);
      if (loop.sound->is_empty()) loop.sound.reset();
    }
  }

  // 10, 11. Drums.
  if (const Value* drums = version >= 4 ? json::find_object(value, "drums") : nullptr) {
    loop.drums = drum_machine::DrumMachine::read(*drums);
  }
  // Drums that looked present to the header check may have failed to read; a loop with neither
  // layers nor drums is refused here.
  if (loop.layers.empty() && !loop.drums) return std::nullopt;

  // 12, 13. Track count.
  const std::size_t in_use = used_tracks(loop.kinds, loop.layers, loop.sound);
  std::size_t count = std::min(std::max<std::size_t>(2, in_use), capacity);
  // A stored count is used only when whole and within the capacity, and it never hides a track in
  // use. With capacity 8 and 5 tracks in use, a stored 3 becomes 5; a stored 9 is ignored. With no
  // stored count and 1 track in use, the result is 2.
  if (const auto n = v2 ? json::find_f64(value, "tracks") : std::nullopt;
      n && integral(*n) && *n >= 1 && *n <= static_cast<double>(capacity)) {
    count = std::min(std::max(static_cast<std::size_t>(*n), in_use), capacity);
  }

  if (audio) {
    // Set only for audio callers. For the others the count stays unset and `clear_unused_tracks`
    // returns at once.
    loop.tracks = count;
    // 14, 15. Names and racks.
    if (v2) {
      if (const Value* names = member(value, "names")) loop.names = read_names(*names, capacity);
    }
    if (version >= 7) {
      if (const Value* racks = member(value, "racks")) loop.racks = SongRacks::decode(*racks, capacity).racks;
    }
  }

  // 16. End flag.
  loop.end_set = v2 && json::find_bool(value, "endSet") == true;

  // 17. The version the content needs.
  loop.version = with_racks(version_for(loop.kinds, loop.layers, loop.sound, loop.drums, audio ? count : 2),
                            loop.racks);

  // 18. Muted and soloed.
  loop.muted.assign(capacity, false);
  // All slots exist and are false before any flag is read, so a short or missing list leaves the
  // rest off.
  loop.soloed.assign(capacity, false);
  for (const auto& [key, list] : {std::pair{"muted", &loop.muted}, std::pair{"soloed", &loop.soloed}}) {
    const Value* flags = v2 ? json::find_array(value, key) : nullptr;
    for (std::size_t i = 0; flags && i < capacity && i < flags->size(); ++i) {
      (*list)[i] = json::as_bool((*flags)[i]) == true;
    }
  }

  // 19.
  loop.clear_unused_tracks();
  return loop;
}

// The newest need wins, so the tests run from high to low: three tracks give 6 whether or not
// there are drums, and a plain two-track loop of notes gives 2. Racks are left to `with_racks`.
std::uint8_t version_for(const std::vector<TrackKind>& kinds, const std::vector<Layer>& layers,
                         const std::optional<SongSound>& sound,
                         const std::optional<drum_machine::DrumMachine>& drums, std::uint64_t track_count) {
  if (track_count > 2) return 6;
  if (drums) {
    const bool sampled = std::any_of(drums->voices.begin(), drums->voices.end(), [&](const auto& v) {
      // A voice's sample counts only when its index points into the list of samples.
      return v.sample && *v.sample < drums->samples.size();
    });
    return sampled ? 5 : 4;
  }
  const bool shaped =
      !all_midi_vec(kinds) || std::any_of(layers.begin(), layers.end(), [](const Layer& l) { return l.audio; }) ||
      (sound && (sound->environment || std::any_of(sound->tracks.begin(), sound->tracks.end(),
                                                   [](const TrackSound& t) { return !t.is_empty(); })));
  // Controls alone also make the sound count, since `is_empty` looks at them too.
  return shaped ? 3 : 2;
}

// Only ever raises the version: a version 6 loop becomes 7 with a filled rack and 8 with a volume
// lane that has points, while a rack without units changes nothing.
std::uint8_t with_racks(std::uint8_t version, const std::optional<SongRacks>& racks) {
  if (!racks) return version;
  if (std::any_of(racks->volume.begin(), racks->volume.end(), [](const auto& e) { return !e.second.empty(); })) {
    return std::max<std::uint8_t>(version, 8);
  }
  const auto has_units = [](const std::optional<Rack>& r) { return r && !r->units.empty(); };
  if (std::any_of(racks->tracks.begin(), racks->tracks.end(), has_units) || has_units(racks->drums) ||
      has_units(racks->master)) {
    return std::max<std::uint8_t>(version, 7);
  }
  return version;
}

}  // namespace vorn_core::loop_format
