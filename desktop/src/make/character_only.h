// The instrument made from a recording without clean notes (a strum, chords,
// a mix): a copy of the built-in whose sound is closest, under the maker's
// id and name, carrying the captured characters beside it. Blocking file I/O
// on the caller's thread (the maker's worker); the rest is pure.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/src/json.h"
#include "base/src/result.h"
#include "instrument-lab/src/capture/fit/mod.h"

namespace vorn_desktop::make {

// The built-in a recording of `kind` with this spectral centroid stands on;
// a centroid that is not a number counts as a dark one.
std::string_view closest_builtin(std::string_view kind, double centroid_hz);

// The shipped definition's name, else the id itself.
std::string builtin_name(std::string_view id);

// The shipped definition of `builtin` as the made instrument's: its id,
// name, description and origin set, "captured" added to its tags when it
// has a list of them.
vorn_base::json::Value character_definition(vorn_base::json::Value shipped, std::string_view builtin,
                                            std::string_view id, std::string_view name);

// Creates `folder` with the five files, definition last. The library check
// runs over the texts before anything touches the disk; a failed file leaves
// the ones before it and writes none after.
vorn_base::Result<void> write_character_only(const vorn_instrument_lab::capture::fit::CaptureResult& result,
                                             std::string_view builtin, std::string_view name,
                                             const std::filesystem::path& folder);

// Pretty JSON (two-space indents) and one line feed: every JSON file the
// maker writes.
std::string pretty(const vorn_base::json::Value& value);

}  // namespace vorn_desktop::make
