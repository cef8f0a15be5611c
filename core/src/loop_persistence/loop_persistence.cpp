/*
 * Admission puts a numbered entry at the back of a queue and starting takes it off the front, so
 * file operations begin in the order they were admitted.
 */
#include "core/src/loop_persistence/loop_persistence.h"

#include <limits>

namespace vorn_core::loop_persistence {

const char* name(Error error) noexcept {
  switch (error) {
    case Error::TooLarge:
      return "TooLarge";
    case Error::TicketsExhausted:
      return "TicketsExhausted";
    case Error::WriteOrder:
      return "WriteOrder";
  }
  return "WriteOrder";
}

std::expected<Write, Error> LoopPersistence::admit_write(bool write, bool prepared) {
  // A refused write uses up no ticket.
  if (write && !prepared) return std::unexpected(Error::TooLarge);
  // Tested before the increment, so the counter cannot wrap and hand out a ticket twice.
  if (counter_ == std::numeric_limits<std::uint32_t>::max()) return std::unexpected(Error::TicketsExhausted);
  const Write admitted{++counter_, static_cast<std::uint8_t>(write ? 1 : 2)};
  queue_.push_back(admitted);
  return admitted;
}

std::expected<std::uint8_t, Error> LoopPersistence::start_write(std::uint32_t ticket) {
  if (queue_.empty() || queue_.front().ticket != ticket) return std::unexpected(Error::WriteOrder);
  const std::uint8_t kind = queue_.front().kind;
  queue_.pop_front();
  return kind;
}

}  // namespace vorn_core::loop_persistence
