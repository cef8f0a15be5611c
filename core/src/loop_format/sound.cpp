/*
 * Reads sound and rack records in two ways. The `read_*` functions check shape and type and return
 * either the record or a message naming the first problem reported, and the `valid` methods then
 * check ranges, lengths and ids. The tolerant readers combine the two: `SongSound::read` gives up
 * the whole sound on one fault, while `SongRacks::decode` drops the faulty rack or lane, keeps the
 * rest and clears its `clean` flag. A record that came only through a `read_*` function has
 * therefore not had its limits checked.
 */
#include "core/src/loop_format/sound.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/src/unicode.h"
#include "core/src/strict/strict.h"

namespace vorn_core::loop_format {
namespace json = vorn_base::json;
using json::Value;

namespace {

using namespace std::string_view_literals;

// The type has to be named at each call, as nothing in the message tells which record failed.
template <typename T>
Read<T> refuse(std::string message) {
  return std::unexpected(std::move(message));
}

// A record is an object or the array of its fields.
std::optional<std::string> record_shape(const Value& v, std::string_view what) {
  if (auto e = repeated_key(v)) return e;
  if (!v.is_object() && !v.is_array()) return strict::invalid_type(v, std::string(what));
  return std::nullopt;
}

Read<NumberMap> number_map(const Value& v) {
  if (!v.is_object()) return refuse<NumberMap>(strict::invalid_type(v, "a map"));
  // Must come before the copy: `emplace` keeps the first value of a key and would silently lose a
  // second one.
  if (auto e = repeated_key(v)) return refuse<NumberMap>(std::move(*e));
  NumberMap out;
  for (const auto& [k, e] : v.items()) {
    const auto n = json::as_f64(e);
    if (!n) return refuse<NumberMap>(strict::invalid_type(e, "f64"));
    out.emplace(k, *n);
  }
  return out;
}

Read<Options> options_map(const Value& v) {
  if (!v.is_object()) return refuse<Options>(strict::invalid_type(v, "a map"));
  // The vector itself would accept a name twice, but `RackUnit` equality counts on unique names,
  // and this check provides them.
  if (auto e = repeated_key(v)) return refuse<Options>(std::move(*e));
  Options out;
  out.reserve(v.size());
  for (const auto& [k, e] : v.items()) out.emplace_back(k, e);
  return out;
}

// Closes each record reader: faults gathered by `fields` surface here, so the record is handed out
// only when none was reported.
template <typename T>
Read<T> finish(strict::Fields& fields, T record) {
  if (auto e = fields.error()) return refuse<T>(std::move(*e));
  return record;
}

bool lower_ascii(char c) noexcept { return c >= 'a' && c <= 'z'; }
bool digit(char c) noexcept { return c >= '0' && c <= '9'; }

// 1..=24 bytes, a lower-case letter first, then a-z, 0-9 or "_".
bool valid_key(std::string_view s) noexcept {
  if (s.empty() || s.size() > 24 || !lower_ascii(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return lower_ascii(c) || digit(c) || c == '_'; });
}

// Unlike `valid_key` it has no rule for the first character, so a digit or a dot may lead.
bool valid_dotted(std::string_view s, std::size_t min, std::size_t max) noexcept {
  if (s.size() < min || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return lower_ascii(c) || digit(c) || c == '_' || c == '.'; });
}

// NaN fails both comparisons and so counts as outside.
bool unit_interval(double v) noexcept { return v >= 0.0 && v <= 1.0; }

}  // namespace

// ---- Generic reader ---------------------------------------------------------

std::optional<std::string> repeated_key(const Value& object) {
  // The cheap answer for the usual case; the search below runs only to name the key. For the keys
  // id, on, id it reports id.
  if (!json::repeats_a_key(object)) return std::nullopt;
  std::vector<std::string_view> seen;
  for (const auto& [k, v] : object.items()) {
    (void)v;
    if (std::find(seen.begin(), seen.end(), k) != seen.end()) return "duplicate field `" + k + "`";
    seen.push_back(k);
  }
  return "duplicate field";
}

