// The agent session endpoint: while `vorn-desktop` runs, its own tool server
// reaches the open song through a Unix-domain socket in a private folder
// under /tmp. `start` gives the run a random session id, publishes it in the
// data folder's "agent-session" file, binds "/tmp/vorn-agent-<id>/song.sock"
// and answers one request line per connection on `vorn-agent-song`.
// Releasing the `Endpoint` stops the thread and removes the socket, its
// folder and the session file while the file still names this run.
//
// Privacy: the folder is 0700 and ours; a connection from another user is
// closed before anything is read; a request line must arrive whole within
// 3 s and is at most 1 MiB, and up to 64 connections send theirs at once, so
// a silent one delays no other; a stale socket named by the session file is
// removed only when it is ours and refuses connections.
//
// Threads: `start` and the release run on any thread (start-up and the exit
// steps use the main thread); the release never waits for the server thread.
// The server thread is detached and owns everything it reads (a handle
// clone, the song list, its copy of the id and folder, its share of the stop
// flag and the clock), so it outlives the release safely.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/src/result.h"
#include "desktop/src/songs/songs.h"
#include "native-window/src/session/handle.h"
#include "platform/src/tasks/clock.h"

namespace vorn_desktop::agent_song {

inline constexpr std::uint64_t request_limit = 1'048'576;
inline constexpr std::chrono::seconds read_time_out{3};
inline constexpr std::chrono::seconds write_time_out{5};
inline constexpr std::string_view session_file_name = "agent-session";
inline constexpr std::string_view thread_name = "vorn-agent-song";
// How many connections may be sending their requests at once; more wait in
// the backlog until one is answered.
inline constexpr std::size_t connections_at_once = 64;
// How long the server pauses before accepting again when the process is out
// of descriptors or memory.
inline constexpr std::chrono::milliseconds accept_pause{100};

class Endpoint {
 public:
  Endpoint(std::filesystem::path session_file, std::filesystem::path socket, std::string id,
           std::shared_ptr<std::atomic<bool>> stop);
  Endpoint(Endpoint&& other) noexcept = default;
  Endpoint& operator=(Endpoint&& other) noexcept;
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  ~Endpoint() { release(); }

  const std::filesystem::path& session_file() const noexcept { return session_file_; }
  const std::filesystem::path& socket() const noexcept { return socket_; }
  const std::string& id() const noexcept { return id_; }

 private:
  void release() noexcept;

  std::filesystem::path session_file_;
  std::filesystem::path socket_;
  std::string id_;
  std::shared_ptr<std::atomic<bool>> stop_;  // none once moved from or released
};

// Starts the endpoint for the data folder; `clock` bounds the waits for the
// session (a monotonic one when none is given).
vorn_base::Result<Endpoint> start(const std::filesystem::path& data, vorn_native_window::session::Handle handle,
                                  std::shared_ptr<songs::State> songs,
                                  std::shared_ptr<const vorn_platform::tasks::Clock> clock = {});

}  // namespace vorn_desktop::agent_song
