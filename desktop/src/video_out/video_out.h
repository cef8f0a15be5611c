// The video output window: the page's visuals laid over another display, or
// shown in a small preview window. The command `desktop_video` lists the
// displays that can take the output, starts, changes and stops it, and
// reports the status; the settings panel may do all of it, the output window
// itself only ask for the status and stop itself.
//
// Threads: `desktop_video` runs as a task of the runtime and does its window
// and display work on a blocking thread (the shell carries it to the main
// thread). `Output` may be read and replaced from any thread; its lock is
// never held across a window operation.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/json.h"
#include "base/src/result.h"
#include "platform/src/shell/shell.h"
#include "platform/src/tasks/job.h"
#include "platform/src/tasks/runtime.h"

namespace vorn_desktop::video_out {

namespace text {
inline constexpr std::string_view not_allowed = "Open Video Out in Settings.";
inline constexpr std::string_view main_closed = "The main window is closed.";
inline constexpr std::string_view busy = "Stop the current output first.";
inline constexpr std::string_view gone = "That display is no longer available.";
inline constexpr std::string_view misplaced = "Could not place the output on that display.";
inline constexpr std::string_view stopped = "Video output has stopped.";
}  // namespace text

inline constexpr std::string_view window_label = "video-out";
inline constexpr std::string_view preview = "preview";

// Three switches of the visual page; the host only stores and forwards them.
struct Options {
  bool fill = false;
  bool high = false;
  bool black = false;
  friend bool operator==(const Options&, const Options&) = default;
};

// All three keys as booleans (others ignored), or an array of the three.
vorn_base::Result<Options> read_options(const vorn_base::json::Value& value);
vorn_base::json::Value to_json(const Options& options);
// The script that tells the output page its new switches.
std::string page_event(const Options& options);

namespace request {
struct Status {};
struct Start {
  // A display id of the status list, or "preview".
  std::string target;
  Options options;
};
struct Change {
  Options options;
};
struct Stop {};
}  // namespace request
using Request = std::variant<request::Status, request::Start, request::Change, request::Stop>;

// An object whose "action" names the variant; keys a variant does not list
// are ignored.
vorn_base::Result<Request> read_request(const vorn_base::json::Value& value);

struct Status {
  // (id, label) of every display that can take the output.
  std::vector<std::pair<std::string, std::string>> displays;
  std::optional<std::string> active;
  Options options;
};
vorn_base::json::Value to_json(const Status& status);

// The active output: the target as "start" gave it and its switches. The
// window is not held here; it is found again by its label.
class Output {
 public:
  struct Active {
    std::string target;
    Options options;
    friend bool operator==(const Active&, const Active&) = default;
  };
  std::optional<Active> get() const;
  void set(Active active);
  void clear();
  // Clears only while the output is still `seen`, so a check that found a
  // stale output never ends one a later "start" recorded meanwhile.
  void clear_if(const Active& seen);

 private:
  mutable std::mutex mutex_;
  std::optional<Active> active_;
};

// The whole request from the window labelled `caller`: the status, or the
// error sentence.
vorn_base::Result<vorn_base::json::Value> handle(vorn_platform::shell::Shell& shell, std::string_view caller,
                                                 Output& output, const Request& request);

// `handle` on a blocking thread of the runtime.
vorn_platform::tasks::Job<vorn_base::Result<vorn_base::json::Value>> desktop_video(
    vorn_platform::tasks::Runtime& runtime, vorn_platform::shell::Shell& shell, std::string caller,
    std::shared_ptr<Output> output, Request request);

}  // namespace vorn_desktop::video_out
