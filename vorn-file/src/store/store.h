// The one door from document files to the user's files outside them: takes,
// take notes and pad samples in the data folder, instrument folders and
// characters in the library folder. Reading needs no import; writing is one
// import at a time: `begin` takes the import lock, `stage` writes hidden
// copies, `install` and `install_instrument` move them into place without ever
// replacing anything, and `finish` removes what is left and drops the lock.
// One thread at a time uses a store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json.h"
#include "vorn-file/src/container/io.h"
#include "vorn-file/src/error.h"
#include "vorn-file/src/store/place.h"

namespace vorn_file::store {

// Writes a staged file's content into the sink it is given.
using Writer = std::function<Result<>(container::io::Sink& sink)>;

inline constexpr std::string_view not_begun = "has not begun";
inline constexpr std::string_view busy = "another import is running; try again when it ends";
inline constexpr std::string_view taken = "already exists; nothing was replaced";

class Store {
 public:
  virtual ~Store() = default;
  // Absent when the place holds no file.
  virtual Result<std::optional<std::unique_ptr<container::io::Reader>>> open(const Place& place) = 0;
  // The folder's plain ".json" and WAV paths in byte order; absent without a folder.
  virtual Result<std::optional<std::vector<std::string>>> instrument_files(std::string_view id) = 0;
  // A stored song equal to `song`.
  virtual Result<std::optional<std::string>> find_song(const vorn_base::json::Value& song) = 0;
  virtual Result<> begin() = 0;
  virtual Result<> stage(const Place& place, const Writer& writer) = 0;
  virtual Result<std::optional<std::string>> staged(const Place& place) = 0;
  virtual Result<> install(const Place& place) = 0;
  virtual Result<> install_instrument(std::string_view id) = 0;
  virtual Result<> finish() = 0;
};

// The whole file of a place, at most `limit` bytes.
Result<std::optional<std::string>> read_all(Store& store, const Place& place, std::uint64_t limit);
// Equal apart from a top-level "savedAt".
bool same_song(const vorn_base::json::Value& a, const vorn_base::json::Value& b);

}  // namespace vorn_file::store
