// The lock-free single-producer single-consumer ring that carries commands to
// the audio thread and results back.
//
// `make` allocates the storage once, off the audio thread. Afterwards one
// thread owns the `Producer` and one the `Consumer`; neither end allocates,
// frees, locks or blocks. A ring is full when it holds exactly its capacity;
// a producer that finds it full keeps its element. Each end caches the other
// end's position and re-reads it (acquire) only when the cache says full or
// empty; each end publishes its own position with release.
//
// Each end marks the ring when it is destroyed or closed, so the other end can
// tell a quiet peer from a gone one (a lease that will never come back, a
// reader that stopped polling) without a lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "base/src/invariant.h"

namespace vorn_audio_render::ring {

// Kept apart so that the two ends' stores do not share a cache line.
inline constexpr std::size_t line = 64;

template <class T>
class Storage {
 public:
  explicit Storage(std::size_t capacity)
      : capacity_(capacity), cells_(std::make_unique<Cell[]>(capacity)) {
    VORN_INVARIANT(capacity > 0, "ring capacity");
  }
  ~Storage() {
    // Whatever is still queued belongs to the last owner of the storage.
    const std::uint64_t tail = tail_.load(std::memory_order_acquire);
    for (std::uint64_t i = head_.load(std::memory_order_acquire); i != tail; ++i) at(i)->~T();
  }
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  std::size_t capacity() const noexcept { return capacity_; }

 private:
  template <class U>
  friend class Producer;
  template <class U>
  friend class Consumer;

  struct Cell {
    alignas(T) unsigned char bytes[sizeof(T)];
  };
  T* at(std::uint64_t position) noexcept {
    return std::launder(reinterpret_cast<T*>(cells_[position % capacity_].bytes));
  }

  std::size_t capacity_;
  std::unique_ptr<Cell[]> cells_;
  // Positions count every element ever pushed or popped; they never wrap in practice.
  alignas(line) std::atomic<std::uint64_t> head_{0};  // written by the consumer
  alignas(line) std::atomic<std::uint64_t> tail_{0};  // written by the producer
  std::atomic<bool> producer_gone_{false};
  std::atomic<bool> consumer_gone_{false};
};

template <class T>
class Producer {
 public:
  Producer() = default;
  explicit Producer(std::shared_ptr<Storage<T>> storage) noexcept : storage_(std::move(storage)) {}
  Producer(Producer&& other) noexcept
      : storage_(std::move(other.storage_)), tail_(other.tail_), head_(other.head_) {}
  Producer& operator=(Producer&& other) noexcept {
    if (this != &other) {
      close();
      storage_ = std::move(other.storage_);
      tail_ = other.tail_;
      head_ = other.head_;
    }
    return *this;
  }
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;
  ~Producer() { close(); }

  // Gives the end up: the consumer sees `producer_gone`; queued elements stay
  // for it to take. Closing twice, or a moved-from end, does nothing.
  void close() noexcept {
    if (storage_ == nullptr) return;
    storage_->producer_gone_.store(true, std::memory_order_release);
    storage_.reset();
  }
  bool is_open() const noexcept { return storage_ != nullptr; }
  // Whether the consumer end was destroyed or closed.
  bool consumer_gone() const noexcept {
    return storage_ == nullptr || storage_->consumer_gone_.load(std::memory_order_acquire);
  }

  // Moves the element in; false (and `value` untouched) when the ring is full.
  bool push(T& value) noexcept { return emplace(std::move(value)); }
  bool push(T&& value) noexcept { return emplace(std::move(value)); }

  // Builds the element in place in the ring's storage; false when full.
  template <class... Args>
  bool emplace(Args&&... args) noexcept {
    if (!has_room()) return false;
    Storage<T>& s = *storage_;
    ::new (static_cast<void*>(s.at(tail_))) T(std::forward<Args>(args)...);
    ++tail_;
    s.tail_.store(tail_, std::memory_order_release);
    return true;
  }

  // Copies as many of `values` as fit, in order, and publishes them at once:
  // the number copied. For elements that are plain bytes (a stream of frames).
  std::size_t push_some(std::span<const T> values) noexcept
    requires std::is_trivially_copyable_v<T>
  {
    Storage<T>& s = *storage_;
    if (s.capacity_ - (tail_ - head_) < values.size()) head_ = s.head_.load(std::memory_order_acquire);
    const std::size_t n = std::min<std::size_t>(s.capacity_ - static_cast<std::size_t>(tail_ - head_), values.size());
    const std::size_t at = static_cast<std::size_t>(tail_ % s.capacity_);
    const std::size_t first = std::min(n, s.capacity_ - at);
    if (first > 0) std::memcpy(s.cells_[at].bytes, values.data(), first * sizeof(T));
    if (n > first) std::memcpy(s.cells_[0].bytes, values.data() + first, (n - first) * sizeof(T));
    tail_ += n;
    s.tail_.store(tail_, std::memory_order_release);
    return n;
  }

