// The host's tables of the 256 piano sample slots: which slots it has
// reserved, which have a sample in flight or installed, and the generation of
// each slot's latest reservation.
//
// Host thread only: the tables belong to the thread that owns the `Port`; the
// audio thread never reads them. An identity (generation, slot) travels inside
// the packets and the samples instead. Generations only grow, so a request
// for a slot that was since reserved again is refused here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "dsp/blocks/src/piano/resources.h"

namespace vorn_audio_render {

using PianoSample = vorn_dsp::piano::resources::PreparedSample;
using SampleToken = vorn_dsp::piano::resources::SampleToken;

inline constexpr std::size_t piano_slot_count = vorn_dsp::piano::resources::slot_count;

inline constexpr std::string_view discard_while_alive = "Cannot discard samples while the renderer is alive.";
inline constexpr std::string_view invalid_forced_ownership = "Invalid forced sample ownership.";

struct PianoSlot {
  std::uint32_t generation = 0;  // of the latest reservation
  bool held = false;             // reserved, and its sample not yet back
};

// A sample the port did not queue, handed back untouched.
struct RefusedSample {
  enum class Reason : std::uint8_t { Invalid, Full };
  PianoSample sample;
  Reason reason = Reason::Invalid;
};

// Entry n − 1 belongs to slot n.
struct PianoSlots {
  std::array<PianoSlot, piano_slot_count> slots{};
  std::array<bool, piano_slot_count> published{};
  // No slot below this one can be reserved: a library version reserves
  // dozens in a row, and each search starts where the last one ended.
  std::size_t first_open = 0;

  // The lowest slot that is free and not exhausted, now held at its next generation.
  std::optional<SampleToken> reserve() noexcept;
  // Gives back a reservation that was never published.
  bool release(SampleToken token) noexcept;
  // Held at the token's generation.
  bool current(SampleToken token) const noexcept;
  bool is_published(SampleToken token) const noexcept;
  // Held, current and not yet published: may be published.
  bool publishable(SampleToken token) const noexcept { return current(token) && !is_published(token); }
  // Held, current and published: may be evicted or retired.
  bool installed(SampleToken token) const noexcept { return current(token) && is_published(token); }
  void mark_published(SampleToken token) noexcept;
  // A sample is back: the slot is free if the sample is its current,
  // published one; false (nothing changes) otherwise.
  bool take_back(SampleToken token) noexcept;
  // After the renderer is gone: every published slot becomes free; the count
  // cleared. A published slot that is not held stops the walk.
  std::expected<std::size_t, std::string_view> force_free() noexcept;
  // Held slots.
  std::size_t credits() const noexcept;

 private:
  void freed(std::size_t i) noexcept;
};

}  // namespace vorn_audio_render
