// The atomic state one renderer shares with its host: the sticky fault code,
// counters, positions, tine output levels and the metering switches.
//
// Held in a reference-counted cell, one reference in the `Renderer` and one in
// the `Port`. Every field is atomic on its own; nothing here is guarded by a
// lock. The audio thread writes the fault (first code wins), counters and
// readings; the host writes the metering switches and `audible`.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "dsp/blocks/src/topology.h"

namespace vorn_audio_render {

namespace fault {
inline constexpr std::uint32_t none = 0;
inline constexpr std::uint32_t stream = 1;    // the device layer reported a stream error
inline constexpr std::uint32_t rejected = 2;  // an accepted command was refused
inline constexpr std::uint32_t full = 3;      // a return ring was full when the audio thread had to push
inline constexpr std::uint32_t buffer = 5;    // the device buffer is not whole frames
inline constexpr std::uint32_t click = 7;     // the click route, or a returned sample out of its slot
inline constexpr std::uint32_t inputs = 8;    // the input buses do not cover the buffer

// The host's sentence for a reported code; empty for none.
std::string_view message(std::uint32_t code) noexcept;
}  // namespace fault

struct Shared {
  Shared() noexcept;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // Stores `code` only while no fault is stored: the first failure wins and
  // stays until the host replaces the renderer.
  void fail(std::uint32_t code) noexcept;
  // The reported fault; stored codes that mean nothing read as 0.
  std::uint32_t fault() const noexcept;
  bool failed() const noexcept { return stored_fault.load(std::memory_order_acquire) != 0; }

  // The latest tine level of a slot (1 to 96) while the stored owner matches.
  std::optional<float> rhodes_output_value(std::uint32_t slot, std::uint32_t owner) const noexcept;
  void store_rhodes(std::uint32_t slot, std::uint32_t owner, float level) noexcept;

  std::atomic<std::uint32_t> stored_fault{0};
  // Per slot: owner in the high half, the level's bits in the low half.
  std::array<std::atomic<std::uint64_t>, vorn_dsp::topology::slots> rhodes{};
  std::atomic<std::uint64_t> position{0};
  std::atomic<std::uint64_t> late_voices{0};
  std::atomic<std::uint64_t> active_voices{0};
  std::atomic<std::uint64_t> draining{0};
  std::atomic<std::uint64_t> key_cycles{0};
  // Items the audio thread had to give up because the retired ring was full;
  // they are neither freed nor returned.
  std::atomic<std::uint64_t> abandoned{0};
  std::atomic<bool> alive{false};
  std::atomic<bool> metering{false};
  std::atomic<bool> audible{false};
  std::atomic<std::uint32_t> spectrum_request{0xFFFF'FFFFu};

  // Block cycle.
  std::atomic<std::uint64_t> callbacks{0};
  std::atomic<std::uint64_t> track_blocks{0};
  std::atomic<std::uint64_t> track_jobs{0};
  std::atomic<std::uint64_t> mix_blocks{0};
  std::atomic<std::uint64_t> staged_blocks{0};  // blocks whose guard (or whole mix) ran on a stage
  std::atomic<std::uint64_t> staged_waits{0};   // times the render slept for a block still in it
  std::atomic<std::uint64_t> mix_thread_guards{0};  // the mix stage's blocks whose guard ran on its mix thread
  std::atomic<std::uint64_t> tail_frames{0};
  std::atomic<std::uint64_t> audible_samples{0};
  std::atomic<std::uint64_t> capture_dropped{0};
  std::atomic<std::uint64_t> monitor_latency{0};
  std::atomic<std::uint32_t> peak_reduction{0};  // float bits
  // The frames of the latest device callback, stored by every callback whose
  // channel count is 1 to its sample count; the live lead reads it.
  std::atomic<std::uint32_t> device_frames{0};

  // Click renderer.
  std::atomic<std::uint64_t> click_completions{0};
  std::atomic<std::uint64_t> click_voices{0};
};

}  // namespace vorn_audio_render
