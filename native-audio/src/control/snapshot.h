// What the user interface is shown of the host: a `Snapshot` whenever the
// session thread publishes state, and a small `TurnView` from its main loop.
// Both are copies taken on the host owner's thread; taking them changes
// nothing in the host. The large parts (the loop's lists and document, the
// rack view, the scene) are shared immutable values: a copy of a snapshot
// shares them, so handing one to another thread never copies a loop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/src/json.h"
#include "core/src/demo/sequencer.h"
#include "core/src/expression.h"
#include "core/src/music_settings/music_settings.h"
#include "core/src/strips/strips.h"
#include "core/src/rack/view.h"
#include "native-audio/src/control/audio_tracks/audio_tracks.h"
#include "native-audio/src/control/click_host.h"
#include "native-audio/src/control/collect.h"
#include "native-audio/src/control/drum_samples.h"
#include "native-audio/src/control/instrument_host.h"
#include "native-audio/src/control/loop_host/host.h"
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

// The recorded piano's sample preparation as its host counts it.
struct PianoCounts {
  std::uint64_t queued = 0;
  std::uint64_t preparing = 0;
  std::uint64_t cached = 0;
  std::uint64_t owned = 0;
  std::uint64_t owned_bytes = 0;
  std::uint64_t pending = 0;  // voices waiting for their samples
  std::uint64_t workers = 0;  // sample workers still running
  std::uint64_t loaded = 0;
  std::uint64_t returned = 0;
  std::uint64_t forced = 0;  // sample ownership the renderer gave up when it was dropped
  std::optional<std::string> error;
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
  // Present once the music settings were initialized or restored: the session is ready.
  std::optional<std::uint64_t> restored_revision;
  vorn_core::mixer::MixerState mixer = vorn_core::mixer::MixerState::make(vorn_core::mixer::Shape::make(6));
  vorn_core::music_settings::Organ organ;
  instrument_host::Choice player_choice;
  std::uint8_t player_index = 0;  // the current built-in's number
  // The stock suite took over the legacy built-ins (once, for good).
  bool suite_adopted = false;

  // The tracks' and the song's sound as the Sound panel shows it.
  sound::SoundSnapshot sound_state;

  // The settings as they would be stored now, and the song's scene.
  vorn_core::music_settings::MusicSettings music_settings;
  std::shared_ptr<const vorn_base::json::Value> scene;  // none while the host holds none
  std::uint64_t song_mix_revision = 0;  // whole song mixes applied
  std::uint64_t scenes_opened = 0;      // scenes that came with an opened song's mix
  PianoCounts piano;

  // None without an arrangement owner or before the looper published.
  std::optional<loop_host::LoopSnapshot> loop;
  click_host::Snapshot click;
  // None on a host without audio tracks.
  std::optional<audio_tracks::AudioTracksSnapshot> audio_tracks;
  std::shared_ptr<const vorn_core::rack::RackState> racks;
  // The pads' sources, the imports in flight, the notice and the kit list.
  drum_samples::DrumSampleSnapshot drum_samples;
};

namespace piano_host {
class PianoHost;
}
PianoCounts piano_counts(const piano_host::PianoHost& piano);

Snapshot snapshot(Host& host);
TurnView turn_view(const Host& host);

}  // namespace vorn_native_audio::control