  // Up to `n` free places from the next one on, for a producer that writes
  // plain-bytes elements where the consumer will read them instead of copying
  // them in: fewer when the ring is fuller or its storage ends first (the
  // places never wrap). The consumer sees none of them until `publish`;
  // without one, the next call gives the same places again.
  std::span<T> next_places(std::size_t n) noexcept
    requires(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>)
  {
    Storage<T>& s = *storage_;
    if (s.capacity_ - (tail_ - head_) < n) head_ = s.head_.load(std::memory_order_acquire);
    const std::size_t at = static_cast<std::size_t>(tail_ % s.capacity_);
    const std::size_t free = s.capacity_ - static_cast<std::size_t>(tail_ - head_);
    return {s.at(tail_), std::min({n, free, s.capacity_ - at})};
  }
  // Hands the first `n` places `next_places` gave to the consumer.
  void publish(std::size_t n) noexcept
    requires(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>)
  {
    VORN_INVARIANT(n <= storage_->capacity_ - (tail_ - head_), "ring publish beyond its free places");
    tail_ += n;
    storage_->tail_.store(tail_, std::memory_order_release);
  }

  // Free places, after re-reading the consumer's position.
  std::size_t available() noexcept {
    head_ = storage_->head_.load(std::memory_order_acquire);
    return storage_->capacity_ - static_cast<std::size_t>(tail_ - head_);
  }
  // Queued elements the consumer has not taken, after re-reading its position.
  std::size_t pending() noexcept { return storage_->capacity_ - available(); }
  std::size_t capacity() const noexcept { return storage_->capacity_; }
  // The position the next element takes, and the consumer's position as last read.
  std::uint64_t position() const noexcept { return tail_; }
  std::uint64_t taken() const noexcept { return head_; }

  // Whether one more element fits; re-reads the consumer only when the cache says full.
  bool has_room() noexcept {
    if (tail_ - head_ < storage_->capacity_) return true;
    head_ = storage_->head_.load(std::memory_order_acquire);
    return tail_ - head_ < storage_->capacity_;
  }

 private:
  std::shared_ptr<Storage<T>> storage_;
  std::uint64_t tail_ = 0;
  std::uint64_t head_ = 0;  // cached consumer position
};

template <class T>
class Consumer {
 public:
  Consumer() = default;
  explicit Consumer(std::shared_ptr<Storage<T>> storage) noexcept : storage_(std::move(storage)) {}
  Consumer(Consumer&& other) noexcept
      : storage_(std::move(other.storage_)), head_(other.head_), tail_(other.tail_) {}
  Consumer& operator=(Consumer&& other) noexcept {
    if (this != &other) {
      close();
      storage_ = std::move(other.storage_);
      head_ = other.head_;
      tail_ = other.tail_;
    }
    return *this;
  }
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;
  ~Consumer() { close(); }

  // Gives the end up: the producer sees `consumer_gone` and its pushes still
  // land until the ring fills. Closing twice, or a moved-from end, does nothing.
  void close() noexcept {
    if (storage_ == nullptr) return;
    storage_->consumer_gone_.store(true, std::memory_order_release);
    storage_.reset();
  }
  bool is_open() const noexcept { return storage_ != nullptr; }
  // Whether the producer end was destroyed or closed. Elements it pushed
  // before may still be queued: drain with `pop` first.
  bool producer_gone() const noexcept {
    return storage_ == nullptr || storage_->producer_gone_.load(std::memory_order_acquire);
  }

  // The oldest element, left in place; null when the ring is empty.
  T* front() noexcept {
    if (!has_element()) return nullptr;
    return storage_->at(head_);
  }
  // Removes the element `front` gave.
  void drop_front() noexcept {
    Storage<T>& s = *storage_;
    s.at(head_)->~T();
    ++head_;
    s.head_.store(head_, std::memory_order_release);
  }
  // Takes the oldest element out.
  std::optional<T> pop() noexcept {
    T* first = front();
    if (first == nullptr) return std::nullopt;
    std::optional<T> out(std::move(*first));
    drop_front();
    return out;
  }
  // Queued elements, after re-reading the producer's position.
  std::size_t size() noexcept {
    tail_ = storage_->tail_.load(std::memory_order_acquire);
    return static_cast<std::size_t>(tail_ - head_);
  }
  std::size_t capacity() const noexcept { return storage_->capacity_; }

 private:
  bool has_element() noexcept {
    if (head_ != tail_) return true;
    tail_ = storage_->tail_.load(std::memory_order_acquire);
    return head_ != tail_;
  }

  std::shared_ptr<Storage<T>> storage_;
  std::uint64_t head_ = 0;
  std::uint64_t tail_ = 0;  // cached producer position
};

template <class T>
struct Ends {
  Producer<T> producer;
  Consumer<T> consumer;
};

// A ring of `capacity` elements and its two ends.
template <class T>
Ends<T> make(std::size_t capacity) {
  auto storage = std::make_shared<Storage<T>>(capacity);
  return {Producer<T>(storage), Consumer<T>(storage)};
}

}  // namespace vorn_audio_render::ring
