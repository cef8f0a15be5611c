// What the Sound panel sends and is answered: one action on the song's or a
// track's sound, the view of that target after it, and the snapshot of the
// whole sound state that the host publishes with its other state.
//
// Plain records; the handler is `Host::sound` on the control thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "instrument/src/chain/controls.h"
#include "native-audio/src/control/sound/sound_host.h"

namespace vorn_native_audio::control::sound {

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

// "Choose(Track(1), Attitude, \"warm\")" and the like.
std::string text(const SoundAction& action);
SoundTarget target_of(const SoundAction& action) noexcept;

struct FieldView {
  Field field = Field::Attitude;
  std::string character;
  std::optional<std::string> name;
  std::string description;
  std::vector<std::string> words;
  Axes axes{0.5, 0.5};
  Axes home{0.5, 0.5};
};

struct ParameterView {
  vorn_instrument::chain::ParameterState state;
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
  std::shared_ptr<const std::vector<CharacterInfo>> characters;
  std::uint64_t revision = 0;
  std::array<std::uint64_t, track_count> track_generations{};  // 0 without a chain or for an own copy
  std::uint64_t environment_generation = 0;
};

// What the page reads of the sound host, between ticks.
SoundSnapshot snapshot_of(const SoundHost& host);

}  // namespace vorn_native_audio::control::sound
