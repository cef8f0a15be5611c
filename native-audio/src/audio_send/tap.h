// The Link audio send tap: only music the listener heard through the output
// device reaches Link peers, stamped with when it was heard.
//
// Three threads meet here, each single-threaded on its side:
// - the control thread pushes each captured mix block with `Control::push`;
// - the real-time output callback updates the `RenderGate` after every device
//   buffer: which rendered frames left the device unmuted under unchanged
//   conditions;
// - the send thread takes packets with `AudioTap::pop` only while they lie
//   inside that gate.
// The packet ring is a lock-free single-producer single-consumer ring made
// when the tap opens; the gate record and the output clock anchor are
// sequence-counter cells with one writer each; `dropped` is one atomic counter
// both ends share. Nothing allocates after the ring is made.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "audio-render/src/renderer/shared.h"
#include "audio-render/src/rings/pcm.h"
#include "audio-render/src/rings/ring.h"
#include "base/src/realtime.h"
#include "base/src/result.h"
#include "base/src/seqlock.h"
#include "native-audio/src/audio_input/clock.h"
#include "native-audio/src/lifecycle/lifecycle.h"

namespace vorn_native_audio::audio_send {

namespace ring = vorn_audio_render::ring;

inline constexpr std::size_t packet_frames = 256;
inline constexpr std::size_t ring_packets = 32;
// A packet heard longer ago than this is no use to a peer.
inline constexpr std::uint64_t max_age_ns = 60'000'000;

// One block of the mix as heard, interleaved stereo; frames past `frames` are 0.
struct Packet {
  std::uint64_t start_frame = 0;
  std::array<std::int16_t, 2 * packet_frames> samples{};
  std::uint64_t presented_ns = 0;
  std::uint64_t frames = 0;
  std::uint32_t rate = 0;
};

// The gate record: all zero while closed.
struct Gate {
  std::uint64_t start = 0;     // first frame of the open gate
  std::uint64_t rendered = 0;  // rendered-frame count after the last buffer
  std::uint64_t cuts = 0;
  std::uint64_t generation = 0;
};

// What the three sides share.
struct Device {
  Device(std::shared_ptr<vorn_audio_render::Shared> shared, lifecycle::Lifecycle lifecycle,
         std::shared_ptr<const audio_input::clock::AnchorCell> anchor) noexcept
      : shared(std::move(shared)), lifecycle(std::move(lifecycle)), anchor(std::move(anchor)) {}

  std::optional<Gate> read_gate() const noexcept;
  void publish_gate(const Gate& g) noexcept { gate.store({g.start, g.rendered, g.cuts, g.generation}); }
  // No sound is made now: an output cut, a guard fault or a phase other than `Ready`.
  bool silenced() const noexcept;

  std::shared_ptr<vorn_audio_render::Shared> shared;
  lifecycle::Lifecycle lifecycle;
  std::shared_ptr<const audio_input::clock::AnchorCell> anchor;
  vorn_base::SeqCell<4> gate;  // written by the output callback only
};

// The render side, inside the track render; output callback only.
class RenderGate {
 public:
  explicit RenderGate(std::shared_ptr<Device> device) noexcept : device_(std::move(device)) {}

  // After each device buffer of `frames` frames: opens, keeps or closes the
  // gate and publishes it. `elapsed_ns` is the time spent in this callback.
  void finish(std::uint32_t frames, std::uint32_t rate, std::uint64_t elapsed_ns, std::uint64_t device_changes,
              bool stream_error) noexcept VORN_NONBLOCKING;
  // Closes the gate and publishes zeros: the stream lets the renderer go.
  void close() noexcept VORN_NONBLOCKING;
  bool is_open() const noexcept { return open_; }

 private:
  std::shared_ptr<Device> device_;
  bool open_ = false;
  std::uint64_t cuts_ = 0;
  std::uint64_t generation_ = 0;
  std::uint64_t stream_changes_ = 0;
  std::uint64_t start_ = 0;
};

// The send thread's end.
class AudioTap {
 public:
  AudioTap(ring::Consumer<Packet> packets, std::shared_ptr<Device> device,
           std::shared_ptr<std::atomic<std::uint64_t>> dropped, std::uint64_t capture_dropped_base) noexcept
      : packets_(std::move(packets)), device_(std::move(device)), dropped_(std::move(dropped)),
        capture_dropped_base_(capture_dropped_base) {}

  // The oldest packet that has been heard, inside the gate and fresh; stale
  // ones on the way are counted in `dropped`. Unplayed packets stay queued.
  std::optional<Packet> pop() noexcept;
  std::optional<Packet> pop_at(std::uint64_t now_ns) noexcept;
  // Frames lost on the way: refused or stale packets, plus the renderer's own
  // capture losses since the tap opened.
  std::uint64_t dropped() const noexcept;

 private:
  ring::Consumer<Packet> packets_;
  std::shared_ptr<Device> device_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
  std::uint64_t capture_dropped_base_ = 0;
};

// The host's side; control thread only.
class Control {
 public:
  explicit Control(std::shared_ptr<Device> device) noexcept : device_(std::move(device)) {}

  // Opens a new packet ring for the send thread, or "Audio send is already
  // active." while the last tap's end is still held.
  vorn_base::Result<AudioTap> enable();
  // Ends the ring from this side; the send thread then finds it gone.
  void disable() noexcept;

  // One captured mix block. Blocks before the tap's first frame, or made
  // while no sound is made, are ignored; blocks that cannot be stamped,
  // converted or queued are counted in `dropped`.
  void push(const vorn_audio_render::Pcm& block) noexcept;

  std::uint64_t first_frame() const noexcept { return first_frame_; }
  bool sending() const noexcept { return sender_.has_value(); }
  const std::shared_ptr<Device>& device() const noexcept { return device_; }

 private:
  struct Sender {
    ring::Producer<Packet> packets;
    std::shared_ptr<std::atomic<std::uint64_t>> dropped;
  };
  void drop(std::uint64_t frames) noexcept;

  std::shared_ptr<Device> device_;
  std::optional<Sender> sender_;
  std::uint64_t first_frame_ = 0;
  Packet scratch_{};
};

// When the block's first frame `start` is heard, by the anchor; none when
// the result would be negative or past 64 bits.
std::optional<std::uint64_t> presented_ns(const audio_input::clock::Anchor& anchor, std::uint64_t start) noexcept;

}  // namespace vorn_native_audio::audio_send
