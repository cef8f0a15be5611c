// Starting a job of the task runtime from a test and moving the runtime's
// hand-moved clock only once a waiter has read its deadline.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "platform/src/tasks/job.h"
#include "platform/src/tasks/runtime.h"
#include "test-support/src/shell/manual_clock.h"

namespace vorn_test {

template <class T>
std::future<T> start(vorn_platform::tasks::Runtime& runtime, vorn_platform::tasks::Job<T> job) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  runtime.spawn([](vorn_platform::tasks::Job<T> j, std::shared_ptr<std::promise<T>> p) -> vorn_platform::tasks::Job<> {
    p->set_value(co_await std::move(j));
  }(std::move(job), promise));
  return future;
}

// True once `count` waits are under way (a generous real-time bound).
inline bool waiting(const ManualClock& clock, std::size_t count = 1) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (clock.waiting() < count) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

template <class T>
bool settles(std::future<T>& future) {
  return future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

struct Clocked {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  vorn_platform::tasks::Runtime runtime{2, {}, clock};
  void advance(std::chrono::milliseconds by) {
    clock->advance(std::chrono::duration_cast<std::chrono::nanoseconds>(by).count());
  }
};

}  // namespace vorn_test
