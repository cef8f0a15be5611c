// What the Sound panel sends the session and is answered, as the layers
// above it read them, in records of their own: one action on the song's or a
// track's sound, the view of that target after it, and the snapshot of the
// whole sound state the session publishes. Converted once where the session
// meets the sound host (`convert/sound.h`), so the layers above build and
// read them without it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/loop_format/record.h"

namespace vorn_native_window::session {
struct Status;
}

namespace vorn_native_window::view::sound {

using vorn_core::loop_format::SongSound;

inline constexpr std::size_t track_count = 6;

// The two characters a sound has, in the order the host numbers them.
enum class Field : std::uint8_t { Attitude = 0, Environment = 1 };

using Axes = std::pair<double, double>;

// The Sound panel's address: the song as a whole or one track.
class SoundTarget {
 public:
  static SoundTarget song() noexcept { return SoundTarget(std::nullopt); }
  static SoundTarget track(std::size_t index) noexcept { return SoundTarget(index); }
  bool is_song() const noexcept { return !track_; }
  std::size_t index() const noexcept { return track_.value_or(0); }
  // "Song" or "Track(2)".
  std::string text() const;
  friend bool operator==(const SoundTarget&, const SoundTarget&) = default;

 private:
  explicit SoundTarget(std::optional<std::size_t> track) noexcept : track_(track) {}
  std::optional<std::size_t> track_;
};

namespace action {
struct Choose {
  SoundTarget target;
  Field field = Field::Attitude;
  std::optional<std::string> character;  // none clears the field
};
struct Own {
  SoundTarget target;
  Field field = Field::Attitude;
};
struct Axes {
  SoundTarget target;
  Field field = Field::Attitude;
  double x = 0.5;
  double y = 0.5;
};
struct Set {
  SoundTarget target;
  std::string id;
  double value = 0.0;
};
struct Reset {
  SoundTarget target;
  std::optional<std::string> id;
  std::optional<Field> field;
};
struct Describe {
  SoundTarget target;
};
struct Controls {
  SoundTarget target;
  std::vector<std::pair<std::string, double>> values;
};
}  // namespace action

using SoundAction = std::variant<action::Choose, action::Own, action::Axes, action::Set, action::Reset,
                                 action::Describe, action::Controls>;

// "Choose(Track(1), Attitude, \"warm\")" and the like, as the host writes it.
std::string text(const SoundAction& action);
SoundTarget target_of(const SoundAction& action) noexcept;

// The own characters a track's custom instrument carries.
struct InstrumentFields {
  std::string instrument;
  std::optional<Axes> attitude;  // home axes
  std::optional<Axes> environment;
  friend bool operator==(const InstrumentFields&, const InstrumentFields&) = default;
};

// A character the panel offers.
struct CharacterInfo {
  std::string id;
  std::string name;  // empty when its section has none
  std::string description;
  std::vector<std::string> words;
  double x = 0.5;
  double y = 0.5;
  Field field = Field::Attitude;
  bool shipped = false;
  friend bool operator==(const CharacterInfo&, const CharacterInfo&) = default;
};

struct FieldView {
  Field field = Field::Attitude;
  std::string character;
  std::optional<std::string> name;
  std::string description;
  std::vector<std::string> words;
  Axes axes{0.5, 0.5};
  Axes home{0.5, 0.5};
};

// One parameter of a running chain as its controls hold it.
struct ParameterState {
  std::optional<std::size_t> band;
  std::string id;
  std::string block;
  std::string type;
  std::string name;
  std::string unit;
  std::size_t index = 0;
  double min = 0.0;
  double max = 0.0;
  double default_value = 0.0;
  double glide_seconds = 0.0;
  double value = 0.0;
  Field field = Field::Attitude;
  bool mapped = false;
  bool overridden = false;
};

struct ParameterView {
  ParameterState state;
  double field_value = 0.0;  // from the field's position alone, before any override
};

struct SoundView {
  SoundTarget target = SoundTarget::song();
  std::vector<FieldView> fields;
  std::vector<ParameterView> parameters;
  std::uint64_t revision = 0;
  std::uint64_t generation = 0;  // of the running chain, 0 without one
};

struct SoundSnapshot {
  std::array<std::optional<InstrumentFields>, track_count> instrument_fields;
  SongSound song;
  std::optional<std::string> notice;
  // Shared and never changed in place: the same list while the host's is.
  std::shared_ptr<const std::vector<CharacterInfo>> characters;
  std::uint64_t revision = 0;
  std::array<std::uint64_t, track_count> track_generations{};  // 0 without a chain or for an own copy
  std::uint64_t environment_generation = 0;
};

// None while the status carries no host view.
std::optional<SoundSnapshot> sound_of(const session::Status& status);

}  // namespace vorn_native_window::view::sound
