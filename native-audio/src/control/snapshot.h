// What the user interface is shown of the host: a `Snapshot` whenever the
// session thread publishes state, and a small `TurnView` from its main loop.
// Both are copies taken on the host owner's thread; taking them changes
// nothing in the host.
//
// The looper, click, drum, piano, rack and audio-track views join the
// snapshot with their hosts.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/src/demo/sequencer.h"
#include "core/src/expression.h"
#include "core/src/music_settings/music_settings.h"
#include "core/src/strips/strips.h"
#include "native-audio/src/control/collect.h"
#include "native-audio/src/control/instrument_host.h"
#include "native-audio/src/control/sound/panel.h"

namespace vorn_native_audio::control {

class Host;

struct TurnView {
  std::optional<double> tempo;  // the loop's, once a looper is hosted
  std::vector<double> lit_pitches;
  instrument_host::Choice player_choice;
  bool stopped = false;
  vorn_core::demo::State sequencer_state = vorn_core::demo::State::Idle;
};

struct Snapshot {
  // Levels and clock.
  float peak = 0.0f;  // over the newest 512 captured frames
  float rms = 0.0f;
  std::uint32_t sample_rate = 0;
  double audio_seconds = 0.0;
  std::optional<collect::MeterReading> meter;  // none after a stop

  // Session status.
  bool stopped = false;
  vorn_core::demo::State sequencer_state = vorn_core::demo::State::Idle;
  std::uint64_t held_voices = 0;
  std::uint32_t leases = 0;
  std::vector<double> lit_pitches;
  vorn_core::expression::Values expression{};

  // Settings.
  SoundSettings sound;
  std::uint64_t settings_revision = 0;
  // The music settings were initialized or restored: the session is ready.
  bool settings_initialized = false;
  vorn_core::mixer::MixerState mixer = vorn_core::mixer::MixerState::make(vorn_core::mixer::Shape::make(6));
  vorn_core::music_settings::Organ organ;
  instrument_host::Choice player_choice;
  std::uint8_t player_index = 0;  // the current built-in's number

  // The tracks' and the song's sound as the Sound panel shows it.
  sound::SoundSnapshot sound_state;
};

Snapshot snapshot(Host& host);
TurnView turn_view(const Host& host);

}  // namespace vorn_native_audio::control
