#include "desktop/src/agent_song/endpoint.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>

#include "base/src/atomic_write.h"
#include "core/src/agent_socket.h"
#include "desktop/src/agent_song/frame.h"

namespace vorn_desktop::agent_song {

namespace json = vorn_base::json;
namespace socket_ = vorn_core::agent_socket;
using vorn_base::Result;

namespace {

std::unexpected<std::string> system_text(int error) { return std::unexpected(std::string(std::strerror(error))); }

// The session file's content. No id is longer than 48 characters, so a
// file that is (or links to) something endless is never read past that.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(socket_::max_id_length + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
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

void serve(Server& server) {
  while (true) {
    const int connection = ::accept4(server.listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      const int error = errno;
      if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        std::this_thread::sleep_for(accept_pause);
        if (server.stop->load(std::memory_order_acquire)) return;
        continue;
      }
      // Nothing will be answered any more: clients are refused at once
      // rather than left waiting in the backlog.
      ::close(server.listening);
      server.listening = -1;
      (void)::unlink(server.socket.c_str());
      return;
    }
    if (server.stop->load(std::memory_order_acquire)) {
      ::close(connection);
      return;
    }
    // Root passes the folder's 0700; another user is never read.
    if (!socket_::peer_is_self(connection)) {
      ::close(connection);
      continue;
    }
    bool ok = true;
    set_time_out(connection, SO_RCVTIMEO, read_time_out, ok);
    set_time_out(connection, SO_SNDTIMEO, write_time_out, ok);
    if (!ok) {
      ::close(connection);
      continue;
    }
    auto request = socket_::read_message(connection, request_limit, std::chrono::steady_clock::now() + read_time_out);
    if (server.stop->load(std::memory_order_acquire)) {
      ::close(connection);
      return;
    }
    const json::Value answer =
        request ? reply(dispatch(*request, server.context)) : reply(std::unexpected(request.error().message));
    (void)socket_::write_message(connection, answer);
    ::close(connection);
  }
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
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
