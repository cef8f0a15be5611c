// The sound and rack records' generic reader and their checks: the id and
// value rules, and the limits of counts.
//
// The generic reader takes an object (keys matched exactly, others skipped)
// or an array of the fields in written order. It never repairs: a key met
// twice, a missing required key or a value of the wrong kind makes the record
// unreadable, and the sentence says why. The tolerant readers of stored songs
// (`SongSound::read`, `SongRacks::decode`) sit on top and drop what fails.
//
// Pure functions; they allocate only what they return.
#pragma once

#include <string_view>

#include "base/src/json.h"
#include "base/src/result.h"
#include "core/src/loop_format/record.h"

namespace vorn_core::loop_format {

template <typename T>
using Read = vorn_base::Result<T>;

Read<FieldSound> read_field_sound(const vorn_base::json::Value& value);
Read<TrackSound> read_track_sound(const vorn_base::json::Value& value);
Read<TrackControls> read_track_controls(const vorn_base::json::Value& value);
Read<SongSound> read_song_sound(const vorn_base::json::Value& value);
Read<RackUnit> read_rack_unit(const vorn_base::json::Value& value);
Read<Rack> read_rack(const vorn_base::json::Value& value);
// The strict form of a song's racks: `volume` (lanes by key, as stored),
// `tracks` (a rack or null each), `drums`, `master`; nothing is checked
// beyond the shapes, nothing dropped (`SongRacks::decode` is the tolerant one).
Read<SongRacks> read_song_racks(const vorn_base::json::Value& value);
// "kind" by text or by position 0-2; a track strip's "track" a JSON integer.
Read<RackStrip> read_rack_strip(const vorn_base::json::Value& value);
// An array of exactly two numbers.
Read<Span> read_pair(const vorn_base::json::Value& value);
// "duplicate field `x`" for an object that holds a key twice, else nothing.
std::optional<std::string> repeated_key(const vorn_base::json::Value& value);

bool valid_character_id(std::string_view id) noexcept;
bool valid_parameter_id(std::string_view id) noexcept;
bool valid_volume(const VolumeLane& points) noexcept;

inline constexpr std::size_t max_track_sounds = 64;
inline constexpr std::size_t max_control_values = 8;
inline constexpr std::size_t max_parameters = 512;
inline constexpr std::size_t max_rack_units = 8;
inline constexpr std::size_t max_unit_options = 16;
inline constexpr std::size_t max_unit_values = 96;
inline constexpr std::size_t max_volume_points = 512;
inline constexpr std::size_t max_rack_name = 48;  // characters

// Documents saved before this moment (ms since 1970, 2026-11-12 05:17:28 UTC)
// carry an electric piano "k2" that no longer means what it meant.
inline constexpr double stale_controls_before_ms = 1794460648000.0;

}  // namespace vorn_core::loop_format
