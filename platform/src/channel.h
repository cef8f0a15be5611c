// A multi-producer channel guarded by a mutex and a condition: for control
// threads and workers, never for real-time code (sending allocates and locks).
//
// Any thread may `send`; one thread receives, without waiting, with a
// time-out, or until something comes. Either side may `close` it: sends then
// fail and give their value back, while what was queued can still be taken.
// Unbounded by default: a sender never waits. A channel made with a capacity
// holds at most that many values; `try_send` then refuses one more without
// waiting, `send` ignores the bound and `send_waiting` waits for room.
//
// `channel<T>(capacity)` hands out the two ends of a shared channel: any
// number of copied `Sender`s and one `Receiver`. The channel closes when the
// last sender or the receiver goes, so neither side waits on a peer that
// left.
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vorn_platform {

// What a `try_send` did. Tests as true only when the value was queued; a
// full channel leaves the value with the caller, a closed one too (the
// caller decides whether to drop it).
struct TrySend {
  enum class Kind : unsigned char { sent, full, closed };
  Kind kind = Kind::sent;
  explicit operator bool() const noexcept { return kind == Kind::sent; }
  bool full() const noexcept { return kind == Kind::full; }
  bool closed() const noexcept { return kind == Kind::closed; }
  bool operator==(const TrySend&) const = default;
};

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
  TrySend try_send(T& value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return {TrySend::Kind::closed};
      if (capacity_ != 0 && queue_.size() >= capacity_) return {TrySend::Kind::full};
      queue_.push_back(std::move(value));
    }
    ready_.notify_one();
    return {TrySend::Kind::sent};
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

  // `receive_for` through a clock that may move as a test chooses: anything
  // with the task runtime's `wait_until(cv, lock, deadline_ns, ready)`.
  template <class WaitClock>
  std::optional<T> receive_on(const WaitClock& clock, std::int64_t deadline_ns) {
    std::unique_lock lock(mutex_);
    clock.wait_until(ready_, lock, deadline_ns, [this] { return !queue_.empty() || closed_; });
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
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }
  std::size_t capacity() const noexcept { return capacity_; }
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

namespace channel_detail {
// The sender count lives beside the channel, so the last sender's departure
// closes it without the channel knowing about ends.
template <class T>
struct Shared {
  explicit Shared(std::size_t capacity) : channel(capacity) {}
  Channel<T> channel;
  std::atomic<std::size_t> senders{1};
};
}  // namespace channel_detail

// One of any number of sending ends; copies count as senders.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Sender(const Sender& other) : shared_(other.shared_) {
    if (shared_) shared_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() { release(); }

  bool send(T value) const { return shared_ && shared_->channel.send(std::move(value)); }
  TrySend try_send(T& value) const {
    return shared_ ? shared_->channel.try_send(value) : TrySend{TrySend::Kind::closed};
  }
  bool closed() const { return !shared_ || shared_->channel.closed(); }
  explicit operator bool() const noexcept { return shared_ != nullptr; }

 private:
  void release() noexcept {
    if (shared_ && shared_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) shared_->channel.close();
    shared_.reset();
  }
  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

// The one receiving end; dropping it closes the channel and frees what was
// still queued, so nothing waits on a value nobody can take.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      Receiver gone(std::move(*this));
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Receiver() {
    close();
    if (shared_) {
      while (shared_->channel.try_receive()) {
      }
    }
  }

  std::optional<T> try_receive() { return shared_ ? shared_->channel.try_receive() : std::nullopt; }
  template <class Rep, class Period>
  std::optional<T> receive_for(std::chrono::duration<Rep, Period> timeout) {
    return shared_ ? shared_->channel.receive_for(timeout) : std::nullopt;
  }
  std::optional<T> receive() { return shared_ ? shared_->channel.receive() : std::nullopt; }
  // Closed (every sender gone or closed) and nothing left to take.
  bool finished() const { return !shared_ || shared_->channel.finished(); }
  std::size_t size() const { return shared_ ? shared_->channel.size() : 0; }
  void close() {
    if (shared_) shared_->channel.close();
  }
  explicit operator bool() const noexcept { return shared_ != nullptr; }

 private:
  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

// A channel of `capacity` values (0: unbounded) and its two ends.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity = 0) {
  auto shared = std::make_shared<channel_detail::Shared<T>>(capacity);
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace vorn_platform
