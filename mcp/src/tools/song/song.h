// The open song as the tool server sees it from the desktop app's own files
// (current-loop.json and settings.json in its support folder): the session the
// tracks share, the tracks with their Sound panel fields, pad and strips, the
// racks in words and records, the read-only get_song_sound report, and the
// render source one track makes when a phrase is rendered as it plays live.
//
// Nothing here writes, locks or talks to the app: each call reads the files
// again, tolerantly (a key of the wrong type counts as absent).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/json.h"
#include "core/src/loop_format/record.h"
#include "instrument/src/rack/unit.h"
#include "mcp/src/error.h"
#include "mcp/src/tools/source.h"
#include "mcp/src/tools/tool.h"

namespace vorn_mcp::tools::song {

using error::ToolError;
using vorn_base::json::Value;

// The most the desktop's writers put in either file; a larger one is not theirs.
inline constexpr std::uint64_t file_limit = 16'777'216;  // bytes
inline constexpr std::size_t max_tracks = 6;

struct Files {
  std::optional<Value> loop;      // current-loop.json; none when it does not exist
  std::optional<Value> settings;  // settings.json
};

struct Strip {
  double level = 0.0;  // dB, -60 … 6
  double pan = 0.0;    // -1 … 1
  double low = 0.0;    // dB, -12 … 12
  double mid = 0.0;
  double high = 0.0;

  // Finite numbers, clamped; anything else is 0.
  static Strip read(const Value& value);
  // level_db, low_db, mid_db, high_db, then pan unless it is the master's.
  Value to_json(bool master) const;
  // What the post chain runs: {level, pan, eq: [low, mid, high]}.
  Value job() const;
  bool flat() const noexcept { return level == 0 && pan == 0 && low == 0 && mid == 0 && high == 0; }
};

struct Session {
  std::optional<double> brightness;
  std::optional<double> attack;   // seconds
  std::optional<double> release;  // seconds
  Value instrument_sounds = Value::object();
  std::optional<vorn_core::loop_format::SongRacks> racks;
  Strip master;
  double reverb = 0.0;  // the song room's send, 0 … 1
  std::optional<Value> environment;
  std::optional<std::string> instrument;  // the one selected in the app
};

struct Track {
  std::string instrument = "glass";
  std::optional<Value> controls;  // pad and knob values for this instrument
  std::optional<vorn_core::loop_format::Rack> rack;  // with at least one unit
  std::optional<Value> attitude;
  std::optional<Value> environment;
  std::size_t index = 0;
  Strip strip;
  bool muted = false;
  bool soloed = false;
};

// The render source of one track as it plays live.
struct Live {
  std::string definition;
  std::string id;
  Value controls = Value::object();
  std::vector<std::string> applied;
  std::vector<std::string> differences;
  std::optional<std::string> builtin;
  std::optional<std::filesystem::path> folder;
  Value post = Value::object();
  Value song = Value::object();
};

// A missing file is none; a link, an over-size or unreadable file, or one
// that is not JSON is an error.
std::expected<std::optional<Value>, ToolError> read_json(const std::filesystem::path& file);
// current-loop.json, then settings.json; the first failure stops the reading.
std::expected<Files, ToolError> read_files(const std::filesystem::path& folder);
Session session(const Files& files);
// At least one, at most six.
std::vector<Track> tracks(const Files& files, const Session& session);
// The track's sound against its instrument as made, in plain words.
std::string plays(const Ctx& ctx, const Track& track);

// A loop rack's units as the engine's.
std::vector<vorn_instrument::rack::Unit> rack_units(std::span<const vorn_core::loop_format::RackUnit> units);
// The rack unit by unit against the Add menu's defaults; null without units.
Value rack_value(const std::optional<vorn_core::loop_format::Rack>& rack);
Value rack_json(std::span<const vorn_core::loop_format::RackUnit> units,
                const vorn_base::Result<vorn_instrument::rack::CompiledRack>& compiled);
// "Tape echo: Delay, Plate (off)".
std::string rack_words(const vorn_core::loop_format::Rack& rack);
// Whether the definition has an attitude and an environment of its own.
std::pair<bool, bool> own_fields(std::string_view definition);

// `track_state` over a track (a default one at `index` without it).
std::expected<Track, ToolError> track_from_state(const std::optional<Track>& base, const Value& state,
                                                 std::size_t index);
std::expected<Live, ToolError> live(const Ctx& ctx, const Track& track, const Session& session,
                                    const std::optional<Source>& source, bool master);

Result get_song_sound(const Ctx& ctx, const Value& arguments);
std::vector<Tool> tools();

}  // namespace vorn_mcp::tools::song
