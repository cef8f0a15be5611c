// A thread that carries its name from its first instruction and can be
// joined with a deadline. `join_until` joins a thread that finished by then
// and otherwise detaches it: the owner goes on, and whatever the body still
// holds must be its own (shared) so a late body reads nothing freed.
//
// Threads: the owner starts, asks and joins from one thread; `finished` may
// be read from any.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vorn_platform {

class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  NamedThread(NamedThread&&) noexcept = default;
  NamedThread& operator=(NamedThread&& other) noexcept;
  // A thread still running at destruction is detached, never joined: an
  // owner that gave up on it must not hang on its way out.
  ~NamedThread();

  // Starts `body` on a new thread named `name` (the system keeps 15 bytes).
  static NamedThread start(std::string name, std::function<void()> body);

  bool joinable() const noexcept { return thread_.joinable(); }
  bool finished() const;
  // Joins when the body ends by `deadline`: true. Else detaches: false.
  bool join_until(std::chrono::steady_clock::time_point deadline);
  std::thread::id id() const noexcept { return thread_.get_id(); }

 private:
  struct Done {
    std::mutex mutex;
    std::condition_variable ended;
    bool finished = false;
  };
  std::shared_ptr<Done> done_;
  std::thread thread_;
};

}  // namespace vorn_platform
