// A volume automation edit an agent asks for, read and turned into the
// strip's complete new lane against the lanes the song has. Pure.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "base/src/json.h"
#include "core/src/loop_format/record.h"

namespace vorn_native_window::view {

// The song's volume lanes by strip key.
using VolumeLanes = std::map<std::string, vorn_core::loop_format::VolumeLane>;

struct VolumeEdit {
  vorn_core::loop_format::RackStrip strip;
  vorn_core::loop_format::VolumeLane points;
};

struct VolumeRefusal {
  bool as_read = false;  // the record itself is malformed; else it does not fit the song
  std::string text;
};

// `lanes` is none for a song without racks; `tracks` the song's track count;
// `length` its length in beats.
std::expected<VolumeEdit, VolumeRefusal> volume_edit(const vorn_base::json::Value& action, const VolumeLanes* lanes,
                                                     std::size_t tracks, double length);

// Whether `kind` names a volume edit.
bool volume_edit_kind(std::string_view kind);

}  // namespace vorn_native_window::view