// Exactly two numbers, with no rule on order or range; the callers' `valid` checks add those.
Read<Span> read_pair(const Value& v) {
  if (!v.is_array()) return refuse<Span>(strict::invalid_type(v, "a tuple of size 2"));
  if (v.size() != 2) return refuse<Span>(strict::invalid_length(v.size(), "a tuple of size 2"));
  const auto a = json::as_f64(v[0]);
  if (!a) return refuse<Span>(strict::invalid_type(v[0], "f64"));
  const auto b = json::as_f64(v[1]);
  if (!b) return refuse<Span>(strict::invalid_type(v[1], "f64"));
  return Span{*a, *b};
}

Read<FieldSound> read_field_sound(const Value& v) {
  if (auto e = record_shape(v, "struct FieldSound")) return refuse<FieldSound>(std::move(*e));
  // The numbers passed to `f` are positions in this list, and a record may also arrive as an array
  // of its fields, so the order is part of the format.
  static constexpr std::array names{"character"sv, "axes"sv, "parameters"sv, "own"sv};
  strict::Fields f(v, names, "struct FieldSound");
  FieldSound out;
  out.character = f.required<std::string>(0, strict::string);
  out.axes = f.required<Span>(1, read_pair);
  // An absent field keeps the member's default, but one that is present must read properly.
  if (f.at(2)) out.parameters = f.required<NumberMap>(2, number_map);
  if (f.at(3)) out.own = f.required<bool>(3, strict::boolean);
  return finish(f, std::move(out));
}

Read<TrackControls> read_track_controls(const Value& v) {
  if (auto e = record_shape(v, "struct TrackControls")) return refuse<TrackControls>(std::move(*e));
  static constexpr std::array names{"instrument"sv, "values"sv};
  strict::Fields f(v, names, "struct TrackControls");
  TrackControls out;
  out.instrument = f.required<std::string>(0, strict::string);
  out.values = f.required<NumberMap>(1, number_map);
  return finish(f, std::move(out));
}

Read<TrackSound> read_track_sound(const Value& v) {
  if (auto e = record_shape(v, "struct TrackSound")) return refuse<TrackSound>(std::move(*e));
  static constexpr std::array names{"attitude"sv, "environment"sv, "controls"sv};
  strict::Fields f(v, names, "struct TrackSound");
  TrackSound out;
  // The three parts are independent, and a track with none of them is still a record: it reads as
  // an empty `TrackSound`.
  out.attitude = f.optional<FieldSound>(0, read_field_sound);
  out.environment = f.optional<FieldSound>(1, read_field_sound);
  out.controls = f.optional<TrackControls>(2, read_track_controls);
  return finish(f, std::move(out));
}

Read<SongSound> read_song_sound(const Value& v) {
  if (auto e = record_shape(v, "struct SongSound")) return refuse<SongSound>(std::move(*e));
  static constexpr std::array names{"environment"sv, "tracks"sv};
  strict::Fields f(v, names, "struct SongSound");
  SongSound out;
  out.environment = f.optional<FieldSound>(0, read_field_sound);
  // No track list at all reads as an empty one; the tolerant reader pads it to the capacity
  // afterwards.
  if (f.at(1)) {
    out.tracks = f.required<std::vector<TrackSound>>(
        1, [](const Value& e) { return strict::list<TrackSound>(e, read_track_sound); });
  }
  return finish(f, std::move(out));
}

Read<RackUnit> read_rack_unit(const Value& v) {
  if (auto e = record_shape(v, "struct RackUnit")) return refuse<RackUnit>(std::move(*e));
  // The stored name of `kind` is "type"; the member and the key differ on purpose of the format,
  // so both must be kept in step here.
  static constexpr std::array names{"type"sv, "id"sv, "on"sv, "options"sv, "values"sv};
  strict::Fields f(v, names, "struct RackUnit");
  RackUnit out;
  out.kind = f.required<std::string>(0, strict::string);
  out.id = f.required<std::string>(1, strict::string);
  // A unit that doesn't say is on, as the record's default has it.
  if (f.at(2)) out.on = f.required<bool>(2, strict::boolean);
  if (f.at(3)) out.options = f.required<Options>(3, options_map);
  // Unlike the options, the values must be present, even if the map is empty.
  out.values = f.required<NumberMap>(4, number_map);
  return finish(f, std::move(out));
}

