// What the shell tools share: waiting on a session and saying why they stop.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace vorn_native_window::tools {

// Polls `ready` every 2 ms; false once `limit` passed without it.
template <class F>
bool within(std::chrono::seconds limit, F ready) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Prints "<tool>: <text>" to stderr and gives the exit status 1.
inline int fail(const char* tool, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", tool, text.c_str());
  return 1;
}

// Joins the session on every way out, so that its device threads end before
// the process tears down what they read; `done` once the tool joined it.
template <class Worker>
struct JoinedAtExit {
  Worker& worker;
  bool done = false;
  ~JoinedAtExit() {
    if (done) return;
    worker.handle().close();
    (void)worker.join();
  }
};

}  // namespace vorn_native_window::tools
