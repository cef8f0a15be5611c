// Installing a saved sound as a new instrument folder of the user's library:
// a display name and an id that collide with nothing, "definition.json", the
// source's WAV recordings, the library's folder check, and only then one
// move of the whole folder into the instruments folder. Until that move the
// only trace on disk is a hidden staging folder (".vorn-save-…", skipped by
// every library listing), which the install removes on every way out.
//
// The move never replaces: something that appeared at the chosen id in the
// meantime, even an empty folder another program made, stays as it is and
// the install takes the next id. Recordings are copied through descriptors
// that follow no link, so a link swapped in after the walk copies nothing
// from outside the source folder.
//
// Plain blocking file work for a worker thread; no host state is touched,
// and two installs at once never share anything but the file system.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/json.h"
#include "native-audio/src/library/paths.h"

namespace vorn_native_audio::saved_instrument {

inline constexpr std::size_t name_limit = 48;
inline constexpr std::uint64_t check_bytes = 402'653'184;  // decoded sample data the check allows
inline constexpr std::uint32_t check_rate = 96'000;
inline constexpr std::string_view staging_prefix = ".vorn-save-";

struct Saved {
  std::string id;    // also the folder's name
  std::string name;  // the display name written into the definition

  friend bool operator==(const Saved&, const Saved&) = default;
};

// Runs of white space and control characters become one space; the ends go;
// at most 48 characters.
std::string clean_name(std::string_view text);
// An instrument id from a display name: "Warm Piano" gives "warm-piano",
// "808 Kick" "my-808-kick", punctuation alone "my-sound".
std::string id_for(std::string_view name);
// The first (limit − length of " n") characters of `name`, trailing white
// space removed, then a space and n: the n-th candidate for a taken name.
std::string numbered(std::string_view name, std::size_t limit, unsigned n);
// The "name" members of definition texts; a text that is not JSON or has no
// string "name" gives nothing.
std::vector<std::string> names(const std::vector<std::pair<std::string, std::string>>& definitions);

namespace wavs {
// Appends the WAV files under `folder` (four folder levels at most below the
// depth-0 folder, no names starting with ".", no links) as paths relative to
// `root`.
void walk(const std::filesystem::path& root, const std::filesystem::path& folder, int depth,
          std::vector<std::filesystem::path>& found);
}  // namespace wavs

// Removes the staging folder and all in it when dropped, through descriptors
// only, ignoring errors.
class Cleanup {
 public:
  Cleanup(std::filesystem::path instruments, std::string name)
      : instruments_(std::move(instruments)), name_(std::move(name)) {}
  ~Cleanup();
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

  void clear() const;
  std::filesystem::path path() const { return instruments_ / name_; }

 private:
  std::filesystem::path instruments_;
  std::string name_;
};

std::expected<Saved, std::string> install(const library::Paths& paths, vorn_base::json::Value definition,
                                          std::string_view wanted_name,
                                          const std::optional<std::filesystem::path>& recordings);

}  // namespace vorn_native_audio::saved_instrument
