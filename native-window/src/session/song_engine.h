// The song list's view of the running session: capture, save and load as
// session requests with fixed waits, and the notice for instruments that
// left the library.
//
// Threads: called on the song list's workers, each call blocking its own
// thread until the answer or the time-out. `load` and `notice` of one value
// run on one task, so the missing list needs no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "native-window/src/session/handle.h"
#include "native-window/src/songs/engine.h"
#include "native-window/src/view/instrument_set.h"
#include "native-window/src/view/library.h"

namespace vorn_native_window::session {

namespace text {
inline constexpr std::string_view no_answer = "The session did not answer. Try opening the song again.";
inline constexpr std::string_view save_incomplete =
    "The native save did not complete. Your session is still open; retry saving.";
inline constexpr std::string_view load_late = "The song did not load in time. The song you were in is still open.";
inline constexpr std::string_view no_music = "The native music owner is unavailable.";
}  // namespace text

struct SongTimeouts {
  std::chrono::nanoseconds capture = std::chrono::seconds(5);
  std::chrono::nanoseconds save = std::chrono::seconds(10);
  std::chrono::nanoseconds load = std::chrono::seconds(35);
};

class SongEngine final : public songs::Engine {
 public:
  using Timeouts = SongTimeouts;

  // `library_data`: the data folder whose library the songs' instruments are
  // looked for in; none when no library runs.
  SongEngine(Handle handle, const std::optional<std::filesystem::path>& library_data, Timeouts timeouts = {},
             view::InstrumentSet instruments = view::InstrumentSet::create());

  vorn_base::Result<songs::SongCapture> capture() override;
  vorn_base::Result<void> save() override;
  vorn_base::Result<std::uint64_t> load(const std::optional<vorn_base::json::Value>& document,
                                        std::array<std::uint64_t, 2> mark, double bpm) override;
  std::optional<std::string> notice() const;
  const std::vector<std::string>& missing() const noexcept { return missing_; }

  // "song-open-" and the next number of the process.
  static std::string next_identity();

 private:
  Handle handle_;
  std::optional<view::library::Folders> library_;
  Timeouts timeouts_;
  // The session's instrument set, which names the samples a song needs.
  view::InstrumentSet instruments_;
  std::vector<std::string> missing_;
};

}  // namespace vorn_native_window::session
