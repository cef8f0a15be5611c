/*
 * Carries captured mix blocks to the send thread and lets them out once the output callback has
 * shown they were played. `Control::push` stamps and converts a block into the ring,
 * `RenderGate::finish` publishes the span of frames that left the device under unchanged
 * conditions, and `AudioTap::pop_at` compares the oldest packet with that span. The sides meet in
 * `Device` and in one `dropped` counter. `enable` must come first: until then `push` returns at
 * once.
 */
#include "native-audio/src/audio_send/tap.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace vorn_native_audio::audio_send {

namespace {

// Wide enough for a 64-bit frame count or time multiplied by a 32-bit rate or by a billion, and
// signed, so differences of unsigned values may go below zero.
__extension__ using Wide = __int128;

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept { return a > u64_max - b ? u64_max : a + b; }

bool faulted(std::uint64_t output_fault) noexcept { return output_fault == 1 || output_fault == 2; }

// The callback ran longer than two of its buffers: r × e > 2 × n.
bool late(std::uint32_t rate, std::uint64_t elapsed_ns, std::uint64_t frames) noexcept {
  // Cross-multiplied to avoid a rounding division. With 256 frames at 48000 Hz the limit is 512
  // frames, about 10.67 ms: 10,666,666 ns is not late, 10,666,667 ns is.
  return static_cast<Wide>(rate) * static_cast<Wide>(elapsed_ns) > static_cast<Wide>(2 * frames) * 1'000'000'000;
}

}  // namespace

std::optional<Gate> Device::read_gate() const noexcept {
  // The word order must match `publish_gate`. No value from the cell means no gate for the caller,
  // which then tries again at a later pop.
  const auto w = gate.read();
  if (!w) return std::nullopt;
  return Gate{(*w)[0], (*w)[1], (*w)[2], (*w)[3]};
}

bool Device::silenced() const noexcept {
  return lifecycle.cut_at() != 0 ||
         faulted(lifecycle.output_fault().load(std::memory_order_acquire)) || lifecycle.phase() != lifecycle::Phase::Ready;
}

void RenderGate::finish(std::uint32_t frames, std::uint32_t rate, std::uint64_t elapsed_ns,
                        std::uint64_t device_changes, bool stream_error) noexcept VORN_NONBLOCKING {
  Device& d = *device_;
  const std::uint64_t rendered = d.shared->position.load(std::memory_order_acquire);
  const std::uint64_t cuts = d.lifecycle.cuts();
  // Phase and generation are both taken from this one read, so they belong to the same published
  // state.
  const std::uint64_t word = d.lifecycle.published();
  const bool closed = lifecycle::Lifecycle::phase_of(word) != lifecycle::Phase::Ready || frames == 0 || rate == 0 ||
                      stream_error || late(rate, elapsed_ns, frames) ||
                      d.lifecycle.cut_at() != 0 ||
                      faulted(d.lifecycle.output_fault().load(std::memory_order_acquire)) || d.shared->fault() != 0;
  if (closed) {
    close();
    return;
  }
  const std::uint64_t generation = lifecycle::Lifecycle::generation_of(word);
  // Any change of cuts, generation or device starts a new gate at this buffer's first frame. With
  // 4800 frames rendered and a buffer of 480, `start_` is 4320; the next unchanged buffer keeps
  // 4320 and publishes 5280 as rendered.
  if (!(open_ && cuts_ == cuts && generation_ == generation && stream_changes_ == device_changes)) {
    start_ = rendered >= frames ? rendered - frames : 0;
    open_ = true;
    cuts_ = cuts;
    generation_ = generation;
    stream_changes_ = device_changes;
  }
  d.publish_gate({start_, rendered, cuts, generation});
}

void RenderGate::close() noexcept VORN_NONBLOCKING {
  open_ = false;
  // With zero rendered frames no packet counts as heard, since `push` never queues an empty one.
  // Packets stay in the ring while the gate is closed.
  device_->publish_gate({});
}

std::optional<std::uint64_t> presented_ns(const audio_input::clock::Anchor& a, std::uint64_t start) noexcept {
  // Negative when the block starts before the anchor's frame. At 48000 Hz a start 480 frames past
  // the anchor adds 10,000,000 ns. The caller must rule out a sample rate of 0, as `push` does,
  // because it is the divisor below.
  const Wide offset = static_cast<Wide>(start) - static_cast<Wide>(a.frame);
  // Division truncates toward zero, as the stamp's definition asks.
  const Wide t = static_cast<Wide>(a.playback_ns) - static_cast<Wide>(a.callback_ns) + static_cast<Wide>(a.mono_ns) +
                 offset * 1'000'000'000 / static_cast<Wide>(a.sample_rate);
  if (t < 0 || t > static_cast<Wide>(u64_max)) return std::nullopt;
  return static_cast<std::uint64_t>(t);
}

vorn_base::Result<AudioTap> Control::enable() {
  if (sender_ && !sender_->packets.consumer_gone()) return std::unexpected(std::string("Audio send is already active."));
  // An earlier ring whose reader is gone goes with its counter.
  sender_.reset();
  auto ends = ring::make<Packet>(ring_packets);
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  const Device& d = *device_;
  const std::uint64_t rendered = d.shared->position.load(std::memory_order_acquire);
  std::uint64_t anchored = 0;
  if (d.anchor) {
    if (const auto a = d.anchor->read())
      anchored = saturating_add(a->frame, d.shared->device_frames.load(std::memory_order_acquire));
  }
  // The tap starts with music not yet played.
  first_frame_ = std::max(rendered, anchored);
  sender_.emplace(Sender{std::move(ends.producer), dropped});
  // The renderer's loss count so far becomes the baseline, so `dropped()` leaves out losses from
  // before this tap. The sender holds the other reference to the same counter.
  return AudioTap(std::move(ends.consumer), device_, std::move(dropped),
                  d.shared->capture_dropped.load(std::memory_order_acquire));
}

