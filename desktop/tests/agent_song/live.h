// A live song endpoint started on a real session (the virtual device, a
// temporary data folder) and the clients the tests talk to it with: a small
// one over the shared framing, and `socat` processes for what a foreign
// client does to the bytes.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/src/agent_socket.h"
#include "desktop/src/agent_song/endpoint.h"
#include "desktop/tests/support/session.h"
#include "native-window/src/view/visual_channel.h"
#include "native-window/src/view/visuals.h"

namespace vorn_desktop_test {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

inline int connect_to(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline std::vector<std::string> member_names(const json::Value& object) {
  std::vector<std::string> out;
  for (const auto& [k, _] : object.items()) out.push_back(k);
  return out;
}

// The song list held by another thread, as the page holds it for a save or
// a song switch, until the value goes.
class HeldList {
 public:
  explicit HeldList(vorn_desktop::songs::List& list) {
    thread_ = std::thread([this, &list] {
      vorn_desktop::songs::List::Guard guard(list);
      std::unique_lock lock(mutex_);
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return done_; });
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_; });
  }
  ~HeldList() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool done_ = false;
  std::thread thread_;
};

// One request and its reply over the shared framing.
inline json::Value call(const std::filesystem::path& socket, const json::Value& request) {
  const int fd = connect_to(socket);
  if (fd < 0) return json::Value("connect failed");
  if (auto sent = vorn_core::agent_socket::write_message(fd, request); !sent) {
    ::close(fd);
    return json::Value("write failed: " + sent.error().message);
  }
  auto reply = vorn_core::agent_socket::read_message(fd, UINT64_MAX);
  ::close(fd);
  if (!reply) return json::Value("read failed: " + reply.error().message);
  return std::move(*reply);
}

inline json::Value tool(std::string_view name, json::Value arguments = json::Value::object()) {
  json::Value r = json::Value::object();
  r["tool"] = std::string(name);
  r["arguments"] = std::move(arguments);
  return r;
}

// What a `socat` client got, and how long it took.
struct Socat {
  std::string out;
  double seconds = 0;
  int status = 0;
};

// `feed` is a shell command whose output socat sends; its stdout is the reply.
inline Socat socat(const std::filesystem::path& socket, const std::string& feed, const std::filesystem::path& scratch,
                   const std::string& prefix = {}) {
  static int n = 0;
  const auto out = scratch / ("socat-" + std::to_string(++n) + ".out");
  const std::string command = "(" + feed + ") | " + prefix + "socat -t5 - UNIX-CONNECT:" + socket.string() + " > " +
                              out.string() + " 2>/dev/null";
  const auto began = std::chrono::steady_clock::now();
  Socat got;
  got.status = std::system(command.c_str());
  got.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  got.out = read_file(out);
  return got;
}

// The session as an endpoint sees it, with the commands `hold` picks kept
// unanswered (their replies open) and every other one passed on to the real
// session, whose status it shows.
class HeldBack {
 public:
  using Pick = std::function<bool(const vorn_native_window::session::Command&)>;
  HeldBack(const vorn_native_window::session::Handle& real, Pick hold) : real_(real), hold_(std::move(hold)) {
    auto [visual_tx, visual_rx] = vorn_native_window::view::visuals::channel(16);
    visuals_ = std::move(visual_tx);
    auto [made, in] = vorn_native_window::session::Handle::make(vorn_native_window::view::lifecycle::Lifecycle::make(),
                                                                std::move(visual_rx));
    handle.emplace(std::move(made));
    inbox_.emplace(std::move(in));
    const auto status = real_.snapshot();
    handle->shared()->status.update([&](vorn_native_window::session::Status& s) { s = status; });
    relay_ = std::thread([this] {
      while (!stop_.load()) {
        const auto status = real_.snapshot();
        handle->shared()->status.update([&](vorn_native_window::session::Status& s) { s = status; });
        while (auto received = inbox_->try_receive()) {
          if (hold_(received->command)) {
            std::lock_guard lock(mutex_);
            held_.push_back(std::move(received->command));
            continue;
          }
          (void)real_.commands().try_send_aged(received->command, {});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~HeldBack() {
    stop_.store(true);
    relay_.join();
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

  std::optional<vorn_native_window::session::Handle> handle;

 private:
  vorn_native_window::session::Handle real_;
  Pick hold_;
  vorn_native_window::view::visuals::Sender visuals_;
  std::optional<vorn_native_window::session::Inbox> inbox_;
  std::mutex mutex_;
  std::vector<vorn_native_window::session::Command> held_;
  std::atomic<bool> stop_{false};
  std::thread relay_;
};

// A session, its song list and an endpoint on them.
struct Live {
  explicit Live(bool begin = true, std::shared_ptr<const vorn_platform::tasks::Clock> clock = {}) {
    // The device is open; the stored session settles a moment later.
    EXPECT_TRUE(eventually([&] { return !s.handle().snapshot().storage.loading; }));
    if (begin) start(std::move(clock));
  }
  void start(std::shared_ptr<const vorn_platform::tasks::Clock> clock = {}) {
    auto started = vorn_desktop::agent_song::start(s.data.path, s.handle(), s.songs, std::move(clock));
    EXPECT_TRUE(started) << started.error();
    if (started) endpoint.emplace(std::move(*started));
  }
  std::filesystem::path session_file() const { return s.data.path / "agent-session"; }
  const std::filesystem::path& socket() const { return endpoint->socket(); }
  json::Value call(const json::Value& request) const { return vorn_desktop_test::call(socket(), request); }
  // The reply's result, or its error text as a string value.
  json::Value result(std::string_view name, json::Value arguments = json::Value::object()) const {
    const auto reply = call(tool(name, std::move(arguments)));
    if (const auto* r = json::find(reply, "result")) return *r;
    ADD_FAILURE() << name << ": " << json::dump(reply);
    return {};
  }
  std::string error(std::string_view name, json::Value arguments = json::Value::object()) const {
    const auto reply = call(tool(name, std::move(arguments)));
    if (const auto e = json::find_str(reply, "error")) return std::string(*e);
    return "no error: " + json::dump(reply);
  }
  // The identity a guarded call names, as the last read gave it.
  json::Value identity(json::Value arguments = json::Value::object()) const {
    const auto read = result("get_song_drums");
    arguments["session"] = read["session"];
    arguments["song_id"] = read["song_id"];
    arguments["revision"] = read["revision"];
    return arguments;
  }

  Session s;
  std::optional<vorn_desktop::agent_song::Endpoint> endpoint;
};

}  // namespace vorn_desktop_test
