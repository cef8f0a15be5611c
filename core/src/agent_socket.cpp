/*
 * Carries one JSON request and one JSON answer over a Unix stream socket whose path is derived
 * from a session id. A client goes through `call`: `open_session` reads the id from disk, turns it
 * into a path and checks folder, socket and peer in that order, then `write_message` sends the
 * line and `read_message` collects the reply for `interpret`. For a listener there are
 * `new_session_id` and `prepare_socket_dir`, with the same framing. The lower layers fail with an
 * `IoError`; the client functions flatten that to text, whose wording depends on whether the
 * request had been written.
 */
#include "core/src/agent_socket.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/src/unicode.h"

namespace vorn_core::agent_socket {
namespace {

constexpr std::size_t buffer_size = 8192;

// Takes the error number as an argument so that errno is read at the failing call, before another
// library call can change it.
std::unexpected<IoError> system_error(int error) {
  return std::unexpected(IoError{IoError::Kind::system, std::strerror(error), error});
}

std::unexpected<IoError> invalid(std::string message) {
  return std::unexpected(IoError{IoError::Kind::invalid_data, std::move(message), 0});
}

// Neither "/" nor "." passes, so an id stays one path component and cannot lead out of its folder
// in /tmp.
bool id_character(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

std::string describe(const std::filesystem::path& path, std::string_view problem) {
  return "The VORN session folder " + path.string() + " " + std::string(problem);
}

}  // namespace

std::expected<std::filesystem::path, IoError> socket_path(std::string_view id) {
  if (id.empty() || id.size() > max_id_length || !std::all_of(id.begin(), id.end(), id_character))
    return invalid("Invalid VORN session address");
  return std::filesystem::path("/tmp") / ("vorn-agent-" + std::string(id)) / "song.sock";
}

namespace {

// The receive time-out for what is left of the deadline; false when nothing
// is left. A time-out of zero would mean none, so the shortest is 1 µs.
std::expected<bool, IoError> wait_at_most(int socket, std::chrono::steady_clock::time_point deadline) {
  // The cast drops fractions of a microsecond, so a remainder below 1 µs counts as nothing left.
  // 1,500,000 µs becomes 1 s and 500,000 µs.
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(left.count() / 1'000'000);
  limit.tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000);
  if (::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return system_error(errno);
  return true;
}

}  // namespace

// The cap is one byte above the limit so that an oversized line shows itself: with a limit of 10,
// an 11th byte is taken and `message` refuses the line. At the largest limit, adding one would
// wrap to 0 and the reader would be done before it began.
LineReader::LineReader(std::uint64_t limit)
    : limit_(limit), cap_(limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1) {}

std::size_t LineReader::wanted(std::size_t most) const {
  if (done()) return 0;
  // `done` was false, so `taken_` is below `cap_` and the subtraction cannot wrap.
  return static_cast<std::size_t>(std::min<std::uint64_t>(most, cap_ - taken_));
}

// Call it only while `done` is false: `ended_` is set anew from each piece, so a later piece
// without a line feed would reopen a finished line.
void LineReader::take(std::string_view bytes) {
  taken_ += bytes.size();
  const std::size_t end = bytes.find('\n');
  // The line feed is kept in `line_`, because `message` looks for it to tell a finished line from
  // a cut one. It therefore counts towards the limit.
  line_.append(bytes.substr(0, end == std::string_view::npos ? bytes.size() : end + 1));
  ended_ = end != std::string_view::npos;
}

bool LineReader::done() const { return ended_ || taken_ >= cap_; }

std::expected<vorn_base::json::Value, IoError> LineReader::message() const {
  // The empty test must come first, since `back` on an empty string is undefined.
  if (line_.empty() || line_.size() > limit_ || line_.back() != '\n')
    return invalid("Incomplete or oversized VORN message");
  auto value = vorn_base::json::parse(line_);
  if (!value) return std::unexpected(IoError{IoError::Kind::other, std::move(value.error()), 0});
  return std::move(*value);
}

std::expected<vorn_base::json::Value, IoError> read_message(
    int socket, std::uint64_t limit, std::optional<std::chrono::steady_clock::time_point> deadline) {
  // The reader never takes more than limit + 1 bytes, so a peer cannot make it
  // hold an unbounded line.
  LineReader reader(limit);
  std::array<char, buffer_size> buffer;
  while (!reader.done()) {
    const std::size_t want = reader.wanted(buffer.size());
    if (deadline) {
      auto left = wait_at_most(socket, *deadline);
      if (!left) return std::unexpected(std::move(left).error());
      // EAGAIN is also what `recv` reports when its time-out fires, so callers see one error for
      // both ways of running out of time.
      if (!*left) return system_error(EAGAIN);
    }
    const ssize_t n = ::recv(socket, buffer.data(), want, 0);
    if (n < 0) {
      // Going round again recomputes the time left, so repeated signals do not extend the
      // deadline.
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    // The peer closed the stream. `message` then decides: a complete line would have ended the
    // loop already, so what is held here is reported as incomplete.
    if (n == 0) break;
    reader.take(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return reader.message();
}

std::expected<void, IoError> write_message(int socket, const vorn_base::json::Value& value) {
  std::string bytes;
  // An exception from `dump` is turned into an `IoError` here, before a single byte has been sent.
  try {
    bytes = vorn_base::json::dump(value);
  } catch (const std::exception& e) {
    return std::unexpected(IoError{IoError::Kind::other, e.what(), 0});
  }
  // JSON escapes line feeds inside strings, so in compact output this one is the first the reader
  // meets, and it ends the message.
  bytes += '\n';
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL: a peer that went away is an error here, not a SIGPIPE.
    const ssize_t n = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    // `send` may accept only part of the data: of 10,000 bytes it might take 6,000, and the next
    // round offers the other 4,000.
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, IoError> prepare_socket_dir(const std::filesystem::path& folder) {
  // `mkdir` tests and creates in one step, so success means the folder is new and this process
  // made it. Only EEXIST leads on to the checks of a folder that was there before.
  if (::mkdir(folder.c_str(), 0700) == 0) {
    // The mask may have taken owner bits away; give them back.
    if (::chmod(folder.c_str(), 0700) != 0) return system_error(errno);
    return {};
  }
  if (errno != EEXIST) return system_error(errno);
  struct stat info {};
  // `lstat` describes a link itself instead of following it, so a link to a folder fails the
  // folder test below.
  if (::lstat(folder.c_str(), &info) != 0) return system_error(errno);
  if (!S_ISDIR(info.st_mode)) return invalid(describe(folder, "is not a folder"));
  if (info.st_uid != ::geteuid()) return invalid(describe(folder, "belongs to another user"));
  // A mode of 0750 leaves 050 under this mask and is refused; 0700 leaves nothing.
  if ((info.st_mode & 077) != 0) return invalid(describe(folder, "is open to other users"));
  return {};
}

// The folder is judged before the socket, because the owner and type of an entry mean little while
// other users could swap it.
std::expected<void, IoError> check_socket_dir(const std::filesystem::path& socket) {
  const std::filesystem::path folder = socket.parent_path();
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return system_error(errno);
  if (!S_ISDIR(info.st_mode)) return invalid(describe(folder, "is not a folder"));
  if (info.st_uid != ::geteuid()) return invalid(describe(folder, "belongs to another user"));
  // All nine permission bits are compared, which is stricter than `prepare_socket_dir`, where only
  // the group and other bits count.
  if ((info.st_mode & 0777) != 0700) return invalid(describe(folder, "is open to other users"));
  if (::lstat(socket.c_str(), &info) != 0) return system_error(errno);
  if (!S_ISSOCK(info.st_mode)) return invalid("The VORN session socket " + socket.string() + " is not a socket");
  if (info.st_uid != ::geteuid())
    return invalid("The VORN session socket " + socket.string() + " belongs to another user");
  return {};
}

bool peer_is_self(int socket) {
  struct ucred peer {};
  socklen_t size = sizeof peer;
  // A failed query or an answer of unexpected size counts as a foreign peer, so an unknown
  // identity is refused.
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) return false;
  return peer.uid == ::getuid();
}

std::expected<std::string, IoError> new_session_id() {
  std::array<unsigned char, 16> bits{};
  std::size_t got = 0;
  // `getrandom` may be interrupted or return fewer bytes than asked, so the loop goes on until all
  // 16 are filled.
  while (got < bits.size()) {
    const ssize_t n = ::getrandom(bits.data() + got, bits.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string id;
  // Each byte gives two digits, high half first: 0xA7 becomes "a7". The 32 digits fit
  // `max_id_length` and pass `id_character`, so `socket_path` accepts the result.
  for (unsigned char b : bits) {
    id += hex[b >> 4];
    id += hex[b & 0xF];
  }
  return id;
}

namespace {

// Both openings end in a parenthesis that `not_reached` and `uncertain` close after the inner
// error text.
constexpr std::string_view not_reached_open = "Open the matching version of VORN to use live song controls (";
constexpr std::string_view uncertain_open = "VORN did not return a complete receipt (";

std::string not_reached(std::string_view error) { return std::string(not_reached_open) + std::string(error) + ")."; }

std::string uncertain(std::string_view error) {
  return std::string(uncertain_open) + std::string(error) + "). Read the song again before retrying.";
}

// The session id as the file holds it, nothing trimmed; never more than
// `max_session_file` + 1 bytes are taken from it.
std::expected<std::string, std::string> read_session_id(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::strerror(errno));
  // The extra byte reveals a file that is too long: 65 bytes read means more than 64 are there.
  // Ids of 49 to 64 characters pass here and are refused by `socket_path`.
  std::string text(max_session_file + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before `close`, which may overwrite errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected(std::strerror(error));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Cuts off the unused zero bytes, which would otherwise become part of the id.
  text.resize(got);
  if (got > max_session_file) return std::unexpected("Invalid VORN session address");
  if (!vorn_base::unicode::is_valid_utf8(text)) return std::unexpected("stream did not contain valid UTF-8");
  return text;
}

std::expected<void, std::string> set_timeout(int socket, int option, std::chrono::microseconds wait) {
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(wait.count() / 1'000'000);
  limit.tv_usec = static_cast<suseconds_t>(wait.count() % 1'000'000);
  if (::setsockopt(socket, SOL_SOCKET, option, &limit, sizeof limit) != 0) return std::unexpected(std::strerror(errno));
  return {};
}

// Closes the descriptor on every way out of `call`. A copy would close the same number twice, so
// keep one per descriptor.
struct Closing {
  int fd;
  ~Closing() { ::close(fd); }
};

}  // namespace

std::expected<int, std::string> open_session(const std::filesystem::path& support, Timeouts timeouts) {
  auto id = read_session_id(support / "agent-session");
  if (!id) return std::unexpected(std::move(id).error());
  auto path = socket_path(*id);
  if (!path) return std::unexpected(std::move(path).error().message);
  // The socket lives in the shared /tmp: another account could have put a
  // listener there to take the edits and answer with a forged song.
  if (auto checked = check_socket_dir(*path); !checked) return std::unexpected(std::move(checked).error().message);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::strerror(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& name = path->native();
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);  // at most 71 bytes, well inside 108
  // From here on each failure must leave through `fail`, or the descriptor leaks; only success
  // hands it to the caller.
  auto fail = [fd](std::string text) -> std::expected<int, std::string> {
    ::close(fd);
    return std::unexpected(std::move(text));
  };
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR) return fail(std::strerror(errno));
  }
  // The earlier checks looked at the path; this one asks about the process actually connected, so
  // it has to follow `connect`.
  if (!peer_is_self(fd)) return fail("the VORN session socket is served by another user");
  if (auto set = set_timeout(fd, SO_RCVTIMEO, timeouts.receive); !set) return fail(std::move(set).error());
  if (auto set = set_timeout(fd, SO_SNDTIMEO, timeouts.send); !set) return fail(std::move(set).error());
  return fd;
}

// An `error` that is not a string is passed over: {"error": null, "result": 5} yields 5. A string
// error wins even when a result is present.
std::expected<vorn_base::json::Value, std::string> interpret(const vorn_base::json::Value& answer) {
  if (const auto* error = vorn_base::json::find(answer, "error"); error != nullptr) {
    if (auto text = vorn_base::json::as_str(*error)) return std::unexpected(std::string(*text));
  }
  if (const auto* result = vorn_base::json::find(answer, "result"); result != nullptr) return *result;
  return std::unexpected("Invalid VORN response.");
}

std::expected<vorn_base::json::Value, std::string> call(const std::filesystem::path& support, std::string_view tool,
                                                        const vorn_base::json::Value& arguments, Timeouts timeouts) {
  auto fd = open_session(support, timeouts);
  if (!fd) return std::unexpected(not_reached(fd.error()));
  const Closing closing{*fd};
  vorn_base::json::Value request = vorn_base::json::Value::object();
  request["tool"] = std::string(tool);
  request["arguments"] = arguments;
  // A partly sent request lacks its line feed, and `LineReader::message` refuses such a line, so a
  // failed write can still be reported as not reached.
  if (auto sent = write_message(*fd, request); !sent) return std::unexpected(not_reached(sent.error().message));
  const std::uint64_t limit = tool == "master_song_export" ? export_answer_limit : answer_limit;
  // With no deadline given, the socket's receive time-out bounds each `recv` and not the answer as
  // a whole.
  auto answer = read_message(*fd, limit);
  if (!answer) return std::unexpected(uncertain(answer.error().message));
  return interpret(*answer);
}

}  // namespace vorn_core::agent_socket
