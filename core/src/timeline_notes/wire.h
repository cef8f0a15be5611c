// The timeline action: the one JSON record through which the timeline page
// and agent tools edit the loop's notes, takes and regions. Reading it is
// strict (the JSON reader's sentences); `note_action` then checks every
// number against fixed limits and answers the checked action or one of two
// refusal sentences for the sender.
//
// Pure functions; they allocate what they return.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/src/json.h"
#include "base/src/result.h"
#include "core/src/looper/edit_records.h"
#include "core/src/timeline_notes/commands.h"

namespace vorn_core::timeline_notes {

// What the session's `Edit` command carries.
struct Commit {
  std::vector<looper::NoteEdit> edits;
  std::uint64_t revision = 0;
  friend bool operator==(const Commit&, const Commit&) = default;
};

namespace wire {

inline constexpr std::string_view invalid_values = "The timeline edit has invalid values.";
inline constexpr std::string_view invalid_clip = "The copied region is invalid.";

struct EditNote {
  double id = 0;
  std::optional<double> beat;
  std::optional<double> midi;
  std::optional<double> duration;
  std::optional<double> velocity;
  friend bool operator==(const EditNote&, const EditNote&) = default;
};

struct TimelineAction {
  struct Edit {
    std::vector<EditNote> edits;
  };
  using Delete = records::Delete;
  using Place = records::Place;
  using Cycle = records::Cycle;
  using Length = records::Length;
  using Locate = records::Locate;
  using ChooseTake = records::ChooseTake;
  using DeleteTake = records::DeleteTake;
  using RegionMove = records::RegionMove;
  using RegionLoop = records::RegionLoop;
  using RegionCopy = records::RegionCopy;
  using RegionDuplicate = records::RegionDuplicate;
  using RegionDuplicateAt = records::RegionDuplicateAt;
  using RegionDelete = records::RegionDelete;
  using RegionSplit = records::RegionSplit;
  struct RegionPaste {
    vorn_base::json::Value clip;
    std::uint64_t track = 0;
    double at = 0;
  };
  using ClearTrack = records::ClearTrack;
  using RegionTrim = records::RegionTrim;
  // In the order of the kinds' names and numbers.
  using Kind = std::variant<Edit, Delete, Place, Cycle, Length, Locate, ChooseTake, DeleteTake, RegionMove, RegionLoop,
                            RegionCopy, RegionDuplicate, RegionDuplicateAt, RegionDelete, RegionSplit, RegionPaste,
                            ClearTrack, RegionTrim>;
  Kind kind;

  // An object tagged by "kind" (a name or its number 0 … 17), or an array of
  // the kind and every field in order.
  static vorn_base::Result<TimelineAction> read(const vorn_base::json::Value& value);
};

// The checked action, or "The timeline edit has invalid values." or "The
// copied region is invalid.".
vorn_base::Result<commands::NoteAction> note_action(TimelineAction action);

}  // namespace wire
}  // namespace vorn_core::timeline_notes
