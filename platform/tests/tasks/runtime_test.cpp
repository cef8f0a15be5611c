#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/src/tasks/runtime.h"
#include "test-support/src/shell/manual_clock.h"

namespace {

using vorn_base::Result;
using vorn_platform::tasks::Job;
using vorn_platform::tasks::Runtime;

// Each blocking call returns only once all of them are running at the same
// time: a pool that queued any of them behind another would never finish.
TEST(Runtime, EveryBlockingCallGetsAThreadOfItsOwn) {
  constexpr int jobs = 64;
  Runtime rt(3);
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
  bool gave_up = false;

  auto one = [&]() -> Job<int> {
    auto r = co_await rt.blocking([&] {
      std::unique_lock lock(m);
      ++running;
      cv.notify_all();
      gave_up = !cv.wait_for(lock, std::chrono::seconds(20), [&] { return running == jobs; });
      return running;
    });
    co_return r.value_or(-1);
  };
  // Each job awaits its own blocking call from a worker of a pool of three.
  std::atomic<int> done{0};
  std::vector<int> seen(jobs, 0);
  for (int i = 0; i < jobs; ++i) {
    rt.spawn([](Job<int> j, int& slot, std::atomic<int>& count) -> Job<void> {
      slot = co_await std::move(j);
      ++count;
    }(one(), seen[i], done));
  }
  while (done.load() < jobs) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(gave_up);
  for (int v : seen) EXPECT_EQ(v, jobs);
  EXPECT_GE(rt.blocking_threads(), static_cast<std::size_t>(jobs));
}

TEST(Runtime, BlockingCallsGiveTheirOutcome) {
  Runtime rt(2);
  auto job = [&]() -> Job<std::vector<std::string>> {
    std::vector<std::string> out;
    auto thrown = co_await rt.blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    out.push_back(thrown ? "value" : thrown.error());
    auto odd = co_await rt.blocking([]() -> int { throw 7; });
    out.push_back(odd ? "value" : odd.error());
    // A call that gives a Result is not wrapped twice.
    auto refused = co_await rt.blocking([]() -> Result<int> { return std::unexpected(std::string("No room.")); });
    out.push_back(refused ? "value" : refused.error());
    auto fine = co_await rt.blocking([] { return 5; });
    out.push_back(std::to_string(fine.value_or(0)));
    auto nothing = co_await rt.blocking([] {});
    out.push_back(nothing ? "done" : nothing.error());
    co_return out;
  };
  EXPECT_EQ(rt.wait(job()), (std::vector<std::string>{"A background task of VORN failed: disk on fire.",
                                                       "A background task of VORN failed.", "No room.", "5", "done"}));
}

TEST(Runtime, MainThreadCallsRunWhereTheShellRunsThem) {
  std::mutex m;
  std::vector<std::function<void()>> posted;
  Runtime rt(1, [&](std::function<void()> f) {
    std::lock_guard lock(m);
    posted.push_back(std::move(f));
  });
  const auto main_id = std::this_thread::get_id();
  std::atomic<bool> on_main{false};
  std::atomic<bool> done{false};
  rt.spawn([](Runtime& rt, std::thread::id main_id, std::atomic<bool>& on_main, std::atomic<bool>& done) -> Job<void> {
    auto r = co_await rt.on_main([&] { return std::this_thread::get_id() == main_id; });
    on_main = r.value_or(false);
    done = true;
  }(rt, main_id, on_main, done));
  // This thread plays the main thread: it runs what was posted.
  while (!done) {
    std::vector<std::function<void()>> now;
    {
      std::lock_guard lock(m);
      now.swap(posted);
    }
    for (auto& f : now) f();
    std::this_thread::yield();
  }
  EXPECT_TRUE(on_main);

  Runtime headless(1);
  auto r = headless.wait([](Runtime& rt) -> Job<Result<int>> { co_return co_await rt.on_main([] { return 1; }); }(headless));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The main thread is not running.");
}

TEST(Runtime, TimedWaitsReadTheInjectedClock) {
  auto clock = std::make_shared<vorn_test::ManualClock>();
  Runtime rt(1, {}, clock);
  std::mutex m;
  std::condition_variable cv;
  bool answered = false;
  std::atomic<int> outcome{-1};
  // The deadline is read before the waiter starts and the clock moves only
  // once it waits: a waiter started late on a busy machine would otherwise
  // read its deadline from the moved clock and wait for ever.
  const std::int64_t deadline = rt.clock().now_ns() + 5'000'000'000;
  std::thread waiter([&] {
    std::unique_lock lock(m);
    const bool got = rt.clock().wait_until(cv, lock, deadline, [&] { return answered; });
    outcome = got ? 1 : 0;
  });
  const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (clock->waiting() == 0 && std::chrono::steady_clock::now() < patience) std::this_thread::yield();
  EXPECT_EQ(clock->waiting(), 1u) << "the waiter never waited";
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(outcome.load(), -1) << "the wait ended before its clock moved";
  clock->advance(4'999'999'999);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(outcome.load(), -1) << "the wait ended a nanosecond early";
  clock->advance(1);
  waiter.join();
  EXPECT_EQ(outcome.load(), 0);

  std::thread answered_in_time([&] {
    std::unique_lock lock(m);
    outcome = rt.clock().wait_until(cv, lock, rt.clock().now_ns() + 1000, [&] { return answered; }) ? 1 : 0;
  });
  {
    std::lock_guard lock(m);
    answered = true;
  }
  cv.notify_all();
  answered_in_time.join();
  EXPECT_EQ(outcome.load(), 1);
}

}  // namespace
