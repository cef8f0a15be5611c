// The store over real folders: takes, take notes and pad samples under the
// data folder's "audio", instruments and characters under the library
// folder. Imports stage into hidden ".import-{id}" folders beside their final
// places and hold the non-waiting lock ".import.lock" of the data folder (and
// of the library folder when that is elsewhere, since its staging folders are
// cleaned too), shared by every program that imports into these folders.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "base/src/file_lock.h"
#include "vorn-file/src/store/store.h"

namespace vorn_file::store::data_dir {

inline constexpr std::string_view lock_name = ".import.lock";
inline constexpr std::string_view staging_prefix = ".import-";
inline constexpr std::uint64_t song_bytes = 16777216;

class DataDir final : public Store {
 public:
  // Data and library in one folder.
  explicit DataDir(std::filesystem::path folder) : root(folder), library(std::move(folder)) {}
  DataDir(std::filesystem::path root_folder, std::filesystem::path library_folder)
      : root(std::move(root_folder)), library(std::move(library_folder)) {}

  std::filesystem::path root;
  std::filesystem::path library;

  Result<std::optional<std::unique_ptr<container::io::Reader>>> open(const Place& place) override;
  Result<std::optional<std::vector<std::string>>> instrument_files(std::string_view id) override;
  Result<std::optional<std::string>> find_song(const vorn_base::json::Value& song) override;
  Result<> begin() override;
  Result<> stage(const Place& place, const Writer& writer) override;
  Result<std::optional<std::string>> staged(const Place& place) override;
  Result<> install(const Place& place) override;
  Result<> install_instrument(std::string_view id) override;
  Result<> finish() override;

  std::array<std::filesystem::path, 4> staging_parents() const;
  std::filesystem::path folder(const Place& place) const;
  Result<std::filesystem::path> target(const Place& place) const;
  // Needs a running import.
  std::optional<std::filesystem::path> staged_path(const Place& place) const;
  // The running import's id, "{pid}-{n}".
  const std::optional<std::string>& import_id() const noexcept { return id_; }

  static std::optional<vorn_base::json::Value> read_song(const std::filesystem::path& path);

 private:
  std::optional<std::string> id_;
  std::optional<vorn_base::file_lock::Held> lock_;
  std::optional<vorn_base::file_lock::Held> library_lock_;
  // Folders that gained an entry by an install, flushed by `finish` before
  // it answers, once each however many files moved in.
  std::set<std::filesystem::path> unflushed_;
  // Folders that did not exist until this import staged into them.
  std::set<std::filesystem::path> created_;
};

}  // namespace vorn_file::store::data_dir
