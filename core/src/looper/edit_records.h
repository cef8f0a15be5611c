// The payloads of the looper's editing and timeline commands: note changes,
// placed notes and the region clipboard's records (region_clip/clip.h holds
// the clipboard's checks, reader and writer).
//
// Plain values; copies are deep.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/src/loop_format/record.h"

namespace vorn_core::looper {

// What an edit changes of a note; an absent or non-finite value leaves that
// property as it is.
struct NoteChange {
  std::optional<double> beat;
  std::optional<double> midi;
  std::optional<double> duration;
  std::optional<double> velocity;
  friend bool operator==(const NoteChange&, const NoteChange&) = default;
};

struct NoteEdit {
  std::optional<double> id;
  NoteChange change;
  friend bool operator==(const NoteEdit&, const NoteEdit&) = default;
};

struct AddedNote {
  std::optional<double> beat;
  std::optional<double> midi;
  std::optional<double> duration;
  std::optional<double> velocity;
  friend bool operator==(const AddedNote&, const AddedNote&) = default;
};

// One note a timeline placement carries, its beat relative to the placement.
struct ClipNote {
  double beat = 0;
  double duration = 0;
  double midi = 0;
  double velocity = 0;
  friend bool operator==(const ClipNote&, const ClipNote&) = default;
};

namespace region_clip {

// A loop note without its id: ids are handed out anew on paste.
struct RegionClipNote {
  double beat = 0;
  double duration = 0;
  double midi = 0;
  double velocity = 0;
  std::optional<double> raw;
  friend bool operator==(const RegionClipNote&, const RegionClipNote&) = default;
};

// One layer as a clip carries it, in the clip's own beat frame.
struct ClipRegion {
  std::uint64_t track = 0;
  double start = 0;
  double end = 0;
  std::vector<RegionClipNote> notes;
  std::optional<loop_format::AudioClip> audio;
  std::optional<double> loop_end;
  std::optional<double> group;
  std::optional<double> take;
  std::optional<bool> active;
  friend bool operator==(const ClipRegion&, const ClipRegion&) = default;
};

// {kind "vorn-regions", version 2, regions}.
struct Clip {
  std::string kind;
  std::uint8_t version = 0;
  std::vector<ClipRegion> regions;
  friend bool operator==(const Clip&, const Clip&) = default;
};

// A region given only by its notes, relative to the paste beat.
struct PastedRegion {
  std::optional<double> track;
  std::vector<RegionClipNote> notes;
  std::optional<loop_format::Span> span;
  friend bool operator==(const PastedRegion&, const PastedRegion&) = default;
};

// What a paste carries: a complete clip, else loose regions.
struct PastedClip {
  std::vector<PastedRegion> regions;
  std::optional<Clip> complete;
  friend bool operator==(const PastedClip&, const PastedClip&) = default;
};

}  // namespace region_clip

using ClipRegion = region_clip::ClipRegion;
using RegionClip = region_clip::Clip;
using PastedClip = region_clip::PastedClip;

}  // namespace vorn_core::looper
