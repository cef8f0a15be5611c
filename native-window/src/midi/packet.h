// One MIDI packet as it crosses from the MIDI layer's callback thread to the
// session thread, and the bounded channel that carries it.
//
// The channel holds 1024 fixed-size cells. Any number of threads send (a
// connection that is closing may still deliver while its successor does);
// one thread, the session's, receives. `try_send` never waits and never
// allocates: a full or closed channel refuses the packet. The cells follow
// the usual bounded ring with a sequence number per cell.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/src/wake.h"

namespace vorn_native_window::midi {

inline constexpr std::size_t packet_capacity = 256;
inline constexpr std::size_t channel_capacity = 1024;

struct Packet {
  std::array<std::uint8_t, packet_capacity> data{};  // zero after `len`
  std::uint64_t generation = 0;
  std::uint64_t len = 0;
  std::uint64_t stamp = 0;     // the layer's time stamp, microseconds
  std::uint64_t received = 0;  // `mono_ns` at the callback

  std::span<const std::uint8_t> bytes() const noexcept { return {data.data(), static_cast<std::size_t>(len)}; }
};

class PacketChannel {
 public:
  PacketChannel() noexcept;
  PacketChannel(const PacketChannel&) = delete;
  PacketChannel& operator=(const PacketChannel&) = delete;

  // Any thread. False when the channel is full or closed.
  bool try_send(const Packet& packet) noexcept;
  // The receiving thread only.
  std::optional<Packet> try_receive() noexcept;
  // Takes and discards at most `limit` packets.
  void discard(std::size_t limit) noexcept;
  void close() noexcept { closed_.store(true, std::memory_order_release); }

 private:
  struct alignas(64) Cell {
    std::atomic<std::size_t> sequence{0};
    Packet packet;
  };
  static constexpr std::size_t mask = channel_capacity - 1;
  static_assert((channel_capacity & mask) == 0);

  std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<std::size_t> tail_{0};
  alignas(64) std::size_t head_ = 0;
  std::atomic<bool> closed_{false};
};

// The session thread's wake-up, set once before any connection opens; any
// thread may then notify it without locking.
class WakeSlot {
 public:
  // False when a wake was already installed (the first one stays).
  bool install(std::shared_ptr<vorn_platform::Wake> wake) noexcept;
  void notify() noexcept;

 private:
  std::atomic<int> state_{0};  // 0 empty, 1 being set, 2 set
  std::shared_ptr<vorn_platform::Wake> wake_;
};

// What a connection's callback shares with the session: the channel and the
// overflow flag.
struct Inbox {
  PacketChannel channel;
  std::atomic<bool> overflow{false};
};

// The callback's whole work for one packet, on the layer's thread: a packet
// over 256 bytes or one that finds no room raises the overflow flag; a queued
// one wakes the session. Never waits, never allocates.
void deliver(Inbox& inbox, WakeSlot& wake, std::uint64_t generation, std::uint64_t stamp_us,
             std::span<const std::uint8_t> bytes, std::uint64_t received) noexcept;

}  // namespace vorn_native_window::midi
