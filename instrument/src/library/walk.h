// Listing the library's instrument folders and walking a folder's files. The
// library watcher compares walks to see what changed, and the document
// container packs a folder from one. Both read folders that others may be
// changing: entries that vanish or cannot be read are skipped, and a folder
// that cannot be listed gives an empty result. Neither reads file contents.
// Any thread; never real-time code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vorn_instrument::library {

__extension__ using Nanoseconds = unsigned __int128;

inline constexpr std::size_t max_instrument_folders = 256;
inline constexpr std::size_t max_walked_files = 4096;
inline constexpr int walk_depth = 4;

// One file a walk saw.
struct Found {
  std::string path;          // relative to the walked folder, parts joined by "/"
  std::uint64_t bytes = 0;
  Nanoseconds modified = 0;  // since the Unix epoch; 0 when unknown or before it

  friend bool operator==(const Found&, const Found&) = default;
  // By path (byte-wise), then size, then time.
  friend bool operator<(const Found& a, const Found& b);
};

struct InstrumentFolder {
  std::string name;
  std::filesystem::path path;

  friend bool operator==(const InstrumentFolder&, const InstrumentFolder&) = default;
};

// The folders in `instruments` (links to folders count), without names that
// start with ".", sorted by name, at most 256.
std::vector<InstrumentFolder> instrument_folders(const std::filesystem::path& instruments);

// The regular files up to four parts deep, sorted, at most 4096. Names that
// start with "." or end with "~" or ".tmp" are left out, and so are folders
// that start with "."; links, devices and pipes are skipped. Folders are
// opened by descriptor without following links, so a link swapped in during
// the walk is not followed either.
std::vector<Found> walk(const std::filesystem::path& folder);

}  // namespace vorn_instrument::library
