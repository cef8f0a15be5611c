// How a bounce's private host reaches the song's take files without touching
// the live session's folder, and which takes it must wait for.
//
// `Links` is a new folder of this user's alone (0700, a name no one else can
// have taken) holding one symbolic link per take file of the song. It never
// reuses a folder that exists, creates each link exclusively, and on drop
// removes only the links it made and then the folder, so nothing another
// user planted is read or removed.
//
// All of it runs on the bounce's thread; the folder counter is the only
// shared state (one atomic fetch-and-add).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/src/result.h"
#include "core/src/loop_format/record.h"

namespace vorn_core::looper {
struct Document;
}

namespace vorn_native_audio::control::audio_tracks {
struct AudioTracksSnapshot;
}

namespace vorn_native_audio::bounce::takes {

class Links {
 public:
  // Numbers the folders of this process run, 1 first.
  static std::atomic<std::uint64_t> NEXT;

  // The links of every take file the layers name that exists in `audio`.
  static vorn_base::Result<Links> make(const std::filesystem::path& audio,
                                       const std::vector<vorn_core::loop_format::Layer>& layers);

  Links(Links&& other) noexcept : dir_(std::move(other.dir_)), made_(std::move(other.made_)) { other.dir_.clear(); }
  Links& operator=(Links&&) = delete;
  Links(const Links&) = delete;
  Links& operator=(const Links&) = delete;
  ~Links();

  const std::filesystem::path& dir() const noexcept { return dir_; }

 private:
  explicit Links(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
  std::vector<std::string> made_;  // link names, removed one by one
};

// The take ids of the layers that play (`active` true or absent), in layer
// order, duplicates kept.
std::vector<std::string> take_ids(const std::vector<vorn_core::loop_format::Layer>& layers);
// The distinct take ids the loop plays, sorted; none without a document.
std::vector<std::string> playing_takes(const vorn_core::looper::Document* loop);
// The playing takes the audio tracks found missing, sorted; none without
// audio tracks.
std::vector<std::string> missing_takes(const vorn_core::looper::Document* loop,
                                       const control::audio_tracks::AudioTracksSnapshot* tracks);

// Removes from the private folder the link folders of bounces whose process
// is no longer running (what a killed export left), never through a link and
// never a running process's. Gives how many it removed.
std::size_t clear_stale_links();

}  // namespace vorn_native_audio::bounce::takes