void Control::disable() noexcept { sender_.reset(); }

// Needs a live `sender_`. The exchange loop stands in for a plain add so the count stops at its
// maximum instead of wrapping; a failed exchange reloads `seen`.
void Control::drop(std::uint64_t frames) noexcept {
  std::atomic<std::uint64_t>& dropped = *sender_->dropped;
  std::uint64_t seen = dropped.load(std::memory_order_relaxed);
  while (!dropped.compare_exchange_weak(seen, saturating_add(seen, frames), std::memory_order_acq_rel)) {
  }
}

void Control::push(const vorn_audio_render::Pcm& block) noexcept {
  if (!sender_) return;
  // The send thread has let go of its tap, so the sender ends here and `sending()` turns false.
  if (sender_->packets.consumer_gone()) {
    sender_.reset();
    return;
  }
  const std::uint64_t s = block.start_frame;
  const std::uint64_t f = std::min<std::uint64_t>(block.frames, packet_frames);
  if (s < first_frame_ || f == 0) return;
  // No sound is being made: nothing was lost.
  if (device_->silenced()) return;
  const auto anchor = device_->anchor ? device_->anchor->read() : std::nullopt;
  if (!anchor || anchor->sample_rate == 0) {
    drop(f);
    return;
  }
  const auto stamp = presented_ns(*anchor, s);
  if (!stamp) {
    drop(f);
    return;
  }
  Packet& p = scratch_;
  for (std::size_t i = 0; i < f; ++i) {
    const float l = block.samples[i];
    // The block is planar, with the right channel starting at `packet_frames`; the packet is
    // interleaved.
    const float r = block.samples[packet_frames + i];
    // One sample that is not finite or too near full scale refuses the whole block. The scratch
    // packet may then be half written, which does no harm because it is not pushed and the next
    // block overwrites it.
    if (!std::isfinite(l) || !std::isfinite(r) || std::fabs(l) >= 0.9999f || std::fabs(r) >= 0.9999f) {
      drop(f);
      return;
    }
    // Within ±0.9999 the rounded value always fits 16 bits.
    p.samples[2 * i] = static_cast<std::int16_t>(std::lround(static_cast<double>(l) * 32767.0));
    p.samples[2 * i + 1] = static_cast<std::int16_t>(std::lround(static_cast<double>(r) * 32767.0));
  }
  // The scratch packet is reused, so the tail would otherwise hold the last block's samples. With
  // 100 frames this clears from index 200 on.
  std::fill(p.samples.begin() + static_cast<std::ptrdiff_t>(2 * f), p.samples.end(), std::int16_t{0});
  p.start_frame = s;
  p.presented_ns = *stamp;
  p.frames = f;
  p.rate = anchor->sample_rate;
  if (!sender_->packets.push(p)) drop(f);
}

std::optional<Packet> AudioTap::pop() noexcept { return pop_at(audio_input::clock::mono_ns()); }

std::optional<Packet> AudioTap::pop_at(std::uint64_t now_ns) noexcept {
  // Taken once, so a producer that keeps pushing cannot hold this loop beyond the packets present
  // at entry.
  const std::size_t queued = packets_.size();
  const Device& d = *device_;
  for (std::size_t attempt = 0; attempt < queued; ++attempt) {
    const auto gate = d.read_gate();
    if (!gate) return std::nullopt;
    // The gate record dates from the last callback. Comparing it with the live cuts and generation
    // stops packets at once after a change, before the callback has run again.
    if (packets_.producer_gone() || d.silenced() || d.shared->fault() != 0 ||
        d.lifecycle.cuts() != gate->cuts ||
        lifecycle::Lifecycle::generation_of(d.lifecycle.published()) != gate->generation)
      return std::nullopt;
    Packet* oldest = packets_.front();
    if (oldest == nullptr) return std::nullopt;
    // Not heard yet: it stays for a later pop.
    if (saturating_add(oldest->start_frame, oldest->frames) > gate->rendered) return std::nullopt;
    // Copied out before `drop_front` gives the slot back to the producer.
    Packet p = *oldest;
    packets_.drop_front();
    // A stamp still ahead of `now_ns` counts as age 0 instead of wrapping to a huge value. A
    // packet heard 70 ms ago is past the 60 ms limit, so it is counted as dropped and the next one
    // is tried.
    const std::uint64_t age = now_ns > p.presented_ns ? now_ns - p.presented_ns : 0;
    if (p.start_frame >= gate->start && age <= max_age_ns) return p;
    std::uint64_t seen = dropped_->load(std::memory_order_relaxed);
    while (!dropped_->compare_exchange_weak(seen, saturating_add(seen, p.frames), std::memory_order_acq_rel)) {
    }
  }
  return std::nullopt;
}

std::uint64_t AudioTap::dropped() const noexcept {
  const std::uint64_t now = device_->shared->capture_dropped.load(std::memory_order_acquire);
  const std::uint64_t grown = now > capture_dropped_base_ ? now - capture_dropped_base_ : 0;
  return saturating_add(dropped_->load(std::memory_order_acquire), grown);
}

}  // namespace vorn_native_audio::audio_send
