// The gate of the loop file writer: each write or removal of the file is
// admitted with a ticket, and the writer must start them strictly in the
// order they were admitted. Owned by the session's persistence and called
// from one thread at a time; admitting allocates a queue entry.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>

namespace vorn_core::loop_persistence {

enum class Error : std::uint8_t { TooLarge, TicketsExhausted, WriteOrder };
// "TooLarge", "TicketsExhausted", "WriteOrder": the session shows the member name.
const char* name(Error error) noexcept;

struct Write {
  std::uint32_t ticket = 0;
  std::uint8_t kind = 0;  // 1 writes the loop file, 2 removes it
  friend bool operator==(const Write&, const Write&) = default;
};

class LoopPersistence {
 public:
  LoopPersistence() = default;
  // Starts after `last_ticket` instead of 0, so the end of the range can be reached.
  explicit LoopPersistence(std::uint32_t last_ticket) noexcept : counter_(last_ticket) {}
  // `prepared`: the document was encoded; a removal needs none.
  std::expected<Write, Error> admit_write(bool write, bool prepared);
  // The ticket's kind when it is at the front; else `WriteOrder`, changing nothing.
  std::expected<std::uint8_t, Error> start_write(std::uint32_t ticket);

  std::size_t queued() const noexcept { return queue_.size(); }

 private:
  std::deque<Write> queue_;
  std::uint32_t counter_ = 0;
};

}  // namespace vorn_core::loop_persistence
