#include "desktop/src/agent_song/endpoint.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/src/atomic_write.h"
#include "base/src/bounded_read.h"
#include "base/src/fd.h"
#include "core/src/agent_socket.h"
#include "desktop/src/agent_song/frame.h"

namespace vorn_desktop::agent_song {

namespace json = vorn_base::json;
namespace socket_ = vorn_core::agent_socket;
using vorn_base::Result;

namespace {

std::unexpected<std::string> system_text(int error) { return std::unexpected(std::string(std::strerror(error))); }

// The session file's content. No id is longer than 48 characters, so a
// longer file, or a FIFO or device put there, is no session file.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  auto text = vorn_base::read_bounded(path, socket_::max_id_length, vorn_base::Links::follow);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// 0 when a connection was made, else the connect's errno.
int connect_once(const std::filesystem::path& path) {
  const auto address = address_of(path);
  if (!address) return ENAMETOOLONG;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  const int error = result == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

// The socket and folder an earlier run left, named by the session file.
// Only what is ours and private (the check the tool server makes before it
// connects) and refuses connections goes: the file is outside input, so a
// name in it never steers a removal anywhere else.
void remove_stale(const std::filesystem::path& session_file) {
  const auto old = read_whole(session_file);
  if (!old) return;
  auto path = socket_::socket_path(*old);
  if (!path) return;
  if (!socket_::check_socket_dir(*path)) return;
  if (connect_once(*path) != ECONNREFUSED) return;
  if (::unlink(path->c_str()) != 0) return;
  (void)::rmdir(path->parent_path().c_str());
}

void set_time_out(int fd, int option, std::chrono::seconds limit, bool& ok) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(limit.count());
  ok = ok && ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0;
}

// What the server thread owns.
struct Server {
  int listening = -1;
  std::filesystem::path socket;
  std::shared_ptr<std::atomic<bool>> stop;
  Context context;
};

using Clock = std::chrono::steady_clock;

// A connection whose request line is still arriving.
struct Pending {
  vorn_base::Fd fd;
  Clock::time_point deadline;
  socket_::LineReader reader{request_limit};
  int error = 0;  // a receive's errno
};

// Takes what has arrived without waiting; true once the request can be
// answered (its line is whole, too long, cut short by the peer, or the
// connection failed).
bool take_arrived(Pending& p) {
  std::array<char, 8192> buffer;
  while (!p.reader.done()) {
    const ssize_t n = ::recv(p.fd.get(), buffer.data(), p.reader.wanted(buffer.size()), MSG_DONTWAIT);
    if (n > 0) {
      p.reader.take(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    p.error = errno;
    return true;
  }
  return true;
}

void answer(Pending& p, bool timed_out, Server& server) {
  json::Value answer;
  if (p.error != 0 || timed_out) {
    // A silent peer's answer is the system's time-out text, as a blocking
    // read past its time-out gives it.
    answer = reply(std::unexpected(std::string(std::strerror(timed_out ? EAGAIN : p.error))));
  } else if (auto request = p.reader.message()) {
    answer = reply(dispatch(*request, server.context));
  } else {
    answer = reply(std::unexpected(request.error().message));
  }
  (void)socket_::write_message(p.fd.get(), answer);
}

enum class Accepted { more, none, fatal, stop };

// One connection from the backlog, checked and given its time-outs.
Accepted accept_one(Server& server, std::vector<Pending>& pending) {
  const int connection = ::accept4(server.listening, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection < 0) {
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) return Accepted::none;
    if (error == EINTR || error == ECONNABORTED || error == EPROTO) return Accepted::more;
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
      std::this_thread::sleep_for(accept_pause);
      return Accepted::none;
    }
    return Accepted::fatal;
  }
  vorn_base::Fd fd(connection);
  if (server.stop->load(std::memory_order_acquire)) return Accepted::stop;
  // Root passes the folder's 0700; another user is never read.
  if (!socket_::peer_is_self(connection)) return Accepted::more;
  bool ok = true;
  set_time_out(connection, SO_RCVTIMEO, read_time_out, ok);
  set_time_out(connection, SO_SNDTIMEO, write_time_out, ok);
  if (!ok) return Accepted::more;
  Pending arrived;
  arrived.fd = std::move(fd);
  arrived.deadline = Clock::now() + read_time_out;
  pending.push_back(std::move(arrived));
  return Accepted::more;
}

// Every connection's request is read at once, each within its own 3 s, so
// a peer that sends nothing holds nobody else; the tools then run one after
// another on this thread, in the order their requests became whole.
void serve(Server& server) {
  std::vector<Pending> pending;
  std::vector<pollfd> polled;
  while (true) {
    const bool room = pending.size() < connections_at_once;
    polled.clear();
    // A full table leaves new connections waiting in the backlog.
    polled.push_back(pollfd{.fd = room ? server.listening : -1, .events = POLLIN, .revents = 0});
    for (const Pending& p : pending) polled.push_back(pollfd{.fd = p.fd.get(), .events = POLLIN, .revents = 0});
    int wait = -1;
    if (!pending.empty()) {
      Clock::time_point first = pending.front().deadline;
      for (const Pending& p : pending) first = std::min(first, p.deadline);
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
      wait = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
    }
    if (::poll(polled.data(), polled.size(), wait) < 0 && errno != EINTR) break;
    if (server.stop->load(std::memory_order_acquire)) return;
    if (room && (polled.front().revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      Accepted got = Accepted::more;
      while (got == Accepted::more && pending.size() < connections_at_once) got = accept_one(server, pending);
      if (got == Accepted::stop) return;
      if (got == Accepted::fatal) break;
    }
    const auto now = Clock::now();
    std::vector<std::pair<std::size_t, bool>> ready;  // index, timed out
    for (std::size_t k = 0; k < pending.size(); ++k) {
      if (take_arrived(pending[k])) {
        ready.emplace_back(k, false);
      } else if (now >= pending[k].deadline) {
        ready.emplace_back(k, true);
      }
    }
    for (const auto& [k, timed_out] : ready) {
      if (server.stop->load(std::memory_order_acquire)) return;
      answer(pending[k], timed_out, server);
      pending[k].fd.reset();
    }
    std::erase_if(pending, [](const Pending& p) { return !p.fd; });
  }
  // Nothing will be answered any more: clients are refused at once rather
  // than left waiting in the backlog.
  ::close(server.listening);
  server.listening = -1;
  (void)::unlink(server.socket.c_str());
}

void* run_server(void* raw) {
  std::unique_ptr<Server> server(static_cast<Server*>(raw));
  serve(*server);
  if (server->listening >= 0) ::close(server->listening);
  return nullptr;
}

}  // namespace

Endpoint::Endpoint(std::filesystem::path session_file, std::filesystem::path socket, std::string id,
                   std::shared_ptr<std::atomic<bool>> stop)
    : session_file_(std::move(session_file)), socket_(std::move(socket)), id_(std::move(id)), stop_(std::move(stop)) {}

Endpoint& Endpoint::operator=(Endpoint&& other) noexcept {
  if (this != &other) {
    release();
    session_file_ = std::move(other.session_file_);
    socket_ = std::move(other.socket_);
    id_ = std::move(other.id_);
    stop_ = std::move(other.stop_);
  }
  return *this;
}

void Endpoint::release() noexcept {
  if (!stop_) return;
  stop_->store(true, std::memory_order_release);
  stop_.reset();
  // Wakes the server from its accept, so it reads the flag and ends.
  (void)connect_once(socket_);
  if (read_whole(session_file_) == std::optional<std::string>(id_)) {
    std::error_code ignored;
    std::filesystem::remove(session_file_, ignored);
  }
  (void)::unlink(socket_.c_str());
  (void)::rmdir(socket_.parent_path().c_str());
}

Result<Endpoint> start(const std::filesystem::path& data, vorn_native_window::session::Handle handle,
                       std::shared_ptr<songs::State> songs, std::shared_ptr<const vorn_platform::tasks::Clock> clock) {
  if (!songs) return std::unexpected(std::string(songs::text::switching));
  if (auto usable = songs->with_current([](std::string_view) -> Result<json::Value> { return json::Value(); });
      !usable) {
    return std::unexpected(std::move(usable).error());
  }
  auto id = socket_::new_session_id();
  if (!id) return std::unexpected(std::move(id).error().message);
  auto path = socket_::socket_path(*id);
  if (!path) return std::unexpected(std::move(path).error().message);
  const auto session_file = data / session_file_name;
  remove_stale(session_file);
  if (auto prepared = socket_::prepare_socket_dir(path->parent_path()); !prepared) {
    return std::unexpected(std::move(prepared).error().message);
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // From here on a failure releases this value, which removes the socket and
  // its folder again.
  Endpoint endpoint(session_file, *path, *id, stop);

  const auto address = address_of(*path);
  if (!address) return system_text(ENAMETOOLONG);
  // Non-blocking, so a connection that goes away between the poll and its
  // accept never holds the server.
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listening < 0) return system_text(errno);
  if (::bind(listening, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::chmod(path->c_str(), 0600) != 0 || ::listen(listening, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(listening);
    return system_text(error);
  }

  vorn_base::AtomicWriteOptions options;
  options.temp = data / (".agent-session-" + *id);
  options.exclusive = true;
  if (auto written = vorn_base::write_file_atomically(session_file, *id, options); !written) {
    ::close(listening);
    return std::unexpected(written.error().description());
  }

  if (!clock) clock = std::make_shared<vorn_platform::tasks::MonotonicClock>();
  auto server = std::make_unique<Server>(Server{
      .listening = listening,
      .socket = *path,
      .stop = stop,
      .context = Context{.handle = std::move(handle),
                         .songs = std::move(songs),
                         .session = *id,
                         .data = data,
                         .clock = std::move(clock)},
  });
  pthread_t thread{};
  if (const int error = ::pthread_create(&thread, nullptr, run_server, server.get()); error != 0) {
    ::close(listening);
    return system_text(error);
  }
  server.release();
  (void)::pthread_setname_np(thread, std::string(thread_name).c_str());
  ::pthread_detach(thread);
  return endpoint;
}

}  // namespace vorn_desktop::agent_song
