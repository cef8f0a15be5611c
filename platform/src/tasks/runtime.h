// The task runtime of the application's asynchronous commands.
//
// Jobs start on a fixed pool of worker threads. Work that waits (a dialog, a
// popup, a file, a session answer) goes to `blocking`, which runs it on a
// second pool that starts a thread whenever none is idle, so a popup left open
// without bound never holds up another job; the awaiting job is parked
// meanwhile, holding no thread, and goes on on the thread that ran the work
// until its next wait. Calls that must run on the main thread are awaited the
// same way through `on_main`, after which the job goes on on the pool. No
// thread of either pool ever waits for another. Timed waits read `clock()`.
//
// Any thread may spawn. The runtime's owner lets every spawned job end before
// destroying it: the destructor waits for them, then stops both pools.
#pragma once

#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/src/result.h"
#include "platform/src/tasks/clock.h"
#include "platform/src/tasks/job.h"

namespace vorn_platform::tasks {

// The text a blocking call gives when its work throws.
std::string failure_text(std::string_view what);

namespace detail {
template <typename R>
struct Flat {
  using type = vorn_base::Result<R>;
};
template <typename U>
struct Flat<vorn_base::Result<U>> {
  using type = vorn_base::Result<U>;
};
}  // namespace detail
// What awaiting `blocking(f)` or `on_main(f)` gives: `f`'s result as a
// `Result`, or `f`'s own `Result` unchanged.
template <typename F>
using Outcome = typename detail::Flat<std::invoke_result_t<F&>>::type;

class Runtime {
 public:
  // Posts a call to the main thread (the shell's `run_on_main`).
  using PostMain = std::function<void(std::function<void()>)>;

  // No `post_main` makes every `on_main` fail; no clock is the monotonic one.
  explicit Runtime(std::size_t workers, PostMain post_main = {}, std::shared_ptr<const Clock> clock = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts `job` on the worker pool; it owns itself until it ends.
  void spawn(Job<void> job);

  // Runs `job` on the pool and waits for it on the calling thread, which must
  // not be a thread of the runtime.
  template <typename T>
  T wait(Job<T> job) {
    std::promise<T> promise;
    auto future = promise.get_future();
    spawn(settle(std::move(job), std::move(promise)));
    return future.get();
  }

  template <typename F>
  auto blocking(F f) {
    return Hop<F>{this, std::move(f), false, {}};
  }
  template <typename F>
  auto on_main(F f) {
    return Hop<F>{this, std::move(f), true, {}};
  }

  const Clock& clock() const noexcept { return *clock_; }
  // Blocking threads started so far (they stay for reuse).
  std::size_t blocking_threads() const;

 private:
  template <typename F>
  struct Hop {
    Runtime* runtime;
    F work;
    bool main;
    std::optional<Outcome<F>> out;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> parked) {
      auto call = [this, parked] {
        out.emplace(attempt());
        // Job code never runs on the main thread: from there the job goes
        // back to the pool. From a blocking thread it goes on where it is
        // until its next wait; a hop back would cost a second wake-up and
        // free nothing, since that thread is idle otherwise.
        if (main) {
          runtime->resume(parked);
        } else {
          parked.resume();
        }
      };
      if (main) {
        if (!runtime->post_main_) {
          out.emplace(std::unexpected(std::string("The main thread is not running.")));
          runtime->resume(parked);
          return;
        }
        runtime->post_main_(std::move(call));
      } else {
        runtime->run_blocking(std::move(call));
      }
    }
    Outcome<F> await_resume() { return std::move(*out); }

    Outcome<F> attempt() {
      try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
          work();
          return {};
        } else {
          return work();
        }
      } catch (const std::exception& e) {
        return std::unexpected(failure_text(e.what()));
      } catch (...) {
        return std::unexpected(failure_text(""));
      }
    }
  };

  template <typename T>
  static Job<void> settle(Job<T> job, std::promise<T> promise) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(job);
      promise.set_value();
    } else {
      promise.set_value(co_await std::move(job));
    }
  }

  void resume(std::coroutine_handle<> parked);
  void run_blocking(std::function<void()> call);
  void work_loop();
  void blocking_loop();

  std::shared_ptr<const Clock> clock_;
  PostMain post_main_;

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable ended_;
  std::deque<std::coroutine_handle<>> queue_;
  std::size_t live_jobs_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;

  std::condition_variable blocking_ready_;
  std::deque<std::function<void()>> blocking_queue_;
  std::size_t blocking_idle_ = 0;
  std::vector<std::thread> blocking_;
};

}  // namespace vorn_platform::tasks