Read<Rack> read_rack(const Value& v) {
  if (auto e = record_shape(v, "struct Rack")) return refuse<Rack>(std::move(*e));
  static constexpr std::array names{"chain"sv, "name"sv, "edited"sv, "units"sv};
  strict::Fields f(v, names, "struct Rack");
  Rack out;
  out.chain = f.optional<std::string>(0, strict::string);
  out.name = f.optional<std::string>(1, strict::string);
  if (f.at(2)) out.edited = f.required<bool>(2, strict::boolean);
  out.units = f.required<std::vector<RackUnit>>(
      3, [](const Value& e) { return strict::list<RackUnit>(e, read_rack_unit); });
  return finish(f, std::move(out));
}

// The strict counterpart of `SongRacks::decode`: one bad rack or point fails the whole record, and
// neither lane keys nor limits are checked.
Read<SongRacks> read_song_racks(const Value& v) {
  if (auto e = record_shape(v, "struct SongRacks")) return refuse<SongRacks>(std::move(*e));
  static constexpr std::array names{"volume"sv, "tracks"sv, "drums"sv, "master"sv};
  strict::Fields f(v, names, "struct SongRacks");
  SongRacks out;
  if (f.at(0)) {
    out.volume = f.required<std::map<std::string, VolumeLane>>(0, [](const Value& lanes) -> Read<std::map<std::string, VolumeLane>> {
      if (!lanes.is_object()) return refuse<std::map<std::string, VolumeLane>>(strict::invalid_type(lanes, "a map"));
      // Refusing repeated keys first means the `emplace` below can't lose a lane.
      if (auto e = repeated_key(lanes)) return refuse<std::map<std::string, VolumeLane>>(std::move(*e));
      std::map<std::string, VolumeLane> map;
      for (const auto& [key, lane] : lanes.items()) {
        auto points = strict::list<Span>(lane, read_pair);
        if (!points) return std::unexpected(std::move(points).error());
        map.emplace(key, std::move(*points));
      }
      return map;
    });
  }
  if (f.at(1)) {
    out.tracks = f.required<std::vector<std::optional<Rack>>>(1, [](const Value& list) {
      return strict::list<std::optional<Rack>>(list, [](const Value& e) -> Read<std::optional<Rack>> {
        // A null entry holds the place of a track without a rack, so later racks keep their slot
        // numbers.
        if (e.is_null()) return std::optional<Rack>();
        auto rack = read_rack(e);
        if (!rack) return std::unexpected(std::move(rack).error());
        return std::optional<Rack>(std::move(*rack));
      });
    });
  }
  out.drums = f.optional<Rack>(2, read_rack);
  out.master = f.optional<Rack>(3, read_rack);
  return finish(f, std::move(out));
}

// Accepts an object with kind and track or an array in that order: ["track", 3] means slot 3 and
// ["master"] needs nothing more.
Read<RackStrip> read_rack_strip(const Value& v) {
  static constexpr std::array kinds{"track"sv, "drums"sv, "master"sv};
  if (auto e = record_shape(v, "internally tagged enum RackStrip")) return refuse<RackStrip>(std::move(*e));
  const Value* kind = nullptr;
  const Value* track = nullptr;
  if (v.is_array()) {
    if (v.size() > 2) return refuse<RackStrip>(strict::invalid_length(v.size(), "2 elements in sequence"));
    if (!v.empty()) kind = &v[0];
    if (v.size() == 2) track = &v[1];
  } else {
    kind = json::find(v, "kind");
    track = json::find(v, "track");
  }
  if (!kind) return refuse<RackStrip>(strict::missing_field("kind"));
  VORN_TRY(which, strict::variant(*kind, kinds));
  RackStrip out;
  // The position in `kinds` is cast straight to the enum, so the list and `RackStrip::Kind` must
  // keep the same order: "drums" is at 1 and `Drums` is 1.
  out.kind = static_cast<RackStrip::Kind>(which);
  if (out.kind != RackStrip::Kind::Track) {
    // Drums and master have no slot; a null track is let through, any other value is refused.
    if (track && !track->is_null()) return refuse<RackStrip>(strict::invalid_type(*track, "unit"));
    return out;
  }
  if (!track) return refuse<RackStrip>(strict::missing_field("track"));
  // A slot is a JSON integer: 3.0 is refused.
  const auto slot = json::is_integer(*track) ? json::as_u64(*track) : std::nullopt;
  if (!slot) return refuse<RackStrip>(strict::invalid_type(*track, "u64"));
  out.track = *slot;
  return out;
}

