// Files handed to the application from outside its own dialogs (the system
// asking it to open files, files dragged onto a window), parked until the
// page fetches them one at a time; and the extension tests of every
// document file.
//
// Threads: `add` and `next` may run on any thread; each holds the queue's
// own mutex for the whole call and no other lock. Copies share the queue.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/src/shell/shell.h"

namespace vorn_desktop::song_file::waiting {

bool is_song_file(const std::filesystem::path& path);
bool is_kit_file(const std::filesystem::path& path);
bool is_chain_file(const std::filesystem::path& path);
bool is_instrument_file(const std::filesystem::path& path);
bool is_library_file(const std::filesystem::path& path);

class Waiting {
 public:
  // The page's counts rely on the bound.
  static constexpr std::size_t capacity = 16;

  explicit Waiting(std::vector<std::string_view> extensions);

  // Queues each path of an accepted kind not already waiting; gives how many.
  std::size_t add(std::span<const std::filesystem::path> paths) const;
  std::optional<std::filesystem::path> next() const;
  std::size_t size() const;

 private:
  struct Queue {
    std::mutex mutex;
    std::deque<std::filesystem::path> paths;
  };
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  std::vector<std::string_view> extensions_;
};

// The two queues of the song list: song files, and library files.
Waiting song_files();
Waiting library_files();

// The run loop's opened files land in both queues, each keeping its kinds.
void opened(const Waiting& songs, const Waiting& library, std::span<const std::filesystem::path> paths);

}  // namespace vorn_desktop::song_file::waiting
