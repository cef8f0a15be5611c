// A timeline action once its numbers are checked, on its way to the looper
// (the loop host plans it into looper commands with `song_control::note_plan`).
//
// Plain values; copies are deep.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "core/src/looper/edit_records.h"

namespace vorn_core::timeline_notes::commands {

struct NoteAction {
  struct Edit {
    std::vector<looper::NoteEdit> edits;
  };
  struct Delete {
    std::vector<double> ids;
  };
  struct Place {
    std::uint64_t track = 0;
    double at = 0;
    std::vector<looper::ClipNote> notes;
    std::optional<double> initialize_length;
  };
  struct RegionMove {
    std::uint64_t layer = 0;
    double delta = 0;
    std::optional<std::uint64_t> track;
  };
  struct RegionLoop {
    std::uint64_t layer = 0;
    double times = 0;
  };
  struct RegionCopy {
    std::uint64_t layer = 0;
  };
  struct RegionPaste {
    looper::RegionClip clip;
    std::uint64_t track = 0;
    double at = 0;
  };
  struct RegionDuplicate {
    std::uint64_t layer = 0;
  };
  struct RegionDuplicateAt {
    std::uint64_t layer = 0;
    std::uint64_t track = 0;
    double at = 0;
  };
  struct RegionDelete {
    std::uint64_t layer = 0;
  };
  struct RegionTrim {
    std::uint64_t layer = 0;
    double start = 0;
    double end = 0;
  };
  struct RegionSplit {
    std::uint64_t layer = 0;
    double at = 0;
  };
  struct ClearTrack {
    std::uint64_t track = 0;
  };
  struct Length {
    double length = 0;
  };
  struct Locate {
    double at = 0;
  };
  struct ChooseTake {
    double group = 0;
    double take = 0;
  };
  struct DeleteTake {
    double group = 0;
    double take = 0;
  };
  struct Cycle {
    double start = 0;
    double end = 0;
  };
  using Kind = std::variant<Edit, Delete, Place, RegionMove, RegionLoop, RegionCopy, RegionPaste, RegionDuplicate,
                            RegionDuplicateAt, RegionDelete, RegionTrim, RegionSplit, ClearTrack, Length, Locate,
                            ChooseTake, DeleteTake, Cycle>;
  Kind kind;

  // The notes a `Place` adds, each at the placement's beat plus its own;
  // empty for every other action.
  std::vector<looper::AddedNote> additions() const;
};

}  // namespace vorn_core::timeline_notes::commands