// ---- Rules --------------------------------------------------------------------

bool valid_character_id(std::string_view s) noexcept {
  if (s.empty() || s.size() > 64 || !lower_ascii(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return lower_ascii(c) || digit(c) || c == '_' || c == '-'; });
}

bool valid_parameter_id(std::string_view s) noexcept { return valid_dotted(s, 3, 160); }

bool valid_volume(const VolumeLane& points) noexcept {
  if (points.size() > max_volume_points) return false;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto [beat, value] = points[i];
    // Written as a negated range so that a NaN beat is refused as well.
    if (!(beat >= 0.0 && beat <= 4096.0) || !unit_interval(value)) return false;
    // Beats must strictly rise, so two points can't share one: 0, 4, 4 fails. An empty lane is
    // valid.
    if (i > 0 && !(beat > points[i - 1].first)) return false;
  }
  return true;
}

bool FieldSound::valid() const {
  if (!valid_character_id(character) || !unit_interval(axes.first) || !unit_interval(axes.second)) return false;
  // The count is tested before the entries, so an oversized map is refused without walking it.
  if (parameters.size() > max_parameters) return false;
  return std::all_of(parameters.begin(), parameters.end(),
                     [](const auto& p) { return valid_parameter_id(p.first) && std::isfinite(p.second); });
}

bool TrackControls::valid() const {
  if (!valid_character_id(instrument) || values.size() > max_control_values) return false;
  // Control values lie in 0 to 1, unlike sound parameters, which only have to be finite.
  return std::all_of(values.begin(), values.end(),
                     [](const auto& p) { return valid_key(p.first) && unit_interval(p.second); });
}

bool RackUnit::valid() const {
  if (!valid_key(kind) || !valid_key(id)) return false;
  // Options are only counted; their names and contents aren't looked at here. The values are
  // checked one by one below.
  if (options.size() > max_unit_options || values.size() > max_unit_values) return false;
  return std::all_of(values.begin(), values.end(),
                     [](const auto& p) { return valid_dotted(p.first, 3, 48) && std::isfinite(p.second); });
}

bool Rack::valid() const {
  if (units.size() > max_rack_units) return false;
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (!units[i].valid()) return false;
    // Unit ids must be unique within a rack. Comparing each with all earlier ones is quadratic,
    // but the limit above keeps the list short.
    for (std::size_t j = 0; j < i; ++j) {
      if (units[j].id == units[i].id) return false;
    }
  }
  if (chain && !valid_character_id(*chain)) return false;
  // The name is measured in Unicode scalar values, not bytes, so accented letters don't use up the
  // limit faster.
  return !name || vorn_base::unicode::scalar_count(*name) <= max_rack_name;
}

// ---- Tolerant readers -----------------------------------------------------------

std::optional<SongSound> SongSound::read(const Value& value, std::size_t capacity) {
  auto read = read_song_sound(value);
  if (!read) return std::nullopt;
  SongSound sound = std::move(*read);
  if (sound.tracks.size() > max_track_sounds) return std::nullopt;
  if (sound.environment && !sound.environment->valid()) return std::nullopt;
  // Runs before the list is cut to the capacity, so a bad entry in a slot that would be dropped
  // still refuses the whole sound.
  for (const TrackSound& t : sound.tracks) {
    if ((t.attitude && !t.attitude->valid()) || (t.environment && !t.environment->valid()) ||
        (t.controls && !t.controls->valid())) {
      return std::nullopt;
    }
  }
  // Cuts or pads to one entry per slot, so a slot below the capacity can be indexed directly.
  sound.tracks.resize(capacity);
  if (sound.is_empty()) return std::nullopt;
  return sound;
}

