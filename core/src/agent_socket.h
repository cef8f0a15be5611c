// The agent session socket shared by `vorn-desktop` (which listens) and
// `vorn-mcp` (which connects): where one session's socket lives, how one
// message is framed (one compact JSON value on one line ended by a line feed),
// and the checks that keep the socket private to the user who runs both
// programs, since it lives in the shared /tmp. Free functions without shared
// state, for any thread; the message functions block on their stream until
// the line is complete, the limit is reached, the peer closes or the socket's
// time-out fires. None of them closes the stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/json.h"

namespace vorn_core::agent_socket {

// An I/O error of the same shape the socket reports, so callers can treat a
// framing error like a broken connection.
struct IoError {
  enum class Kind { invalid_data, other, system };
  Kind kind;
  std::string message;
  int os_error = 0;  // errno, for `system`
};

inline constexpr std::size_t max_id_length = 48;

// "/tmp/vorn-agent-<id>/song.sock"; the id is 1 to 48 of 0-9, a-f, A-F and "-".
std::expected<std::filesystem::path, IoError> socket_path(std::string_view id);

// One message line taken a piece at a time, for a reader that waits on many
// connections at once (`read_message` is this over one blocking socket): at
// most `limit` + 1 bytes are taken, and bytes after the line feed are dropped.
class LineReader {
 public:
  explicit LineReader(std::uint64_t limit);
  // How many bytes the next receive may take, at most `most`; 0 once done.
  std::size_t wanted(std::size_t most) const;
  // Bytes just received.
  void take(std::string_view bytes);
  // The line has ended, or no more bytes may be taken.
  bool done() const;
  // The message, once done or once the peer ended the stream.
  std::expected<vorn_base::json::Value, IoError> message() const;

 private:
  std::uint64_t limit_;
  std::uint64_t cap_;
  std::uint64_t taken_ = 0;
  std::string line_;
  bool ended_ = false;
};

// One message from a connected stream socket, taking at most `limit` + 1 bytes
// from it through an 8 KiB buffer. Bytes after the line feed that were already
// taken are dropped: each connection carries one message each way.
// With a deadline the whole line must arrive before it, however the peer
// spaces its bytes: each wait is bounded by the time that is left (the
// socket's receive time-out is set to it), and a line not complete by then
// fails as a silent peer's does. The deadline replaces the socket's own
// receive time-out.
std::expected<vorn_base::json::Value, IoError> read_message(
    int socket, std::uint64_t limit, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// The value as compact JSON and one line feed, all of it.
std::expected<void, IoError> write_message(int socket, const vorn_base::json::Value& value);

// The listening side, before it binds: makes the session's folder with mode
// 0700, or accepts an existing one only when it is a real folder (not a link)
// of this user with no group or other permission bits.
std::expected<void, IoError> prepare_socket_dir(const std::filesystem::path& folder);

// The connecting side, before it connects: the socket's folder and the socket
// belong to this user, the folder's mode is 0700, and neither is a link.
std::expected<void, IoError> check_socket_dir(const std::filesystem::path& socket);

// Whether the process at the other end of a connected Unix socket runs as
// this process's user.
bool peer_is_self(int socket);

// A fresh session id: 128 random bits as 32 lowercase hexadecimal digits.
std::expected<std::string, IoError> new_session_id();

// The tool server's side: one request and one answer per connection.

// How much of the answer line (its line end included) the client takes.
inline constexpr std::uint64_t answer_limit = 16ull << 20;
inline constexpr std::uint64_t export_answer_limit = 17ull << 20;  // master_song_export carries the whole song
// `agent-session` holds an id of at most 48 characters; a longer file is not
// read whole.
inline constexpr std::size_t max_session_file = 64;

// How long one blocking receive and one blocking send may wait.
struct Timeouts {
  std::chrono::microseconds receive = std::chrono::seconds(25);
  std::chrono::microseconds send = std::chrono::seconds(5);
};

// The connected socket of the session that `agent-session` in the support
// folder names, after the folder, the socket and the peer were found to be
// this user's, with both time-outs set; the caller closes it. The error is
// the inner text of the sentence `call` fails with before sending.
std::expected<int, std::string> open_session(const std::filesystem::path& support, Timeouts timeouts = {});

// What an answer line means: its `error` text when that is a string, else its
// `result` (null included), else "Invalid VORN response.".
std::expected<vorn_base::json::Value, std::string> interpret(const vorn_base::json::Value& answer);

// One live song request to the running app: {"tool", "arguments"} out, one
// answer line back. The error is the whole sentence for the agent: before
// the request was written, the app was not reached; after it, the receipt is
// uncertain and the agent is told to read the song again. Never retried.
std::expected<vorn_base::json::Value, std::string> call(const std::filesystem::path& support, std::string_view tool,
                                                        const vorn_base::json::Value& arguments,
                                                        Timeouts timeouts = {});

}  // namespace vorn_core::agent_socket
