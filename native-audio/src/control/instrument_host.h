// What plays the live player and each looper track: a built-in engine
// instrument or an instrument of the custom set, chosen through the portable
// instrument selection that the host drives one command at a time.
//
// Control thread only, inside the host. The recorded-piano switch is set
// once at start-up, before the threads that read it run.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/src/instrument_selection/selection.h"
#include "core/src/music_settings/music_settings.h"
#include "core/src/take/field_value.h"
#include "base/src/result.h"
#include "dsp/voices/src/instrument.h"
#include "native-audio/src/instrument_choice/choice.h"

namespace vorn_native_audio::control {

// The sound of a played instrument: attack and release in seconds,
// brightness as hertz over 8500, volume and reverb 0 to 1.
using SoundSettings = vorn_core::music_settings::Sound;

// The player's sound when a host is made.
inline constexpr SoundSettings default_sound{0.016, 0.7, 1.0, 0.85, 0.35};
// The built-in a host plays until another is chosen.
inline constexpr vorn_dsp::instrument::Instrument first_builtin = vorn_dsp::instrument::Instrument::Glass;

}  // namespace vorn_native_audio::control

namespace vorn_native_audio::control::instrument_host {

using vorn_dsp::instrument::Instrument;
using instrument_choice::Builtin;
using instrument_choice::Choice;
using instrument_choice::Custom;
using instrument_choice::recorded_piano_allowed;
using instrument_choice::synthesized_pianos_only;

// A finite `Number`, or "Native sound setting is not a finite number.".
vorn_base::Result<double> number(const vorn_core::take::FieldValue& value);

// The selection's catalog: the nine built-ins' voice policies, glass first.
vorn_core::instrument_selection::Catalog native_catalog();

struct InstrumentHost {
  std::array<std::optional<SoundSettings>, 9> stored_sounds{};
  Choice player = Builtin{};
  vorn_core::instrument_selection::Selection selection{6, native_catalog()};
  std::map<std::string, SoundSettings, std::less<>> custom_sounds;
  bool follow_pending = false;
  bool suite_adopted = false;
  bool suite_adoption_admitted = false;
  bool carry_sound_to_suite = false;
  Instrument last_builtin = first_builtin;

  // Makes the choice the player's; a built-in is also the last built-in.
  void choose(Choice choice);
};

}  // namespace vorn_native_audio::control::instrument_host
