// The session's answer to one timeline or region edit, in a record of its
// own: the page's edit receipt is made from it (answers.h reads it).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/src/looper/edit_records.h"

namespace vorn_native_window::view {

// Why the looper refused an edit.
enum class NoteRefusal : std::uint8_t {
  Revision,  // it was made against an older revision
  Pass,      // the loop is recording or overdubbing
  Engine,    // the loop is empty or the looper declined it
};

struct NoteActionAnswer {
  std::uint64_t revision = 0;
  bool accepted = false;
  std::optional<NoteRefusal> refusal;
  // The region the edit touched (an inner none: no region) and the notes to select.
  std::optional<std::optional<std::uint64_t>> region;
  std::optional<std::vector<double>> selection;
  std::optional<vorn_core::looper::RegionClip> clip;  // a copied region
};

}  // namespace vorn_native_window::view
