// The scheduled sources of the control tick (pending voices and drum hits,
// each a 32-bit source id of the host) in due-time order, each tagged with an
// owner key so that everything one owner scheduled can be withdrawn at once.
//
// Single-threaded: the host's control thread owns the queue. Lists are sized
// up front (512 entries for the default queue) and a cancellation reuses a
// free list, so adding, popping and cancelling allocate nothing in the common
// case; owner keys of up to 22 units stay inline. A cancellation must be
// driven to its end (until `next_cancelled` answers none) before any other
// queue operation: adding, popping or a second cancellation meanwhile would
// drop, repeat or revive entries, so each is a broken invariant.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/src/note_bus/note_bus.h"

namespace vorn_core::transport {

// An owner key: UTF-16 units, inline up to 22, on the heap beyond.
class Owner {
 public:
  static constexpr std::size_t inline_units = 22;

  Owner() = default;
  Owner(std::string_view utf8);  // NOLINT: keys are written as text
  Owner(const char* utf8) : Owner(std::string_view(utf8)) {}  // NOLINT

  void push(char16_t unit);
  std::u16string_view units() const noexcept {
    return heap_.empty() ? std::u16string_view(inline_.data(), length_) : std::u16string_view(heap_.data(), heap_.size());
  }
  bool on_heap() const noexcept { return !heap_.empty(); }
  // The same key, or this key followed by ':' and more.
  bool owns(const Owner& other) const noexcept;

  friend bool operator==(const Owner& a, const Owner& b) noexcept { return a.units() == b.units(); }

 private:
  std::array<char16_t, inline_units> inline_{};
  std::uint8_t length_ = 0;
  std::vector<char16_t> heap_;
};

// "player", "demo", "loop", "loop:3", "drums".
Owner note_owner(const note_bus::Owner& owner);

struct Entry {
  Owner owner;
  double due = 0;  // seconds on the host clock
  std::uint32_t source = 0;
};

struct List {
  std::vector<Entry> entries;  // due-time order from `head` on
  std::size_t head = 0;        // entries before it were popped
  std::uint32_t refs = 0;      // 0: free for reuse

  std::size_t size() const noexcept { return entries.size() - head; }
  const Entry& at(std::size_t i) const noexcept { return entries[head + i]; }
  void clear() noexcept {
    entries.clear();
    head = 0;
  }
};

struct Cancellation {
  Owner owner;
  std::uint32_t id = 0;
  std::size_t source = 0;  // list index
  std::size_t count = 0;   // entries the source held when it began
  std::size_t position = 0;
  std::size_t target = 0;  // list index
};

class TransportQueue {
 public:
  static constexpr std::size_t default_capacity = 512;

  TransportQueue() : TransportQueue(with_capacity(default_capacity)) {}
  static TransportQueue with_capacity(std::size_t entries);

  void add(std::uint32_t source, const Owner& owner, double due);
  std::optional<std::uint32_t> pop_due(double now);
  std::uint32_t begin_cancel(const Owner& owner);
  // One withdrawn source per call; none when the cancellation ends (or the id
  // is unknown), which swaps in the list of what was kept.
  std::optional<std::uint32_t> next_cancelled(std::uint32_t id);

  std::size_t size() const noexcept { return lists_[current_].size(); }
  bool empty() const noexcept { return size() == 0; }
  std::size_t lists() const noexcept { return lists_.size(); }

 private:
  struct Empty {};
  explicit TransportQueue(Empty) {}
  List fresh_list() const;
  void release(std::size_t list) noexcept;

  std::vector<List> lists_;
  std::size_t current_ = 0;
  std::size_t capacity_ = default_capacity;
  std::vector<Cancellation> cancellations_;
  std::uint32_t counter_ = 0;
};

}  // namespace vorn_core::transport
