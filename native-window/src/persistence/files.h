// The two record files of the data folder, settings.json and
// current-loop.json, with their lock files: opening and locking a record
// against a second application, reading what is stored, turning a capture
// into bytes, committing them atomically (with the version history step for
// the loop) and moving a record aside.
//
// A `Files` belongs to its record's writer thread. The commit and set-aside
// of current-loop.json hold the process-wide loop file lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/file_lock.h"
#include "base/src/result.h"
#include "native-window/src/persistence/record.h"

namespace vorn_native_window::persistence {

using vorn_base::Result;

inline constexpr std::uint64_t record_limit = 16777216;

// The host's check that it could play a stored loop document; the seam until
// the loop host lands (accepting every document the loop reader accepted).
using DocumentCheck = std::function<Result<void>(const vorn_core::looper::Document&)>;

class Files {
 public:
  static Result<Files> open_record(std::filesystem::path directory, bool preferences);

  Result<void> check_target() const;
  Result<std::optional<Value>> read_value() const;
  // The loop record: the repaired document, its tempo and its mix.
  Result<std::optional<StoredLoop>> read(const DocumentCheck& check = {}) const;
  // None, or a warning when the history could not follow a good commit.
  Result<std::optional<std::string>> commit(const std::optional<std::string_view>& bytes, std::uint32_t ticket);
  Result<void> move_aside(std::string_view label);
  // Moves the stored record into songs/cleared under `label`: one the user
  // chose to clear ("unrestored"), or one the host refused to restore.
  Result<void> set_aside(std::string_view label = "unrestored");
  // Moves a stored record that could not be read into songs/cleared, whatever
  // kind of file it is, so that the record can be written afresh.
  Result<void> set_aside_unreadable();

  const std::filesystem::path& directory() const noexcept { return directory_; }
  const std::string& file_name() const noexcept { return file_name_; }
  const std::string& stem() const noexcept { return stem_; }
  std::filesystem::path path() const { return directory_ / file_name_; }
  std::filesystem::path temporary(std::uint32_t ticket) const;

 private:
  Files(std::filesystem::path directory, bool preferences, vorn_base::file_lock::Held lock);
  Result<std::optional<std::string>> commit_locked(const std::optional<std::string_view>& bytes,
                                                   std::uint32_t ticket);

  std::filesystem::path directory_;
  std::string file_name_;
  std::string stem_;
  vorn_base::file_lock::Held lock_;
};

// The loop bytes to store, none for a removal.
Result<std::optional<std::string>> prepare(const Capture& capture);
Result<std::string> prepare_preferences(const MusicSettings& settings, const Value& stored);

}  // namespace vorn_native_window::persistence
