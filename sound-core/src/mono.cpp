/*
 * Keeps the keys held on each mono voice and turns key-downs and key-ups into what the host must
 * do. `key_down` either adds the key to a matching voice or asks for a new voice, which the host
 * then records through `started`. `key_up` takes the key away and tells whether the voice ends,
 * stays or glides back.
 */
#include "sound-core/src/mono.h"

#include <algorithm>

#include "core/src/held_notes/held_notes.h"

namespace vorn_sound_core::mono {

namespace {

using Rules = vorn_core::held_notes::KeyRules<double>;

// Index of the first held key equal to `key`, or count.
std::size_t find_key(const MonoVoice& v, double key) {
  for (std::size_t i = 0; i < v.count; ++i)
    if (Rules::same(v.keys[i], key)) return i;
  return v.count;
}

void erase_key(MonoVoice& v, std::size_t i) {
  std::move(v.keys.begin() + static_cast<std::ptrdiff_t>(i) + 1, v.keys.begin() + static_cast<std::ptrdiff_t>(v.count),
            v.keys.begin() + static_cast<std::ptrdiff_t>(i));
  --v.count;
}

}  // namespace

KeyDown MonoVoices::key_down(const std::string& instrument, vorn_base::TrackIndex destination, double key) {
  for (auto& v : voices_) {
    if (v.destination != destination || v.instrument != instrument) continue;
    // A held key pressed again moves to the top instead of being stored twice. Erasing it first
    // also spares the oldest key when the stack is full.
    if (std::size_t i = find_key(v, key); i < v.count) erase_key(v, i);
    if (v.count == key_room) erase_key(v, 0);
    v.keys[v.count++] = key;
    return Legato{v.voice};
  }
  return StartNew{};
}

void MonoVoices::started(std::string instrument, const Owner& owner, vorn_base::TrackIndex destination, std::uint32_t voice,
                         double key) {
  MonoVoice v;
  v.instrument = std::move(instrument);
  v.owner = owner;
  v.destination = destination;
  v.keys[0] = key;
  v.count = 1;
  v.voice = voice;
  voices_.push_back(std::move(v));
}

KeyUpOutcome MonoVoices::key_up(std::uint32_t voice, bool returning, double key) {
  auto it = std::find_if(voices_.begin(), voices_.end(), [&](const MonoVoice& v) { return v.voice == voice; });
  if (it == voices_.end()) return Released{};
  const std::size_t at = static_cast<std::size_t>(it - voices_.begin());
  MonoVoice& v = *it;
  if (returning && v.count > 0) {
    // Read before the erase: with 60, 64, 67 held, releasing 64 leaves 67 on top, while releasing
    // 67 returns to 64.
    const double top = v.keys[v.count - 1];
    const std::size_t i = find_key(v, key);
    // A key pushed out earlier by a 17th leaves the voice sounding.
    if (i == v.count) return Unchanged{};
    erase_key(v, i);
    if (v.count > 0) {
      const double now = v.keys[v.count - 1];
      if (Rules::same(now, top)) return Unchanged{};
      return ReturnTo{v.instrument, v.owner, now};
    }
  }
  remove(at);
  return Released{};
}

// Fills the gap with the last entry, so order is not kept and `prune` must test the same index
// again.
void MonoVoices::remove(std::size_t i) {
  if (i + 1 != voices_.size()) voices_[i] = std::move(voices_.back());
  voices_.pop_back();
}

}  // namespace vorn_sound_core::mono
