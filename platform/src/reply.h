// A one-slot answer from one thread to another: `reply<T>()` makes the two
// ends. The answering side `offer`s at most one value and never waits; an
// answer whose asker has gone is dropped. The asking side waits as long as
// it chooses. Dropping the answering end unanswered closes the slot, so an
// asker never waits on a request that was thrown away.
//
// Threads: each end belongs to one thread at a time; the ends may live on
// different threads. Not for real-time code (the slot allocates and locks).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vorn_platform {

// Why a wait for an answer ended without one.
enum class NoAnswer : unsigned char { timed_out, closed };

namespace reply_detail {
template <class T>
struct Slot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> value;
  bool answered = false;   // a value was offered, taken or not
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace reply_detail

template <class T>
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<reply_detail::Slot<T>> slot) : slot_(std::move(slot)) {}
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      close();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  ~ReplySender() { close(); }

  // Puts the answer in the slot; false (the value dropped) when it was
  // answered already or the asker has gone.
  bool offer(T value) {
    if (!slot_) return false;
    {
      std::lock_guard lock(slot_->mutex);
      if (slot_->answered || slot_->receiver_gone) return false;
      slot_->value.emplace(std::move(value));
      slot_->answered = true;
    }
    slot_->ready.notify_all();
    return true;
  }
  // The asker is gone: an answer would be dropped.
  bool abandoned() const {
    if (!slot_) return true;
    std::lock_guard lock(slot_->mutex);
    return slot_->receiver_gone;
  }
  explicit operator bool() const noexcept { return slot_ != nullptr; }

 private:
  void close() noexcept {
    if (!slot_) return;
    {
      std::lock_guard lock(slot_->mutex);
      slot_->sender_gone = true;
    }
    slot_->ready.notify_all();
    slot_.reset();
  }
  std::shared_ptr<reply_detail::Slot<T>> slot_;
};

template <class T>
class ReplyReceiver {
 public:
  ReplyReceiver() = default;
  explicit ReplyReceiver(std::shared_ptr<reply_detail::Slot<T>> slot) : slot_(std::move(slot)) {}
  ReplyReceiver(const ReplyReceiver&) = delete;
  ReplyReceiver& operator=(const ReplyReceiver&) = delete;
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  ~ReplyReceiver() { leave(); }

  // The answer, once; `closed` when none came and none can come any more.
  template <class Clock, class Duration>
  std::expected<T, NoAnswer> wait_until(std::chrono::time_point<Clock, Duration> deadline) {
    if (!slot_) return std::unexpected(NoAnswer::closed);
    std::unique_lock lock(slot_->mutex);
    slot_->ready.wait_until(lock, deadline, [this] { return slot_->value.has_value() || done(); });
    return take();
  }
  template <class Rep, class Period>
  std::expected<T, NoAnswer> wait_for(std::chrono::duration<Rep, Period> timeout) {
    return wait_until(std::chrono::steady_clock::now() + timeout);
  }
  std::expected<T, NoAnswer> wait() {
    if (!slot_) return std::unexpected(NoAnswer::closed);
    std::unique_lock lock(slot_->mutex);
    slot_->ready.wait(lock, [this] { return slot_->value.has_value() || done(); });
    return take();
  }
  // The same wait through a clock that may move as a test chooses: anything
  // with the task runtime's `wait_until(cv, lock, deadline_ns, ready)`.
  template <class WaitClock>
  std::expected<T, NoAnswer> wait_on(const WaitClock& clock, std::int64_t deadline_ns) {
    if (!slot_) return std::unexpected(NoAnswer::closed);
    std::unique_lock lock(slot_->mutex);
    clock.wait_until(slot_->ready, lock, deadline_ns, [this] { return slot_->value.has_value() || done(); });
    return take();
  }
  // Looks once without waiting.
  std::expected<T, NoAnswer> try_take() {
    if (!slot_) return std::unexpected(NoAnswer::closed);
    std::lock_guard lock(slot_->mutex);
    return take();
  }
  explicit operator bool() const noexcept { return slot_ != nullptr; }

 private:
  // Answered and taken, or the answering end left without answering.
  bool done() const { return slot_->answered || slot_->sender_gone; }
  std::expected<T, NoAnswer> take() {
    if (slot_->value) {
      std::expected<T, NoAnswer> out(std::move(*slot_->value));
      slot_->value.reset();
      return out;
    }
    return std::unexpected(done() ? NoAnswer::closed : NoAnswer::timed_out);
  }
  void leave() noexcept {
    if (!slot_) return;
    {
      std::lock_guard lock(slot_->mutex);
      slot_->receiver_gone = true;
    }
    slot_.reset();
  }
  std::shared_ptr<reply_detail::Slot<T>> slot_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> reply() {
  auto slot = std::make_shared<reply_detail::Slot<T>>();
  return {ReplySender<T>(slot), ReplyReceiver<T>(slot)};
}

}  // namespace vorn_platform
