// The instrument maker: the one object start-up makes, its worker
// "vorn-make" that makes one recording at a time, the bounded queue of
// recordings between them, and the progress record the page reads.
//
// Threads: `hovering`, `left`, `dropped`, `window` and `state` come from the
// main thread and from the panel command's task; the worker writes the
// record as it works. The only lock is `Shared`'s, held for a few field
// updates or one copy, never while making or offering a path, and no other
// lock is taken under it. `dropped` never waits: a full queue answers at
// once. The maker's sender is the channel's only one, so dropping the maker
// closes the queue and the worker ends after the making under way.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json.h"
#include "base/src/result.h"
#include "desktop-protocol/src/state/library.h"
#include "desktop/src/make/make.h"
#include "platform/src/channel.h"
#include "platform/src/shell/shell.h"
#include "platform/src/tasks/runtime.h"

namespace vorn_desktop::make {

inline constexpr std::array<std::string_view, 6> recording_extensions = {"wav", "wave", "aif", "aiff", "aifc", "flac"};
inline constexpr std::array<std::string_view, 7> instrument_extensions = {"wav",  "wave", "aif",           "aiff",
                                                                          "aifc", "flac", "vorninstrument"};
inline constexpr std::size_t queue_capacity = 4;

inline constexpr std::string_view not_a_recording = "VORN makes instruments from WAV, AIFF or FLAC recordings.";
inline constexpr std::string_view not_available = "Capture is not available.";
inline constexpr std::string_view panel_title = "Add a VORN instrument or a recording";
inline constexpr std::string_view panel_filter = "VORN instruments and recordings";
inline constexpr std::string_view worker_fails = "the capture worker starts";

bool is_recording(const std::filesystem::path& path);
// The recordings among `paths`, in their order.
std::vector<std::filesystem::path> recordings(std::span<const std::filesystem::path> paths);

struct Routed {
  std::vector<std::filesystem::path> instruments;  // .vorninstrument files, for the library-file queue
  std::vector<std::filesystem::path> others;       // for the maker
};
Routed route_selection(std::span<const std::filesystem::path> paths);

// The progress record and its only writers besides `Maker::window`. Each
// change raises the revision by exactly one; a change that changes nothing
// is not made.
class Shared {
 public:
  vorn_desktop_protocol::InstrumentCapture copy() const;
  bool working() const;
  void set(bool working, std::string line);
  void step(vorn_desktop_protocol::CaptureStep step);
  void begin(std::string name, vorn_desktop_protocol::CaptureStep step);
  void ended(const vorn_base::Result<Made>& result);
  void window(bool open);
  // A hint while idle (nothing while working), as one step under the lock,
  // so a making that begins meanwhile is never marked idle.
  void hint(std::string line);
  // A line with "working" as it is at that moment.
  void say(std::string line);
  // A recording accepted into the queue: begins at "waiting" while idle,
  // unless the worker already took that recording (and may have ended it).
  void queued(std::string name);
  // The worker took the next recording: begins at "reading".
  void taken(std::string name);

 private:
  void begin_locked(std::string name, vorn_desktop_protocol::CaptureStep step, double started);

  mutable std::mutex mutex_;
  vorn_desktop_protocol::InstrumentCapture record_;
  // Recordings accepted and taken so far: a drop's "waiting" never follows
  // the end of its own making.
  std::uint64_t accepted_ = 0;
  std::uint64_t taken_ = 0;
};

// Milliseconds since the Unix epoch, 0 before it.
double epoch_milliseconds();

// Where a test holds the worker: before each receive and after it, before
// the making begins. Empty in the application.
struct WorkerGates {
  std::function<void()> before_receive;
  std::function<void()> after_receive;
  std::function<void()> begun;  // the record shows the new making, which has not started
  std::function<void()> exited;  // the worker let go of everything it held
};

// The drag and window calls are virtual only so that the routing tests can
// record them.
class Maker {
 public:
  // A maker without a worker: every drop answers "Capture is not available."
  Maker();
  virtual ~Maker() = default;
  Maker(const Maker&) = delete;
  Maker& operator=(const Maker&) = delete;
  // The worker's thread cannot start: the system's error.
  static vorn_base::Result<std::shared_ptr<Maker>> start(Setup setup, WorkerGates gates = {});

  vorn_desktop_protocol::InstrumentCapture state() const;
  virtual void window(bool open);
  // Unless busy, the drop hint for the first recording, or why none is one.
  virtual void hovering(const std::vector<std::filesystem::path>& paths);
  // Unless busy, clears the hint.
  virtual void left();
  // Queues each recording without waiting, or says why not.
  virtual void dropped(const std::vector<std::filesystem::path>& paths);

 private:
  Maker(vorn_platform::Sender<std::filesystem::path> sender, std::shared_ptr<Shared> shared)
      : sender_(std::move(sender)), shared_(std::move(shared)) {}

  vorn_platform::Sender<std::filesystem::path> sender_;
  std::shared_ptr<Shared> shared_;
};

// The argument "request" of `desktop_make`.
struct Request {
  struct FromRecording {};
  FromRecording from_recording;
  static vorn_base::Result<Request> read(const vorn_base::json::Value& value);
};

// Hands picked .vorninstrument files to the song list's library-file queue.
using QueueInstruments = std::function<void(std::span<const std::filesystem::path>)>;

// The page command: the file panel on a blocking thread, then the picks
// routed. True when anything was picked, false when nothing was.
vorn_platform::tasks::Job<vorn_platform::shell::Answer> desktop_make(vorn_platform::tasks::Runtime& runtime,
                                                                     vorn_platform::shell::Shell& shell,
                                                                     std::shared_ptr<Maker> maker,
                                                                     QueueInstruments queue, std::string caller,
                                                                     std::uint32_t version, Request request);

}  // namespace vorn_desktop::make
