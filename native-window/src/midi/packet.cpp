/*
 * Carries packets from callback threads to the session thread through a ring whose cells each hold
 * a sequence number. A sender claims a position by advancing the tail, fills the cell and
 * publishes it through the sequence; the receiver copies it out and frees the cell for the next
 * lap. deliver joins this to the overflow flag and the wake slot.
 */
#include "native-window/src/midi/packet.h"

#include <algorithm>

namespace vorn_native_window::midi {

PacketChannel::PacketChannel() noexcept : cells_(std::make_unique<Cell[]>(channel_capacity)) {
  for (std::size_t i = 0; i < channel_capacity; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
}

bool PacketChannel::try_send(const Packet& packet) noexcept {
  if (closed_.load(std::memory_order_acquire)) return false;
  std::size_t position = tail_.load(std::memory_order_relaxed);
  for (;;) {
    Cell& cell = cells_[position & mask];
    const std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
    // For position 1024, cell 0 reads 1 while packet 0 is unread, so the lag is negative and the
    // ring is full; once freed it reads 1024 and the lag is 0. A positive lag means another sender
    // took the position.
    const auto lag = static_cast<std::ptrdiff_t>(sequence) - static_cast<std::ptrdiff_t>(position);
    if (lag == 0) {
      if (tail_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
        cell.packet = packet;
        // Release order makes the packet visible before the number that announces it.
        cell.sequence.store(position + 1, std::memory_order_release);
        return true;
      }
    } else if (lag < 0) {
      return false;  // full
    } else {
      position = tail_.load(std::memory_order_relaxed);
    }
  }
}

std::optional<Packet> PacketChannel::try_receive() noexcept {
  Cell& cell = cells_[head_ & mask];
  if (cell.sequence.load(std::memory_order_acquire) != head_ + 1) return std::nullopt;
  std::optional<Packet> out(cell.packet);
  cell.sequence.store(head_ + channel_capacity, std::memory_order_release);
  ++head_;
  return out;
}

void PacketChannel::discard(std::size_t limit) noexcept {
  for (std::size_t i = 0; i < limit; ++i)
    if (!try_receive()) return;
}

bool WakeSlot::install(std::shared_ptr<vorn_platform::Wake> wake) noexcept {
  int empty = 0;
  // State 1 keeps notify away from the pointer while it is being written.
  if (!state_.compare_exchange_strong(empty, 1, std::memory_order_acquire)) return false;
  wake_ = std::move(wake);
  state_.store(2, std::memory_order_release);
  return true;
}

void WakeSlot::notify() noexcept {
  if (state_.load(std::memory_order_acquire) == 2 && wake_) wake_->notify();
}

void deliver(Inbox& inbox, WakeSlot& wake, std::uint64_t generation, std::uint64_t stamp_us,
             std::span<const std::uint8_t> bytes, std::uint64_t received) noexcept {
  if (bytes.size() > packet_capacity) {
    inbox.overflow.store(true, std::memory_order_release);
    return;
  }
  Packet packet;
  std::copy(bytes.begin(), bytes.end(), packet.data.begin());
  packet.generation = generation;
  packet.len = bytes.size();
  packet.stamp = stamp_us;
  packet.received = received;
  if (!inbox.channel.try_send(packet)) inbox.overflow.store(true, std::memory_order_release);
  wake.notify();
}

}  // namespace vorn_native_window::midi
