// One live song tool call, from the request line's value to the reply's
// value: the tool name check, then the frame every tool runs in. The frame
// takes the song list lock without waiting, checks that the session has its
// song loaded, captures the open song (at most 5 s), refuses a changing or
// exporting call that does not name this session, the current song and the
// captured revision, runs the tool, saves after a change (at most 12 s) and
// adds "song_id", "session" and "revision" to the output.
//
// Threads: the endpoint's server thread, one call at a time; the session is
// reached only through the handle's requests and their reply slots.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/src/json.h"
#include "base/src/result.h"
#include "desktop/src/songs/songs.h"
#include "native-window/src/session/handle.h"
#include "platform/src/tasks/clock.h"

namespace vorn_desktop::agent_song {

namespace text {
inline constexpr std::string_view missing_tool = "Missing song tool.";
inline constexpr std::string_view unknown_tool = "Unknown live song tool.";
inline constexpr std::string_view still_loading = "VORN is still loading the song. Try again.";
inline constexpr std::string_view no_song_read = "VORN did not answer the song read.";
inline constexpr std::string_view changed =
    "The session, song, or revision changed. Read the song again before editing.";
inline constexpr std::string_view saving_failed = "The edit was applied to the open song, but saving failed: ";
inline constexpr std::string_view saving_failed_tail = ". Read the song before retrying.";
inline constexpr std::string_view save_timed_out = "Save acknowledgement timed out.";
inline constexpr std::string_view no_engine = "The song's audio engine is unavailable.";
inline constexpr std::string_view record_first = "Record something before exporting.";
}  // namespace text

inline constexpr std::chrono::seconds capture_wait{5};
inline constexpr std::chrono::seconds edit_wait{5};
inline constexpr std::chrono::seconds save_wait{12};
inline constexpr double beats_per_bar = 4.0;

// What a call may reach, owned by the server thread.
struct Context {
  vorn_native_window::session::Handle handle;
  std::shared_ptr<songs::State> songs;
  std::string session;
  std::filesystem::path data;
  std::shared_ptr<const vorn_platform::tasks::Clock> clock;

  // The clock's reading `wait` from now.
  std::int64_t deadline(std::chrono::nanoseconds wait) const { return clock->now_ns() + wait.count(); }
};

// A failure with one of the texts above.
inline std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// A reply's number; JSON has no form for what is not finite.
inline vorn_base::json::Value number_or_null(double value) {
  return std::isfinite(value) ? vorn_base::json::Value(value) : vorn_base::json::Value();
}

vorn_base::Result<vorn_base::json::Value> dispatch(const vorn_base::json::Value& request, const Context& context);

// The reply record: {"result": value} or {"error": text}.
vorn_base::json::Value reply(vorn_base::Result<vorn_base::json::Value> outcome);

}  // namespace vorn_desktop::agent_song
