/*
 * Keeps the ownership of sample slots through a cycle: `reserve` holds a slot under a new
 * generation, `mark_published` records that its sample was sent, and `take_back` or `force_free`
 * opens it again. `release` ends a reservation that was not published. Tokens are checked against
 * both tables, so a stale one changes nothing.
 */
#include "audio-render/src/piano_slots/piano_slots.h"

#include <algorithm>
#include <limits>

namespace vorn_audio_render {

namespace {
bool in_range(SampleToken token) noexcept { return token.slot >= 1 && token.slot <= piano_slot_count; }
std::size_t index(SampleToken token) noexcept { return static_cast<std::size_t>(token.slot) - 1; }
}  // namespace

std::optional<SampleToken> PianoSlots::reserve() noexcept {
  for (std::size_t i = first_open; i < slots.size(); ++i) {
    PianoSlot& s = slots[i];
    // A slot at the largest generation is passed over for good: wrapping would let old tokens
    // match again.
    if (s.held || s.generation == std::numeric_limits<std::uint32_t>::max()) continue;
    ++s.generation;
    s.held = true;
    first_open = i + 1;
    return SampleToken{s.generation, static_cast<std::uint16_t>(i + 1)};
  }
  first_open = slots.size();
  return std::nullopt;
}

void PianoSlots::freed(std::size_t i) noexcept {
  slots[i].held = false;
  // With `first_open` at 9, freeing index 4 moves it to 4, while freeing 12 leaves it.
  first_open = std::min(first_open, i);
}

bool PianoSlots::release(SampleToken token) noexcept {
  if (!publishable(token)) return false;
  freed(index(token));
  return true;
}

bool PianoSlots::current(SampleToken token) const noexcept {
  if (!in_range(token)) return false;
  const PianoSlot& s = slots[index(token)];
  return s.held && s.generation == token.generation;
}

bool PianoSlots::is_published(SampleToken token) const noexcept {
  return in_range(token) && published[index(token)];
}

// Does no range check: the token must already have passed `publishable`.
void PianoSlots::mark_published(SampleToken token) noexcept { published[index(token)] = true; }

bool PianoSlots::take_back(SampleToken token) noexcept {
  if (!installed(token)) return false;
  freed(index(token));
  published[index(token)] = false;
  return true;
}

std::expected<std::size_t, std::string_view> PianoSlots::force_free() noexcept {
  std::size_t cleared = 0;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!published[i]) continue;
    // Slots cleared earlier in the walk stay free.
    if (!slots[i].held) return std::unexpected(invalid_forced_ownership);
    published[i] = false;
    freed(i);
    ++cleared;
  }
  return cleared;
}

std::size_t PianoSlots::credits() const noexcept {
  std::size_t held = 0;
  for (const PianoSlot& s : slots) held += s.held ? 1 : 0;
  return held;
}

}  // namespace vorn_audio_render
