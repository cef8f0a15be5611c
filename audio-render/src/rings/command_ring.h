// The command ring: packets from the host to the audio thread in slots of 96
// bytes, and beside it a table for the payloads that do not fit a slot (a
// custom start's values, live control values, strip sets, chain parameter
// batches, a timed voice command).
//
// The sender writes a payload into the table before it publishes the packet
// that names it; the receiver reads it while that packet is at the ring's
// front and never after `drop_front`. The table has one entry per ring slot
// and hands entries out in order, and every queued packet names at most one
// entry. An entry is therefore never overwritten while a queued packet still
// names it: the packets naming the entries given out since an entry's last
// use sit behind it in the ring, so once the ring has room for one more
// packet, the oldest entry's packets have all been taken. Equal values sent
// twice in a row share the newest entry, so a burst of starts with the same
// controls writes them once; the entry then lives until its last packet is
// taken, and that packet is the newest, so the order still holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "audio-render/src/commands/packet.h"
#include "audio-render/src/rings/ring.h"
#include "base/src/invariant.h"

namespace vorn_audio_render::ring {

// The payload table's entries, shared by the two ends. Raw storage: an entry
// is built when it is written, so no page is touched before it is needed.
class PayloadStorage {
 public:
  explicit PayloadStorage(std::size_t capacity)
      : capacity_(capacity), cells_(std::make_unique_for_overwrite<Cell[]>(capacity)) {}
  std::size_t capacity() const noexcept { return capacity_; }

  queued::Payload& at(std::uint32_t index) noexcept {
    return *std::launder(reinterpret_cast<queued::Payload*>(cells_[index].bytes));
  }
  template <class T, class... Args>
  void write(std::uint32_t index, Args&&... args) noexcept {
    ::new (static_cast<void*>(cells_[index].bytes)) queued::Payload(std::in_place_type<T>, std::forward<Args>(args)...);
  }

 private:
  struct Cell {
    alignas(queued::Payload) unsigned char bytes[sizeof(queued::Payload)];
  };
  std::size_t capacity_;
  std::unique_ptr<Cell[]> cells_;
};

// The host's end: the only writer of the ring and of the table.
class CommandSender {
 public:
  CommandSender() = default;
  CommandSender(Producer<queued::Packet> ring, std::shared_ptr<PayloadStorage> table);

  // Queues the packet, moving what it owns; false (and `packet` untouched)
  // when the ring is full.
  bool push(Packet& packet) noexcept;
  bool push(Packet&& packet) noexcept { return push(packet); }
  // The same for one kind, without building the whole packet first.
  template <class P>
    requires(!std::is_same_v<std::remove_cvref_t<P>, Packet> && std::is_constructible_v<Packet, P &&>)
  bool push(P&& packet) noexcept {
    if (!ring_.has_room()) return false;
    queue(packet);
    return true;
  }

  bool has_room() noexcept { return ring_.has_room(); }
  std::size_t available() noexcept { return ring_.available(); }
  std::size_t pending() noexcept { return ring_.pending(); }
  std::size_t capacity() const noexcept { return ring_.capacity(); }

 private:
  queued::Voice lean(packet::Voice& p) noexcept;
  queued::TimedVoice lean(packet::TimedVoice& p) noexcept;
  queued::Mixer lean(packet::Mixer& p) noexcept;
  queued::Live lean(packet::Live& p) noexcept;
  queued::Legato lean(packet::Legato& p) noexcept;
  template <class P>
  P&& lean(P& p) noexcept {
    return std::move(p);
  }
  // Into the ring, which has room.
  template <class P>
  void queue(P& p) noexcept {
    const bool queued = ring_.emplace(lean(p));
    VORN_INVARIANT(queued, "a ring with room takes the packet");
  }
  // Builds a `T` from `args` in the next entry, for the packet about to be queued.
  template <class T, class... Args>
  queued::Entry spill(Args&&... args) noexcept;
  // Names the newest entry again when it holds the same values.
  std::optional<queued::Entry> reuse(const auto& same_as) noexcept;
  queued::Entry share(const vorn_instrument::compile::ControlValues& controls) noexcept;

  Producer<queued::Packet> ring_;
  std::shared_ptr<PayloadStorage> table_;
  // Per entry, one past the ring position of the last packet naming it (0:
  // none yet); only this end reads it.
  std::unique_ptr<std::uint64_t[]> last_use_;
  std::uint32_t next_ = 0;
  std::optional<std::uint32_t> newest_;
};

// The audio thread's end. What it hands out is valid until `drop_front`.
class CommandReceiver {
 public:
  CommandReceiver() = default;
  CommandReceiver(Consumer<queued::Packet> ring, std::shared_ptr<PayloadStorage> table) noexcept
      : ring_(std::move(ring)), table_(std::move(table)) {}

  queued::Packet* front() noexcept { return ring_.front(); }
  void drop_front() noexcept { ring_.drop_front(); }
  std::size_t size() noexcept { return ring_.size(); }
  std::size_t capacity() const noexcept { return ring_.capacity(); }

  // The front packet's payloads, put together as the host sent them.
  voice::Command command(const queued::VoiceCommand& command) noexcept;
  mixing::Command command(const queued::MixerCommand& command) noexcept;
  const packet::TimedVoice& timed(const queued::TimedVoice& p) noexcept;
  packet::Live live(const queued::Live& p) noexcept;
  packet::Legato legato(const queued::Legato& p) noexcept;

 private:
  template <class T>
  const T& payload(queued::Entry entry) noexcept;

  Consumer<queued::Packet> ring_;
  std::shared_ptr<PayloadStorage> table_;
};

struct CommandEnds {
  CommandSender sender;
  CommandReceiver receiver;
};

// A command ring of `capacity` packets and its payload table; preparation only.
CommandEnds make_command_ring(std::size_t capacity);

}  // namespace vorn_audio_render::ring
