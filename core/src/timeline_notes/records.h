// The kinds of timeline action whose fields read as they are checked: the
// read action and the checked one hold the same record.
//
// Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/src/looper/edit_records.h"

namespace vorn_core::timeline_notes::records {

struct Delete {
  std::vector<double> ids;
};
struct Place {
  std::uint64_t track = 0;
  double at = 0;
  std::vector<looper::ClipNote> notes;
  std::optional<double> initialize_length;
};
struct Cycle {
  double start = 0;
  double end = 0;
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
struct RegionSplit {
  std::uint64_t layer = 0;
  double at = 0;
};
struct ClearTrack {
  std::uint64_t track = 0;
};
struct RegionTrim {
  std::uint64_t layer = 0;
  double start = 0;
  double end = 0;
};

}  // namespace vorn_core::timeline_notes::records
