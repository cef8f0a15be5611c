// The payloads of the looper's editing and timeline commands. They are
// declared here so that the command list is whole; the editing commands give
// them their fields and their behaviour.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn_core::looper {

struct NoteChange {
  friend bool operator==(const NoteChange&, const NoteChange&) = default;
};

struct NoteEdit {
  double id = 0;
  NoteChange change;
  friend bool operator==(const NoteEdit&, const NoteEdit&) = default;
};

struct AddedNote {
  friend bool operator==(const AddedNote&, const AddedNote&) = default;
};

// One region as a clip carries it.
struct ClipRegion {
  friend bool operator==(const ClipRegion&, const ClipRegion&) = default;
};

// A region clip: {kind "vorn-regions", version, regions}.
struct RegionClip {
  std::string kind;
  std::uint32_t version = 0;
  std::vector<ClipRegion> regions;
  friend bool operator==(const RegionClip&, const RegionClip&) = default;
};

// A clip handed in for pasting, as the page sends it.
struct PastedClip {
  friend bool operator==(const PastedClip&, const PastedClip&) = default;
};

}  // namespace vorn_core::looper
