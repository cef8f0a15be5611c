// Reading the app's two files into the session, the tracks and the strips.
#include <algorithm>
#include <cmath>

#include "base/src/bounded_read.h"
#include "core/src/loop_format/queries.h"
#include "core/src/loop_format/sanitize.h"
#include "core/src/strips/strips.h"
#include "mcp/src/library/looks.h"
#include "mcp/src/tools/song/song.h"

namespace vorn_mcp::tools::song {

namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
namespace mixer = vorn_core::mixer;
namespace lf = vorn_core::loop_format;

// A finite number, or none: an infinity the reader kept is no setting.
std::optional<double> finite(const Value* value) {
  // Null is accepted so that the result of a lookup can be passed straight in.
  if (value == nullptr) return std::nullopt;
  const auto number = json::as_f64(*value);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

std::optional<double> finite_at(const Value& object, std::string_view key) { return finite(json::find(object, key)); }

// The member at `i` of the array at `key`, or none.
const Value* element(const Value& object, std::string_view key, std::size_t i) {
  // The pointer goes into `object` and lasts only as long as that does. An index past the end
  // gives none, so a short array reads as missing settings.
  const Value* list = json::find_array(object, key);
  return list != nullptr && i < list->size() ? &(*list)[i] : nullptr;
}

const Value& or_null(const std::optional<Value>& value) {
  // Static, so the returned reference stays valid after the call. An absent file then reads like
  // an empty one, and callers need no separate branch.
  static const Value null;
  return value ? *value : null;
}

// A stored whole number in `tracks` wins, held between 1 and max_tracks, so a stored 0 gives 1. A
// negative number does not convert and falls through to the sanitized loop, where the count is
// stored or inferred from its layers.
std::size_t track_count(const Files& files) {
  const Value& loop = or_null(files.loop);
  if (const Value* given = json::find(loop, "tracks"); given != nullptr && json::is_integer(*given)) {
    if (const auto n = json::as_u64(*given)) return std::clamp<std::uint64_t>(*n, 1, max_tracks);
  }
  const auto read = lf::sanitize_audio(loop, max_tracks);
  // When the loop cannot be sanitized, a file that exists counts as two tracks and an absent one
  // as a single track.
  if (!read) return files.loop ? 2 : 1;
  const std::size_t n = read->tracks ? static_cast<std::size_t>(*read->tracks)
                                     : lf::inferred_tracks(read->kinds, read->layers, read->sound);
  return std::clamp<std::size_t>(n, 1, max_tracks);
}

}  // namespace

// Three outcomes: an empty optional for a missing file, which is no error; the parsed value; or an
// error naming the file. A file that holds only JSON null gives a filled optional with null
// inside, so it still counts as present.
std::expected<std::optional<Value>, ToolError> read_json(const fs::path& file) {
  auto bytes = vorn_base::read_bounded(file, file_limit, vorn_base::Links::refuse);
  if (!bytes) {
    const auto& failure = bytes.error();
    if (failure.missing()) return std::optional<Value>();
    // ELOOP can also come from links elsewhere in the path, so the file itself is tested before
    // the message calls it a link.
    if (failure.kind == vorn_base::ReadFailure::Kind::system && failure.error == ELOOP &&
        library::detail::is_link(file)) {
      return std::unexpected(
          ToolError::make(file.string() + " is a symbolic link; the server does not read or write through links"));
    }
    return std::unexpected(ToolError::make(file.string() + ": " + failure.cause()));
  }
  auto parsed = json::parse(*bytes);
  if (!parsed) return std::unexpected(ToolError::make(file.string() + " is not readable JSON: " + parsed.error()));
  return std::optional<Value>(std::move(*parsed));
}

// Either file may be absent and leaves its member empty. The first one that fails to read or parse
// ends the call, so a partly filled result is never returned.
std::expected<Files, ToolError> read_files(const fs::path& folder) {
  Files out;
  auto loop = read_json(folder / "current-loop.json");
  if (!loop) return std::unexpected(std::move(loop.error()));
  out.loop = std::move(*loop);
  auto settings = read_json(folder / "settings.json");
  if (!settings) return std::unexpected(std::move(settings.error()));
  out.settings = std::move(*settings);
  return out;
}

Strip Strip::read(const Value& value) {
  // A missing or non-finite setting becomes 0 before the limits apply. A stored pan of 3 becomes
  // 1, and a missing pan is centred at 0.
  const auto at = [&](std::string_view key, double low, double high) {
    return std::clamp(finite_at(value, key).value_or(0.0), low, high);
  };
  return Strip{at("level", mixer::min_level, mixer::max_level), at("pan", -1.0, 1.0),
               at("low", -mixer::max_band, mixer::max_band), at("mid", -mixer::max_band, mixer::max_band),
               at("high", -mixer::max_band, mixer::max_band)};
}

// The form for answers, with the unit in the key names. The master's pan is left out, though
// `read` fills it for any strip.
Value Strip::to_json(bool master) const {
  Value out = Value::object();
  out["level_db"] = level;
  out["low_db"] = low;
  out["mid_db"] = mid;
  out["high_db"] = high;
  if (!master) out["pan"] = pan;
  return out;
}

// A second form with other keys: pan is always present and the three bands become an array, so
// their order low, mid, high carries the meaning.
Value Strip::job() const {
  Value out = Value::object();
  out["level"] = level;
  out["pan"] = pan;
  Value eq = Value::array();
  for (double band : {low, mid, high}) eq.push_back(band);
  out["eq"] = std::move(eq);
  return out;
}

// A setting that is missing or of the wrong type leaves its field at the default from Session.
// Racks and the song's environment come from the loop file, the rest from the settings.
Session session(const Files& files) {
  const Value& loop = or_null(files.loop);
  const Value& settings = or_null(files.settings);
  Session out;
  if (const auto b = finite_at(settings, "brightness")) out.brightness = *b / 8500.0;
  // Stored in milliseconds and kept in seconds: 250 becomes 0.25. The release is converted the
  // same way.
  if (const auto a = finite_at(settings, "attackMs")) out.attack = *a / 1000.0;
  if (const auto r = finite_at(settings, "releaseMs")) out.release = *r / 1000.0;
  if (const Value* sounds = json::find_object(settings, "instrumentSounds")) out.instrument_sounds = *sounds;
  if (const Value* racks = json::find(loop, "racks")) out.racks = lf::SongRacks::decode(*racks, max_tracks).racks;
  const Value* mixer_state = json::find_object(settings, "mixer");
  if (mixer_state != nullptr) {
    if (const Value* master = json::find(*mixer_state, "master")) out.master = Strip::read(*master);
  }
  if (const auto reverb = finite_at(settings, "reverb")) out.reverb = std::clamp(*reverb, 0.0, 1.0);
  if (const Value* sound = json::find_object(loop, "sound")) {
    if (const Value* environment = json::find_object(*sound, "environment")) out.environment = *environment;
  }
  if (const auto instrument = json::find_str(settings, "instrument")) out.instrument = std::string(*instrument);
  return out;
}

// `session` should come from the same `files`, since it supplies the fallback instrument and the
// decoded racks. The track count sets the length of the result, whatever the length of the
// per-track arrays.
std::vector<Track> tracks(const Files& files, const Session& session) {
  const Value& loop = or_null(files.loop);
  const Value& settings = or_null(files.settings);
  const Value* sound = json::find_object(loop, "sound");
  const Value* mixer_state = json::find_object(settings, "mixer");
  const std::size_t count = track_count(files);
  std::vector<Track> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Track t;
    t.index = i;
    // The track's own instrument comes first, then the session's. It has to be settled before the
    // controls below, which are compared with it.
    if (const Value* id = element(loop, "instruments", i); id != nullptr && json::as_str(*id)) {
      t.instrument = std::string(*json::as_str(*id));
    } else if (session.instrument) {
      t.instrument = *session.instrument;
    }
    const Value* stored = sound != nullptr ? element(*sound, "tracks", i) : nullptr;
    if (const Value* controls = stored != nullptr ? json::find_object(*stored, "controls") : nullptr) {
      const Value* values = json::find_object(*controls, "values");
      // Stored control values are used only if they were saved for the instrument this track has
      // now; values left from another instrument are ignored.
      if (json::find_str(*controls, "instrument") == t.instrument && values != nullptr) t.controls = *values;
    }
    if (const Value* m = element(loop, "muted", i)) t.muted = json::as_bool(*m).value_or(false);
    if (const Value* s = element(loop, "soloed", i)) t.soloed = json::as_bool(*s).value_or(false);
    if (stored != nullptr) {
      if (const Value* a = json::find_object(*stored, "attitude")) t.attitude = *a;
      if (const Value* e = json::find_object(*stored, "environment")) t.environment = *e;
    }
    if (mixer_state != nullptr) {
      // The mixer's keys count from zero, so the first track reads "track0".
      if (const Value* strip = json::find(*mixer_state, "track" + std::to_string(i))) t.strip = Strip::read(*strip);
    }
    // The rack list can be shorter than the track count, so the index is checked first.
    if (session.racks && i < session.racks->tracks.size()) {
      const auto& rack = session.racks->tracks[i];
      // A rack without units is treated as none, so a reader finds one here only when it holds
      // something.
      if (rack && !rack->units.empty()) t.rack = rack;
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace vorn_mcp::tools::song
