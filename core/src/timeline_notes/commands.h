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
#include "core/src/timeline_notes/records.h"

namespace vorn_core::timeline_notes::commands {

struct NoteAction {
  struct Edit {
    std::vector<looper::NoteEdit> edits;
  };
  using Delete = records::Delete;
  using Place = records::Place;
  using RegionMove = records::RegionMove;
  using RegionLoop = records::RegionLoop;
  using RegionCopy = records::RegionCopy;
  struct RegionPaste {
    looper::RegionClip clip;
    std::uint64_t track = 0;
    double at = 0;
  };
  using RegionDuplicate = records::RegionDuplicate;
  using RegionDuplicateAt = records::RegionDuplicateAt;
  using RegionDelete = records::RegionDelete;
  using RegionTrim = records::RegionTrim;
  using RegionSplit = records::RegionSplit;
  using ClearTrack = records::ClearTrack;
  using Length = records::Length;
  using Locate = records::Locate;
  using ChooseTake = records::ChooseTake;
  using DeleteTake = records::DeleteTake;
  using Cycle = records::Cycle;
  using Kind = std::variant<Edit, Delete, Place, RegionMove, RegionLoop, RegionCopy, RegionPaste, RegionDuplicate,
                            RegionDuplicateAt, RegionDelete, RegionTrim, RegionSplit, ClearTrack, Length, Locate,
                            ChooseTake, DeleteTake, Cycle>;
  Kind kind;

  // The notes a `Place` adds, each at the placement's beat plus its own;
  // empty for every other action.
  std::vector<looper::AddedNote> additions() const;
};

}  // namespace vorn_core::timeline_notes::commands
