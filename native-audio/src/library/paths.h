// Where the instrument library lies, and the helpers other parts of the
// program call without a running library: whether an instrument's folder is
// gone, the rewriting of a song's gone library instruments to the piano, and
// the notice that says so. Pure or reading file metadata only; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json.h"

namespace vorn_native_audio::library {

// The instrument every gone library instrument falls back to.
inline constexpr std::string_view fallback_instrument = "vorn-piano";

struct Paths {
  std::filesystem::path root;
  std::filesystem::path instruments;  // one folder per instrument, named by its id
  std::filesystem::path characters;   // character files
  std::filesystem::path chains;       // chain files, read by the rack host

  static Paths under(std::filesystem::path root);
  // `VORN_LIBRARY_DIR` when it is set and not empty, else `fallback` (the
  // data folder). Nothing is created or tested.
  static Paths resolve(const std::filesystem::path& fallback);
  static Paths resolve(const std::filesystem::path& fallback, std::optional<std::string_view> library_dir);

  friend bool operator==(const Paths&, const Paths&) = default;
};

// True only when `instruments` is a folder and nothing at all is at
// `instruments/id`: an entry that cannot be read, or a link whose drive is
// unplugged, is not gone, so a song does not lose its choice over it.
bool folder_gone(const std::filesystem::path& instruments, std::string_view id);

// Replaces, in the song document's "instruments" array, each library id
// whose folder is gone by the piano; gives those ids, once each, in order of
// first appearance. Built-in, stock, signature and migrated ids are kept.
std::vector<std::string> fallback_missing(vorn_base::json::Value& song, const Paths& paths);

// “A” is no longer in your instruments…, or nothing for no names.
std::optional<std::string> missing_notice(std::span<const std::string> names);

}  // namespace vorn_native_audio::library
