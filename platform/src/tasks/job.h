// A job: a lazily started coroutine giving a `T`. A job runs when it is
// awaited by another job or handed to `Runtime::spawn`; awaiting one runs it
// on the awaiting thread and resumes the awaiter when it ends. Jobs report
// failures as values (`vorn_base::Result`); a job that lets an exception out
// is a fault of the program.
#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "base/src/invariant.h"

namespace vorn_platform::tasks {

template <typename T>
class Job;

namespace detail {

struct PromiseBase {
  std::coroutine_handle<> continuation;
  // Set for a spawned job: called once its frame is gone.
  std::function<void()> on_detached_end;
  bool detached = false;

  std::suspend_always initial_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { VORN_UNREACHABLE("a job let an exception out"); }
};

template <typename Promise>
struct FinalAwait {
  bool await_ready() noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> done) noexcept {
    Promise& p = done.promise();
    if (p.continuation) return p.continuation;
    if (p.detached) {
      auto end = std::move(p.on_detached_end);
      done.destroy();
      if (end) end();
    }
    return std::noop_coroutine();
  }
  void await_resume() noexcept {}
};

template <typename T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Job<T> get_return_object() noexcept;
  FinalAwait<Promise> final_suspend() noexcept { return {}; }
  template <typename U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() { return std::move(*value); }
};

template <>
struct Promise<void> : PromiseBase {
  Job<void> get_return_object() noexcept;
  FinalAwait<Promise> final_suspend() noexcept { return {}; }
  void return_void() noexcept {}
  void take() noexcept {}
};

}  // namespace detail

template <typename T = void>
class [[nodiscard]] Job {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Job() = default;
  explicit Job(Handle h) noexcept : handle_(h) {}
  Job(Job&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Job& operator=(Job&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
    handle_.promise().continuation = awaiting;
    return handle_;
  }
  T await_resume() { return handle_.promise().take(); }

  // Gives the frame up to its own end: the runtime's `spawn` uses this.
  Handle release(std::function<void()> on_end) noexcept {
    VORN_INVARIANT(handle_, "an empty job was started");
    handle_.promise().detached = true;
    handle_.promise().on_detached_end = std::move(on_end);
    return std::exchange(handle_, {});
  }

 private:
  Handle handle_;
};

namespace detail {
template <typename T>
Job<T> Promise<T>::get_return_object() noexcept {
  return Job<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Job<void> Promise<void>::get_return_object() noexcept {
  return Job<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

}  // namespace vorn_platform::tasks