bool SongSound::retire_stale(std::optional<double> saved_at_ms) {
  // An unknown or non-finite save time counts as not stale: nothing is removed unless the loop is
  // known to be older than the limit.
  if (!saved_at_ms || !std::isfinite(*saved_at_ms) || !(*saved_at_ms < stale_controls_before_ms)) return false;
  bool changed = false;
  for (TrackSound& t : tracks) {
    if (!t.controls || t.controls->instrument != "vorn-electric-piano") continue;
    // Only a removed key counts as a change, so a second call on the same sound returns false.
    if (t.controls->values.erase("k2") == 0) continue;
    changed = true;
    // Controls left without values are dropped, which lets the track, and then the sound, count as
    // empty.
    if (t.controls->values.empty()) t.controls.reset();
  }
  return changed;
}

bool SongSound::is_empty() const noexcept {
  return !environment && std::all_of(tracks.begin(), tracks.end(), [](const TrackSound& t) { return t.is_empty(); });
}

// Null is a clean way to say there are no racks. Otherwise each part is judged by itself, and
// `clean` turns false once something malformed is met and never turns back.
SongRacks::Decoded SongRacks::decode(const Value& value, std::size_t capacity) {
  Decoded out;
  if (value.is_null()) return out;
  bool& clean = out.clean;
  if (!value.is_object()) clean = false;
  const auto rack_at = [&clean](const Value* v) -> std::optional<Rack> {
    // Absent and null are normal and leave `clean` alone; only a value that can't be a valid rack
    // clears it.
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_array() && !v->is_object()) {
      clean = false;
      return std::nullopt;
    }
    auto r = read_rack(*v);
    if (!r || !r->valid()) {
      clean = false;
      return std::nullopt;
    }
    // A well-formed rack without units becomes none and is still clean, matching `SongRacks::set`.
    if (r->units.empty()) return std::nullopt;
    return std::move(*r);
  };
  SongRacks racks;
  racks.tracks.resize(capacity);
  if (const Value* tracks = json::find(value, "tracks")) {
    if (!tracks->is_array()) {
      clean = false;
    } else {
      for (std::size_t i = 0; i < tracks->size(); ++i) {
        // With capacity 4 a fifth entry has no slot: null there is harmless, anything else is lost
        // and makes the result unclean.
        if (i < capacity) {
          racks.tracks[i] = rack_at(&(*tracks)[i]);
        } else if (!(*tracks)[i].is_null()) {
          clean = false;
        }
      }
    }
  }
  racks.master = rack_at(json::find(value, "master"));
  racks.drums = rack_at(json::find(value, "drums"));
  if (const Value* volume = json::find(value, "volume")) {
    if (!volume->is_object()) {
      clean = false;
    } else {
      // A lane key met twice is malformed: neither lane is trusted.
      if (json::repeats_a_key(*volume)) clean = false;
      for (const auto& [key, lane] : volume->items()) {
        bool known = key == "drums" || key == "master";
        // Lane keys are compared with the generated ones, so with capacity 4 "track3" is known,
        // while "track4" and "track03" aren't.
        for (std::size_t i = 0; !known && i < capacity; ++i) known = key == RackStrip::for_track(i).volume_key();
        if (!known || racks.volume.contains(key)) {
          clean = false;
          racks.volume.erase(key);
          continue;
        }
        std::optional<VolumeLane> points;
        // The size is tested before the reserve, so an overlong lane is turned down without
        // reading a point.
        if (lane.is_array() && lane.size() <= max_volume_points) {
          points.emplace();
          points->reserve(lane.size());
          for (const Value& p : lane) {
            auto pair = read_pair(p);
            if (!pair) {
              // One bad point drops its whole lane, never just the point, as the curve would
              // otherwise change shape.
              points.reset();
              break;
            }
            points->push_back(*pair);
          }
        }
        if (!points || !valid_volume(*points)) {
          clean = false;
          continue;
        }
        // An empty lane is valid but isn't stored, so it doesn't keep the racks from counting as
        // empty.
        if (!points->empty()) racks.volume.emplace(key, std::move(*points));
      }
    }
  }
  // The slot list always has `capacity` entries here, so its size says nothing; `is_empty` looks
  // for units and lanes instead.
  if (!racks.is_empty()) out.racks = std::move(racks);
  return out;
}

// Stricter than loading: an import passes only if nothing malformed was met, so one bad point in
// one lane fails it, while null passes.
bool SongRacks::valid_for_import(const Value& value, std::size_t capacity) { return decode(value, capacity).clean; }

}  // namespace vorn_core::loop_format
