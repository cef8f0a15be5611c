// Timeline note actions as looper commands, and the looper's answer as the
// outcome the page's edit receipt reports. The loop host runs a plan of one
// command directly and a list between `BatchBegin` and `BatchEnd`.
//
// Pure functions; they allocate what they return.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "core/src/looper/records.h"
#include "core/src/timeline_notes/commands.h"

namespace vorn_core::song_control {

// One command, or (for a placement) an ordered list of them.
using Plan = std::variant<looper::Command, std::vector<looper::Command>>;

struct NoteOutcome {
  // Absent, null (an inner none) or a region index.
  std::optional<std::optional<std::uint64_t>> region;
  std::optional<std::vector<double>> selection;
  std::optional<looper::RegionClip> clipboard;
  bool applied = false;
  friend bool operator==(const NoteOutcome&, const NoteOutcome&) = default;
};

Plan note_plan(const timeline_notes::commands::NoteAction& action);
NoteOutcome note_outcome(const timeline_notes::commands::NoteAction& action, const looper::Response& answer);
// A placement whose notes went in: the page selects them.
NoteOutcome placed(std::vector<double> ids);

}  // namespace vorn_core::song_control
