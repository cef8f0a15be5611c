// The validating step of the song MIDI export: melodic parts, their notes and
// the drums become the writer's options, or the whole export is refused with
// the sentence the user is shown. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/src/result.h"
#include "core/src/looper/records.h"
#include "core/src/session/midi.h"

namespace vorn_core::session::arrangement {

// One melodic track to export.
struct MidiPart {
  std::string display_name;
  std::string instrument_id;  // a catalog id
  std::optional<std::string> label;
};

struct DrumHit {
  double beat = 0;
  std::uint8_t key = 0;
  double strength = 0;  // 0..1
};

struct DrumPart {
  std::string kit_label;
  std::vector<DrumHit> hits;  // by beat
};

inline constexpr std::size_t max_parts = 15;  // channels 0..15 without the drums' 9
inline constexpr double drum_hit_beats = 0.125;

// Melodic channels step over the drum channel: parts 9..14 play on 10..15.
std::uint8_t melodic_channel(std::size_t part) noexcept;

vorn_base::Result<MidiOptions> parts_and_drums_options(const std::vector<looper::DrawnNote>& notes,
                                                       const std::vector<std::optional<MidiPart>>& parts,
                                                       const std::optional<DrumPart>& drums, double bpm,
                                                       double length, std::string name);

}  // namespace vorn_core::session::arrangement
