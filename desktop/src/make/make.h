// Making one instrument from one recording: the checks that refuse a file
// before any heavy work, the capture analysis and fit, a free id and name,
// the folder written under a hidden staging folder of the instruments
// folder, the characters beside it, one move that publishes it, and the wait
// until the running library plays it.
//
// Threads: runs on the maker's worker only, one making at a time. It shares
// the library state (read through snapshots under the catalog's own lock)
// and the library folders, which the watcher and the tool server also read
// and write: the instrument appears to them only through the final move,
// the character files only through atomic writes. Blocking file I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "audio-assets/src/wav.h"
#include "base/src/result.h"
#include "desktop-protocol/src/state/library.h"
#include "native-window/src/view/library.h"

namespace vorn_desktop::make {

// The largest recording file read (written "512 MB" in the refusal).
inline constexpr std::uint64_t largest_file = 536'870'912;
inline constexpr double longest_seconds = 180.0;
inline constexpr float silence_peak = 0.001f;
inline constexpr std::chrono::milliseconds library_patience{30'000};
inline constexpr std::chrono::milliseconds library_poll{50};
inline constexpr std::string_view staging_prefix = ".vorn-make-";

// What the maker's worker owns for its whole life.
struct Setup {
  vorn_native_window::view::library::Folders paths;
  std::filesystem::path samples;  // the sampled-piano assets handed to the fit; empty when unset
  std::optional<vorn_native_window::view::library::Catalog> library;  // absent when the library did not start
  // The library wait's clock and pause, so tests cross 30 s at once.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

struct Made {
  std::string id;
  std::string name;
  std::optional<std::string> builtin;  // the built-in a character-only instrument plays
  std::vector<std::string> warnings = {};  // the fit's warnings, as its summary gives them

  friend bool operator==(const Made&, const Made&) = default;
};

// Removes the staging folder and everything in it when dropped, whatever
// happened; errors are ignored (a leftover is hidden from every walk).
class Cleanup {
 public:
  explicit Cleanup(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ~Cleanup();
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

 private:
  std::filesystem::path folder_;
};

using Progress = std::function<void(vorn_desktop_protocol::CaptureStep)>;

// The largest absolute sample of both channels; samples that are not a
// number are left out.
float peak(const vorn_audio_assets::wav::Audio& audio);

// Whether the fit's room leaves the environment character to the library:
// not when the room is already in the samples ("baked").
bool carries_environment(std::string_view room);

// The made instrument, or the one line the page shows. `name` is the
// recording's display name.
vorn_base::Result<Made> make(const Setup& setup, const std::filesystem::path& path, std::string_view name,
                             const Progress& progress);

}  // namespace vorn_desktop::make
