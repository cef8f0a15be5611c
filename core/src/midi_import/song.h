// A Standard MIDI File (format 0 or 1, musical time base) turned into a new
// song: at most six melodic parts, one per (track chunk, channel) pair, each
// on the stock piano, with the file's first tempo. Only notes, track names
// and tempo events are read; everything else is skipped once its length is
// checked. Chunks of other kinds are skipped when they fit the file. Pure;
// safe on any thread; the whole file is in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/src/json.h"
#include "core/src/midi_import/reader.h"

namespace vorn_core::midi_import::song {

inline constexpr std::size_t max_bytes = 5242880;
inline constexpr std::size_t max_events = 200000;
inline constexpr std::size_t max_parts = 6;
inline constexpr double max_beats = 4096;

struct Part {
  std::optional<std::string> name;
  std::uint32_t track = 0;
  std::uint8_t channel = 0;
};

struct Heard {
  std::size_t part = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint8_t key = 0;
  std::uint8_t velocity = 0;
};

struct MidiSong {
  vorn_base::json::Value song;
  std::vector<std::string> left_out;
  double bpm = 120;
  bool changes_tempo = false;
};

Result<MidiSong> to_song(std::span<const std::uint8_t> bytes);

// The part of `channel` among the parts of the current track (from `first`),
// made and appended when there is none.
std::size_t part_of(std::vector<Part>& parts, std::uint32_t track, std::uint8_t channel, std::size_t first);

}  // namespace vorn_core::midi_import::song
