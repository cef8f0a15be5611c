// The running app's side of the session socket, scripted: a fresh 0700
// session folder named in the support folder's agent-session file, and one
// connection served with a fixed answer line while the test calls a tool.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/src/json.h"
#include "core/src/agent_socket.h"

namespace vorn_test::scripted_app {

struct App {
  std::string id = *vorn_core::agent_socket::new_session_id();
  std::filesystem::path folder = std::filesystem::path("/tmp") / ("vorn-agent-" + id);

  explicit App(const std::filesystem::path& support) { std::ofstream(support / "agent-session") << id; }
  ~App() { std::filesystem::remove_all(folder); }
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs `call` while one connection is answered with `answer`; gives the
  // request line the app read.
  std::string serve(const std::string& answer, const std::function<void()>& call) {
    EXPECT_TRUE(vorn_core::agent_socket::prepare_socket_dir(folder));
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (folder / "song.sock").c_str());
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    std::string request;
    std::thread app([&] {
      const int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) return;
      if (auto got = vorn_core::agent_socket::read_message(c, 1 << 20)) request = vorn_base::json::dump(*got);
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    });
    call();
    // A call refused before it connects leaves the app waiting: a connection
    // of our own ends its wait.
    if (request.empty()) {
      const int poke = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      (void)::connect(poke, reinterpret_cast<sockaddr*>(&address), sizeof address);
      ::close(poke);
    }
    app.join();
    ::close(listener);
    std::filesystem::remove_all(folder);
    return request;
  }
};

}  // namespace vorn_test::scripted_app
