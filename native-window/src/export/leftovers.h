// What a killed export would leave for good: the hidden temporaries beside
// its destination (".vorn-export-<pid>-<n>.tmp" files, ".vorn-stems-<pid>-<n>.tmp"
// staging folders, ".vorn-midi-<pid>-<n>.tmp" files) and the bounce's folders
// of take links in the private folder ("vorn-bounce-takes-<pid>-…").
//
// Before an export writes, `note` adds its destination's folder to a record in
// the data folder. At start, `sweep` removes from every recorded folder, and
// from the private folder, what processes no longer running left there, and
// keeps in the record only the folders that still hold such temporaries
// (a live process's, which are never touched).
//
// The record is the folders' absolute paths, each ended by a NUL byte (a path
// holds any other byte). Blocking file work on the caller's thread; reads and
// rewrites of the record are serialised within the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "base/src/result.h"

namespace vorn_native_window::exports::leftovers {

inline constexpr const char* record_name = "export-folders";
// The record is read whole up to this size; a longer one is dropped.
inline constexpr std::uint64_t record_limit = 1 << 20;

// Adds `folder` (the destination's folder; empty for the current one) to the
// record in `data`, unless it is there already. The error is the sentence.
vorn_base::Result<void> note(const std::filesystem::path& data, const std::filesystem::path& folder);

// Clears what dead exporters left in the recorded folders and the private
// folder, and rewrites the record. Gives how many entries it removed.
std::size_t sweep(const std::filesystem::path& data);

}  // namespace vorn_native_window::exports::leftovers
