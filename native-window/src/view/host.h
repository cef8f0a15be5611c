// What the audio host shows of itself each time the session publishes its
// status (the status's `host`), in a record of its own with the host
// snapshot's field names, read once where the session publishes. The large
// parts (the loop's lists and document, the rack view, the scene) stay
// shared immutable values: reading a snapshot here moves them, and a copy
// of the status shares them, so no tick copies a loop.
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
#include "core/src/rack/view.h"
#include "core/src/strips/strips.h"
#include "native-window/src/view/audio_tracks.h"
#include "native-window/src/view/choice.h"
#include "native-window/src/view/drum_samples.h"
#include "native-window/src/view/loop.h"
#include "native-window/src/view/meters.h"
#include "native-window/src/view/sound.h"

namespace vorn_native_audio::control {
struct Snapshot;
}

namespace vorn_native_window::view {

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

// The click and count-in.
struct ClickSnapshot {
  std::optional<double> beat;
  std::uint32_t leased = 0;
  bool enabled = false;
  std::uint8_t state = 0;
  std::uint8_t count_in = 0;
};

struct HostSnapshot {
  // Levels and clock.
  float peak = 0.0f;  // over the newest 512 captured frames
  float rms = 0.0f;
  std::uint32_t sample_rate = 0;
  double audio_seconds = 0.0;
  // The newest metered block; none after a stop and while no block was metered.
  std::optional<MeterBlock> meter;

  // Session status.
  bool stopped = false;
  vorn_core::demo::State sequencer_state = vorn_core::demo::State::Idle;
  std::uint64_t held_voices = 0;
  std::uint32_t leases = 0;
  std::vector<double> lit_pitches;
  vorn_core::expression::Values expression{};

  // Settings.
  vorn_core::music_settings::Sound sound;
  std::uint64_t settings_revision = 0;
  // Present once the music settings were initialized or restored: the session is ready.
  std::optional<std::uint64_t> restored_revision;
  vorn_core::mixer::MixerState mixer = vorn_core::mixer::MixerState::make(vorn_core::mixer::Shape::make(6));
  vorn_core::music_settings::Organ organ;
  Choice player_choice;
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
  std::optional<LoopSnapshot> loop;
  ClickSnapshot click;
  // None on a host without audio tracks.
  std::optional<AudioTracksSnapshot> audio_tracks;
  std::shared_ptr<const vorn_core::rack::RackState> racks;
  // The pads' sources, the imports in flight, the notice and the kit list.
  drum_samples::DrumSampleSnapshot drum_samples;
};

// The host's snapshot as the session publishes it; its shared parts move.
HostSnapshot own(vorn_native_audio::control::Snapshot&& host);

}  // namespace vorn_native_window::view
