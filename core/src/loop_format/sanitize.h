// The repairing reader of stored loops, versions 1 to 8, and the version a
// loop's content needs.
//
// `sanitize_with` walks a parsed tree key by key, repairs what it can and
// refuses the whole loop (none) on anything else; it never returns part of a
// loop and never holds more than 65536 notes. Pure; it only reads the tree.
#pragma once

#include <cstdint>
#include <optional>

#include "base/src/json.h"
#include "core/src/loop_format/record.h"

namespace vorn_core::loop_format {

inline constexpr std::uint8_t latest_version = 8;
// The largest id a double holds exactly together with its neighbours.
inline constexpr double max_id = 9007199254740991.0;

struct LoopHeader {
  const vorn_base::json::Value* layers = nullptr;
  double length = 0;
  bool per_track = false;  // version 2 or later
  std::uint8_t version = 0;
};

std::optional<LoopHeader> header_version(const vorn_base::json::Value& value);
std::optional<LoopData> sanitize_with(const vorn_base::json::Value& value, std::size_t capacity, bool audio);
std::optional<LoopData> sanitize_audio(const vorn_base::json::Value& value, std::size_t capacity);

std::uint8_t version_for(const std::vector<TrackKind>& kinds, const std::vector<Layer>& layers,
                         const std::optional<SongSound>& sound,
                         const std::optional<vorn_core::drum_machine::DrumMachine>& drums,
                         std::uint64_t track_count);
std::uint8_t with_racks(std::uint8_t version, const std::optional<SongRacks>& racks);

// A finite number, or nothing.
std::optional<double> number(const vorn_base::json::Value& value);
bool valid_audio_id(std::string_view id) noexcept;

}  // namespace vorn_core::loop_format
