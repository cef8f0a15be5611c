/*
 * Sorts paths by file extension and parks the accepted ones in bounded first-in, first-out queues
 * without duplicates. `opened` offers one batch to both the song queue and the library queue, and
 * each `add` keeps only its own extensions. The queue sits behind a shared pointer, which is why
 * `add` and `next` can be const and still change what every copy sees.
 */
#include "desktop/src/song_file/waiting.h"

#include <algorithm>
#include <iostream>
#include <string>

#include "platform/src/shell/file_names.h"

namespace vorn_desktop::song_file::waiting {

namespace {

bool has_extension(const std::filesystem::path& path, std::string_view wanted) {
  return vorn_platform::shell::has_extension(path, wanted);
}

}  // namespace

bool is_song_file(const std::filesystem::path& path) { return has_extension(path, "vornsong"); }
bool is_kit_file(const std::filesystem::path& path) { return has_extension(path, "vornkit"); }
bool is_chain_file(const std::filesystem::path& path) { return has_extension(path, "vornchain"); }
bool is_instrument_file(const std::filesystem::path& path) { return has_extension(path, "vorninstrument"); }
bool is_library_file(const std::filesystem::path& path) {
  return is_instrument_file(path) || is_kit_file(path) || is_chain_file(path);
}

Waiting::Waiting(std::vector<std::string_view> extensions) : extensions_(std::move(extensions)) {}

std::size_t Waiting::add(std::span<const std::filesystem::path> paths) const {
  std::lock_guard lock(queue_->mutex);
  std::size_t added = 0;
  for (const auto& path : paths) {
    // Paths of other kinds are skipped silently; they neither count nor log.
    const bool accepted =
        std::ranges::any_of(extensions_, [&](std::string_view e) { return has_extension(path, e); });
    if (!accepted) continue;
    if (queue_->paths.size() >= capacity) {
      // The page counts on the bound, but the user should learn the file went.
      std::cerr << "VORN: a file handed to VORN was not queued; 16 already wait: " << path.string() << std::endl;
      continue;
    }
    // Compared by component, so "a//b" and "a/b" are one file.
    if (std::ranges::find(queue_->paths, path) != queue_->paths.end()) continue;
    queue_->paths.push_back(path);
    ++added;
  }
  // Counts only new entries: with 15 paths waiting, three new accepted ones give 1, and the other
  // two are logged.
  return added;
}

std::optional<std::filesystem::path> Waiting::next() const {
  std::lock_guard lock(queue_->mutex);
  if (queue_->paths.empty()) return std::nullopt;
  auto front = std::move(queue_->paths.front());
  queue_->paths.pop_front();
  return front;
}

std::size_t Waiting::size() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->paths.size();
}

// Each call makes a fresh, empty queue. To share one, copy the `Waiting` object instead of calling
// this again.
Waiting song_files() { return Waiting({"vornsong"}); }
Waiting library_files() { return Waiting({"vorninstrument", "vornkit", "vornchain"}); }

// For a.vornsong, b.vornkit and c.txt, `kept` holds the first two; the song queue then takes
// a.vornsong and the library queue b.vornkit. The two mutexes are taken one after the other, never
// together.
void opened(const Waiting& songs, const Waiting& library, std::span<const std::filesystem::path> paths) {
  std::vector<std::filesystem::path> kept;
  for (const auto& p : paths) {
    if (is_song_file(p) || is_library_file(p)) kept.push_back(p);
  }
  songs.add(kept);
  library.add(kept);
}

}  // namespace vorn_desktop::song_file::waiting
