// The region clipboard's rules: whether a clip may be pasted into a loop of
// some track count, how far the whole clip may be shifted, its JSON form, and
// the strict completion of a clip the page or an agent hands back.
//
// Pure functions; the reader and the writer allocate what they return.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/src/json.h"
#include "base/src/result.h"
#include "core/src/looper/edit_records.h"

namespace vorn_core::looper::region_clip {

inline constexpr std::string_view clip_kind = "vorn-regions";
inline constexpr std::uint8_t clip_version = 2;
inline constexpr std::size_t max_regions = 65536;

// Every rule of the clipboard format, against a loop of `tracks` tracks.
bool valid(const Clip& clip, std::size_t tracks);

// The shifts (lower, upper) that keep the whole clip inside the loop's 4096
// beats, notes 0.02 beat inside the end; none when no shift does.
std::optional<loop_format::Span> placement_limits(const Clip& clip);

// Keys in the format's order; absent options are left out.
vorn_base::json::Value to_value(const Clip& clip);

// The reading rules alone (object or array records, unknown keys ignored,
// null options absent), with the JSON reader's sentence on a refusal.
vorn_base::Result<Clip> read(const vorn_base::json::Value& value);

// A clip the page or an agent sent back: objects only, no null in an
// optional key, and valid for `tracks` tracks; otherwise none.
std::optional<Clip> complete_from_value(const vorn_base::json::Value& value, std::size_t tracks);

}  // namespace vorn_core::looper::region_clip
