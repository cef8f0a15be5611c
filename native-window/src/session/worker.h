// The session thread, `vorn-control`: it waits for the window to ask for the
// device, opens the device session (which owns the audio host), runs a
// control tick about every 2 ms until the session closes, then shuts down in
// order and returns the session report. `Worker` starts it and joins it with
// a deadline.
//
// Threads: only `vorn-control` touches the device session, the host and the
// MIDI ports. Every other thread reaches it through the `Handle`. The thread
// holds shared references to all it reads, so a thread left running after a
// timed-out join reads nothing freed.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/src/json.h"
#include "base/src/result.h"
#include "core/src/demo/sequencer.h"
#include "native-window/src/link/sdk.h"
#include "native-window/src/session/handle.h"
#include "native-window/src/songs/published.h"
#include "native-window/src/view/instrument_set.h"
#include "platform/src/audio/device.h"
#include "platform/src/audio_input/device.h"
#include "platform/src/clock.h"
#include "platform/src/midi/layer.h"
#include "platform/src/named_thread.h"

namespace vorn_native_audio::control::visuals {
class Sender;
}

namespace vorn_native_audio::library {
class Library;
}

namespace vorn_native_window::session {

inline constexpr std::size_t input_trace_limit = 4096;
inline constexpr double publish_interval = 1.0 / 60.0;

namespace text {
inline constexpr std::string_view closed_before_start = "The native session closed before it started.";
inline constexpr std::string_view owner_gone = "Window input owner disappeared before startup.";
inline constexpr std::string_view never_opened = "Native window did not initialize within thirty seconds.";
inline constexpr std::string_view closed_before_device = "Window closed before device startup.";
inline constexpr std::string_view panicked = "Native control thread panicked; device owner was dropped during unwinding.";
inline constexpr std::string_view drain_deadline = "Native window resource drain exceeded its wall-clock deadline.";
inline constexpr std::string_view consumer_fault =
    "Native visual event consumer fault; stopped through the independent lifecycle.";
inline constexpr std::string_view still_loading = "The saved song is still loading. Try again in a moment.";
inline constexpr std::string_view capture_loading = "Your session is still loading. Try capturing again.";
inline constexpr std::string_view closing_or_restoring = "The native session is closing or restoring.";
inline constexpr std::string_view already_joined = "Control thread already joined.";
inline constexpr std::string_view join_failed = "Control thread join failed.";
inline constexpr std::string_view unreconciled = "Native visual queue did not reconcile after control-thread join.";
inline constexpr std::string_view drums_changed = "The song changed. Read its drums again before applying the pattern.";
inline constexpr std::string_view no_owner = "No native arrangement owner is available.";
inline constexpr std::string_view finish_recording = "Finish recording before capturing the arrangement.";
inline constexpr std::string_view session_closed = "The native session is closed.";
inline constexpr std::string_view silent_audio = "Audio sharing is unavailable in silent mode.";
// A join that waited `limit` in vain, named by its whole seconds (13 for 13.5 s).
std::string join_timed_out(std::chrono::nanoseconds limit);
}  // namespace text

// The session's time limits; tests shrink them.
struct Limits {
  std::chrono::nanoseconds start_up = std::chrono::seconds(30);
  std::chrono::nanoseconds drain = std::chrono::milliseconds(6000);
  std::chrono::nanoseconds flush = std::chrono::milliseconds(3000);
  std::chrono::nanoseconds join = std::chrono::milliseconds(13500);
  std::chrono::nanoseconds preparation = std::chrono::seconds(30);
  std::chrono::nanoseconds save_wait = std::chrono::milliseconds(1500);
};

// What the device session opens on; the session hands these on to the
// device unchanged.
struct Device {
  std::shared_ptr<vorn_platform::audio::Backend> layer;
  std::shared_ptr<vorn_platform::audio_input::Backend> inputs;
  // The clock the output callback measures itself with; the monotonic one
  // unless a test makes callbacks late. It outlives the session.
  const vorn_platform::Clock* callback_clock = nullptr;
};

// What an interactive session starts with.
struct Start {
  // The shell gives a score with no steps at 120 BPM.
  vorn_core::demo::Score score;
  std::filesystem::path data_dir;
  bool hard_mute = false;
  // The device options, passed to the device session unchanged.
  bool audible = true;
  std::optional<double> capture_seconds;
  Device device;
  view::InstrumentSet instruments = view::InstrumentSet::create();
  // The MIDI ports' layer; the system's unless a test gives its own.
  vorn_platform::midi::Layer* midi = nullptr;
  // The Link library; the real one unless a test gives its own.
  std::shared_ptr<link::sdk::Backend> link;
  // The user's instrument library, pumped by the session once it is attached
  // to the opened host; without one the session plays the shipped suite.
  // Shared only so that a start can be copied; it is used on the session's
  // thread alone.
  std::shared_ptr<vorn_native_audio::library::Library> library;
  // The song list's share: the song a take recorded now belongs to.
  std::optional<songs::Published> songs;
  Limits limits;
};

// What `join` hands back: the report or an error, and whether the thread
// was really joined (false: it may still own the device).
struct Joined {
  vorn_base::Result<vorn_base::json::Value> report;
  bool confirmed = false;
  // The session's recording and its rate; empty when the thread was not joined.
  std::vector<vorn_base::Frame> capture;
  std::uint32_t sample_rate = 0;
};

class Worker {
 public:
  static vorn_base::Result<Worker> spawn_owned(Start start);
  Worker(Worker&& other) noexcept;
  Worker& operator=(Worker&&) noexcept = delete;
  // Closes the lifecycle; never waits for the thread.
  ~Worker();

  const Handle& handle() const noexcept { return *handle_; }
  Joined join();

 private:
  struct Outcome;
  Worker(Handle handle, vorn_platform::NamedThread thread, std::shared_ptr<Outcome> outcome, Limits limits);

  std::optional<Handle> handle_;
  vorn_platform::NamedThread thread_;
  std::shared_ptr<Outcome> outcome_;
  Limits limits_;
};

}  // namespace vorn_native_window::session
