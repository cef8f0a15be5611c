#include "core/src/agent_socket.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

namespace vorn_core::agent_socket {
namespace {

constexpr std::size_t buffer_size = 8192;

std::unexpected<IoError> system_error(int error) {
  return std::unexpected(IoError{IoError::Kind::system, std::strerror(error), error});
}

std::unexpected<IoError> invalid(std::string message) {
  return std::unexpected(IoError{IoError::Kind::invalid_data, std::move(message), 0});
}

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
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(left.count() / 1'000'000);
  limit.tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000);
  if (::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return system_error(errno);
  return true;
}

}  // namespace

std::expected<vorn_base::json::Value, IoError> read_message(
    int socket, std::uint64_t limit, std::optional<std::chrono::steady_clock::time_point> deadline) {
  // The reader never takes more than limit + 1 bytes, so a peer cannot make it
  // hold an unbounded line.
  const std::uint64_t cap = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  std::uint64_t taken = 0;
  std::string line;
  std::array<char, buffer_size> buffer;
  bool ended = false;
  while (!ended && taken < cap) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), cap - taken));
    if (deadline) {
      auto left = wait_at_most(socket, *deadline);
      if (!left) return std::unexpected(std::move(left).error());
      if (!*left) return system_error(EAGAIN);
    }
    const ssize_t n = ::recv(socket, buffer.data(), want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    if (n == 0) break;
    taken += static_cast<std::uint64_t>(n);
    const auto got = static_cast<std::size_t>(n);
    const char* end = static_cast<const char*>(std::memchr(buffer.data(), '\n', got));
    const std::size_t keep = end ? static_cast<std::size_t>(end - buffer.data()) + 1 : got;
    line.append(buffer.data(), keep);
    ended = end != nullptr;
  }
  if (line.empty() || line.size() > limit || line.back() != '\n')
    return invalid("Incomplete or oversized VORN message");
  auto value = vorn_base::json::parse(line);
  if (!value) return std::unexpected(IoError{IoError::Kind::other, std::move(value.error()), 0});
  return std::move(*value);
}

std::expected<void, IoError> write_message(int socket, const vorn_base::json::Value& value) {
  std::string bytes;
  try {
    bytes = vorn_base::json::dump(value);
  } catch (const std::exception& e) {
    return std::unexpected(IoError{IoError::Kind::other, e.what(), 0});
  }
  bytes += '\n';
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL: a peer that went away is an error here, not a SIGPIPE.
    const ssize_t n = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, IoError> prepare_socket_dir(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0) {
    // The mask may have taken owner bits away; give them back.
    if (::chmod(folder.c_str(), 0700) != 0) return system_error(errno);
    return {};
  }
  if (errno != EEXIST) return system_error(errno);
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return system_error(errno);
  if (!S_ISDIR(info.st_mode)) return invalid(describe(folder, "is not a folder"));
  if (info.st_uid != ::geteuid()) return invalid(describe(folder, "belongs to another user"));
  if ((info.st_mode & 077) != 0) return invalid(describe(folder, "is open to other users"));
  return {};
}

std::expected<void, IoError> check_socket_dir(const std::filesystem::path& socket) {
  const std::filesystem::path folder = socket.parent_path();
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return system_error(errno);
  if (!S_ISDIR(info.st_mode)) return invalid(describe(folder, "is not a folder"));
  if (info.st_uid != ::geteuid()) return invalid(describe(folder, "belongs to another user"));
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
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) return false;
  return peer.uid == ::getuid();
}

std::expected<std::string, IoError> new_session_id() {
  std::array<unsigned char, 16> bits{};
  std::size_t got = 0;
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
  for (unsigned char b : bits) {
    id += hex[b >> 4];
    id += hex[b & 0xF];
  }
  return id;
}

}  // namespace vorn_core::agent_socket
