// The user's persisted music settings: the built-in instrument, tempo,
// count-in, accompaniment volume, loop playback, the organ, the mixer strips,
// the current instrument's sound and the remembered sound of each built-in
// instrument.
//
// Read tolerantly from the settings document (a field that cannot be read
// falls back to its default and is named in one notice), checked, and merged
// back into the document without disturbing keys it does not own. Pure values
// and functions, callable from any thread; reading and merging allocate.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json.h"
#include "core/src/strips/strips.h"

namespace vorn_core::music_settings {

using vorn_base::json::Value;

struct Sound {
  double attack = 0.01;     // seconds, 0.001 … 2
  double release = 0.3;     // seconds, 0.05 … 3
  double brightness = 1.0;  // ratio to 8500 Hz, 3/17 … 28/17
  double volume = 0.8;      // gain, 0 … 1
  double reverb = 0.2;      // amount, 0 … 1

  bool valid() const noexcept;
  // Each value held to its range; one that is not finite becomes its lower bound.
  Sound admitted() const noexcept;
  friend bool operator==(const Sound&, const Sound&) = default;
};

struct Organ {
  std::string registration = "original";  // "jazz", "gospel", "mellow", "original"
  std::string chorus = "off";             // "warm", "wide", "off"
  std::string rotary = "slow";            // "slow", "fast", "still"

  bool valid() const noexcept;
  friend bool operator==(const Organ&, const Organ&) = default;
};
// Organ { registration: "original", chorus: "off", rotary: "slow" }
std::string debug_text(const Organ& organ);

// Instrument id → sound, in byte order of the ids.
using Sounds = std::map<std::string, Sound>;

struct Read;

struct MusicSettings {
  std::string instrument = "piano";
  double bpm = 100;
  std::uint8_t count_in = 1;
  double accompaniment_volume = 1.5;
  bool loop_playback = true;
  Organ organ;
  mixer::MixerState mixer = mixer::MixerState::make(mixer::Shape::make(6));
  Sound sound;
  Sounds sounds;

  // The other name a saved instrument id now goes by, if any.
  using Replace = std::function<std::optional<std::string>(std::string_view)>;

  static std::expected<MusicSettings, std::string> read(const Value& value, const MusicSettings& defaults);
  static std::expected<Read, std::string> read_with(const Value& value, const MusicSettings& defaults,
                                                    const Replace& replace);
  // The document with every key these settings own written into it.
  std::expected<Value, std::string> merge(Value document) const;
  bool valid() const noexcept;
};

struct Read {
  MusicSettings settings;
  std::vector<std::string> problems;  // problem words, in the order found

  // "Your saved tempo and room could not be read, so they went back to their defaults."
  std::optional<std::string> notice() const;
};

// Reads a sound object over `base`, appending a problem word for each value
// that cannot be taken ("sound" when the value is not an object).
Sound read_sound(const Value& value, const Sound& base, bool with_volume, std::vector<std::string>& problems);
// Sets "attackMs", "releaseMs", "brightness", "reverb" and, with the volume,
// "volume" in `object`, which must be an object.
void write_sound(Value& object, const Sound& sound, bool with_volume);

bool catalog_id(std::string_view id) noexcept;

}  // namespace vorn_core::music_settings
