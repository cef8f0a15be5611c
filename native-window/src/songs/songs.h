// The song list: every song the user made, in the data folder's "songs"
// folder, with one index naming them, the trash, the open song and a song
// switch in progress. The open song's music is current-loop.json, which the
// loop writer keeps saved; every other song is songs/<id>.json.
//
// Threads: one holder at a time (the desktop side keeps the value behind a
// mutex for the whole run); `Published` is the only part other threads read.
// The exclusive lock on songs/index.lock, held for the value's life, keeps a
// second application off the same list. Blocking file work throughout.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/file_lock.h"
#include "base/src/result.h"
#include "native-window/src/songs/engine.h"
#include "native-window/src/songs/files.h"
#include "native-window/src/songs/history.h"
#include "native-window/src/songs/index.h"
#include "native-window/src/songs/published.h"

namespace vorn_native_window::songs {

// A test's seam: runs after each numbered step of `open_song` with the
// step's number. Null in production.
using AfterStep = void (*)(int step);
void set_after_step(AfterStep hook) noexcept;

struct NewSong {
  std::string id;
  std::uint64_t revision = 0;
};

struct Opened {
  bool opened = false;
  std::optional<std::uint64_t> revision;  // when opened
};

struct RestoredVersion {
  std::string id;
  std::size_t missing_audio = 0;
};

class Songs {
 public:
  static Result<Songs> open(std::filesystem::path data);
  static Result<void> write_index(const std::filesystem::path& data, const Index& index);

  Songs(Songs&&) noexcept = default;
  Songs& operator=(Songs&&) noexcept = default;

  const std::filesystem::path& root() const noexcept { return root_; }
  const Index& index() const noexcept { return index_; }
  const Published& published() const noexcept { return published_; }
  // Why the song list was made again from the song files at open, when it was.
  const std::optional<std::string>& rebuilt() const noexcept { return rebuilt_; }

  std::vector<Listed> list() const;
  void publish();
  std::string fresh_id(std::uint64_t time);
  static std::string make_id(std::uint64_t time);

  std::filesystem::path song_file(std::string_view id) const;
  std::filesystem::path trash_file(std::string_view id) const;
  std::filesystem::path loop_file() const { return root_ / "current-loop.json"; }

  // The list operations.
  Result<std::string> create_empty(std::optional<std::string_view> name);
  Result<NewSong> new_song(Engine& engine);
  Result<void> rename(std::string_view id, std::string_view name);
  static Result<std::string> copy_name(const std::vector<Entry>& songs, std::string_view id, std::string_view label,
                                       std::string_view word);
  Result<std::string> duplicate(std::string_view id, std::string_view label, Engine& engine);
  // Moves a song that is not open to the trash.
  Result<void> delete_entry(std::string_view id);
  Result<Opened> delete_song(std::string_view id, Engine& engine);
  Result<void> restore(std::string_view id);
  Result<Opened> restore_song(std::string_view id, bool open, Engine& engine);

  // Opening and saving.
  Result<std::uint64_t> open_song(std::string_view id, Engine& engine);
  Result<std::optional<Value>> read_song(std::string_view id);
  Result<std::string> adopt(const Value& document, std::optional<std::string_view> name);
  Result<std::optional<Value>> save_open_song(Engine& engine);
  Result<void> touch(bool first_take);
  Result<void> reconcile();
  Result<void> commit();
  Result<void> roll_back();
  std::string roll_back_after(std::string message);
  Result<void> step(OpeningStep step);
  Result<void> store(Index copy);
  Result<void> change(const std::function<Result<void>(Index&)>& edit);
  Phase phase() const;

  // Version history.
  Result<std::vector<history::Version>> versions(std::string_view id);
  Result<std::vector<Value>> version_history(std::string_view id);
  Result<RestoredVersion> restore_version(std::string_view id, std::optional<std::string_view> name,
                                          std::string_view version_id);

 private:
  Songs(std::filesystem::path root, Index index, vorn_base::file_lock::Held lock)
      : root_(std::move(root)), index_(std::move(index)), lock_(std::move(lock)) {}

  Result<void> recover();
  Result<void> settle_opening();
  Result<void> unstepped_opening();
  Result<void> one_home();
  Result<std::uint64_t> switch_to(std::string_view id, std::optional<Value> document, Engine& engine);

  std::filesystem::path root_;
  Index index_;
  Published published_;
  vorn_base::file_lock::Held lock_;
  std::uint32_t next_id_ = 1;
  std::optional<std::string> rebuilt_;
};

}  // namespace vorn_native_window::songs
