/*
 * Keeps the first fault raised and the latest level of each voice slot in atomics, so one thread
 * can write them while another reads without a lock. A level shares its word with the owner that
 * wrote it, and a reader gets it only by naming that owner.
 */
#include "audio-render/src/renderer/shared.h"

#include <bit>

namespace vorn_audio_render {

std::string_view fault::message(std::uint32_t code) noexcept {
  switch (code) {
    case stream: return "The audio device layer reported a stream error.";
    case rejected: return "The renderer rejected a command or sample block.";
    case full: return "The renderer acknowledgment queue filled.";
    case buffer: return "The device supplied an invalid interleaved buffer.";
    // One sentence for both of its causes, as the host has always shown it.
    case click: return "The click route refused a command it had accepted.";
    case inputs: return "The audio input buses did not cover the device buffer.";
    default: return {};
  }
}

Shared::Shared() noexcept {
  for (auto& r : rhodes) r.store(0, std::memory_order_relaxed);
}

void Shared::fail(std::uint32_t code) noexcept {
  std::uint32_t expected = 0;
  // Only a stored 0 is replaced, so the first fault stays and later ones change nothing.
  stored_fault.compare_exchange_strong(expected, code, std::memory_order_acq_rel, std::memory_order_acquire);
}

std::uint32_t Shared::fault() const noexcept {
  const std::uint32_t code = stored_fault.load(std::memory_order_acquire);
  switch (code) {
    case fault::stream:
    case fault::rejected:
    case fault::full:
    case fault::buffer:
    case fault::click:
    case fault::inputs: return code;
    default: return 0;
  }
}

std::optional<float> Shared::rhodes_output_value(std::uint32_t slot, std::uint32_t owner) const noexcept {
  // Slots count from 1. Owner 0 is refused because a word never written is 0 and would otherwise
  // match it with a level of 0.0.
  if (slot < 1 || slot > rhodes.size() || owner == 0) return std::nullopt;
  const std::uint64_t word = rhodes[slot - 1].load(std::memory_order_acquire);
  if (static_cast<std::uint32_t>(word >> 32) != owner) return std::nullopt;
  return std::bit_cast<float>(static_cast<std::uint32_t>(word));
}

void Shared::store_rhodes(std::uint32_t slot, std::uint32_t owner, float level) noexcept {
  if (slot < 1 || slot > rhodes.size()) return;
  // Owner in the high half, the float's bits in the low: owner 5 at 1.0 gives 0x000000053F800000.
  // One store keeps the pair from being read half updated.
  const std::uint64_t word = (std::uint64_t{owner} << 32) | std::bit_cast<std::uint32_t>(level);
  rhodes[slot - 1].store(word, std::memory_order_release);
}

}  // namespace vorn_audio_render
