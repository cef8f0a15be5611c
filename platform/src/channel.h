// A multi-producer channel guarded by a mutex and a condition: for control
// threads and workers, never for real-time code (sending allocates and locks).
//
// Any thread may `send`; one thread receives, without waiting, with a
// time-out, or until something comes. Either side may `close` it: sends then
// fail and give their value back, while what was queued can still be taken.
// Unbounded by default: a sender never waits. A channel made with a capacity
// holds at most that many values; `try_send` then refuses one more without
// waiting, `send` ignores the bound and `send_waiting` waits for room.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace vorn_platform {

template <class T>
class Channel {
 public:
  Channel() = default;
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues the value; false (the value dropped) once the channel is closed.
  bool send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }

  // Queues the value (moved from only then) unless the channel is closed or
  // holds its capacity; never waits.
  bool try_send(T& value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || (capacity_ != 0 && queue_.size() >= capacity_)) return false;
      queue_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }

  // Waits while the channel holds its capacity; false (the value dropped)
  // once the channel is closed, which also ends the wait.
  bool send_waiting(T value) {
    {
      std::unique_lock lock(mutex_);
      room_.wait(lock, [this] { return closed_ || capacity_ == 0 || queue_.size() < capacity_; });
      if (closed_) return false;
      queue_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    return take();
  }

  // Waits at most `timeout` for a value; none on time-out or when closed and empty.
  template <class Rep, class Period>
  std::optional<T> receive_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [this] { return !queue_.empty() || closed_; });
    return take();
  }

  // Waits until a value comes; none once closed and empty.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !queue_.empty() || closed_; });
    return take();
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
    room_.notify_all();
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // Closed and nothing left to take.
  bool finished() const {
    std::lock_guard lock(mutex_);
    return closed_ && queue_.empty();
  }

 private:
  std::optional<T> take() {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> out(std::move(queue_.front()));
    queue_.pop_front();
    if (capacity_ != 0) room_.notify_one();
    return out;
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<T> queue_;
  std::size_t capacity_ = 0;  // 0: unbounded
  bool closed_ = false;
};

}  // namespace vorn_platform
