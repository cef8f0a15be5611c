// Mono instruments keep one voice per instrument and destination with
// last-note priority: a further key glides the voice there, and releasing the
// sounding key returns it to the most recent key still held. `MonoVoices`
// keeps each mono voice's stack of held keys (16 at most; a 17th pushes the
// oldest out). Keys compare as the held table does: equal or both NaN, so a
// voice at a NaN key still ends. The host's control thread owns it; key-up
// does not allocate, key-down allocates only for a new voice's entry.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/src/note_bus/note_bus.h"

namespace vorn_sound_core::mono {

using Owner = vorn_core::note_bus::Owner;

inline constexpr std::size_t key_room = 16;

struct MonoVoice {
  std::string instrument;
  Owner owner;
  vorn_base::TrackIndex destination;
  std::array<double, key_room> keys{};  // oldest first; the last sounds
  std::size_t count = 0;
  std::uint32_t voice = 0;
};

struct Released {
  friend bool operator==(Released, Released) = default;
};
struct Unchanged {
  friend bool operator==(Unchanged, Unchanged) = default;
};
struct ReturnTo {
  std::string instrument;
  Owner owner;
  double key = 0.0;
  friend bool operator==(const ReturnTo&, const ReturnTo&) = default;
};
using KeyUpOutcome = std::variant<Released, Unchanged, ReturnTo>;

// What the host does on a key-down of a mono instrument.
struct Legato {
  std::uint32_t voice = 0;  // send the renderer a legato move of this voice to the key
};
struct StartNew {};  // start a voice, then `started`
using KeyDown = std::variant<Legato, StartNew>;

class MonoVoices {
 public:
  // A voice of the same instrument and destination takes the key (the host
  // sends the legato command); otherwise the host starts a new voice.
  KeyDown key_down(const std::string& instrument, vorn_base::TrackIndex destination, double key);
  // Records the voice the host started for `key_down`'s `StartNew`.
  void started(std::string instrument, const Owner& owner, vorn_base::TrackIndex destination, std::uint32_t voice, double key);
  // `returning` false ends the voice on any held key.
  KeyUpOutcome key_up(std::uint32_t voice, bool returning, double key);
  // Drops the entries whose voices are no longer live.
  template <class Live>
  void prune(Live&& live) {
    for (std::size_t i = 0; i < voices_.size();) {
      if (!live(voices_[i].voice)) {
        remove(i);
      } else {
        ++i;
      }
    }
  }

  const std::vector<MonoVoice>& voices() const noexcept { return voices_; }

 private:
  void remove(std::size_t i);
  std::vector<MonoVoice> voices_;
};

}  // namespace vorn_sound_core::mono
