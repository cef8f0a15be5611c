#include "native-audio/src/control/snapshot.h"

#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control {

Snapshot snapshot(Host& host) {
  Snapshot s;
  s.peak = host.capture().recent_peak();
  s.rms = host.capture().recent_mono_rms();
  s.sample_rate = host.sample_rate();
  s.audio_seconds = host.now();
  if (!host.stopped()) s.meter = host.meter();
  s.stopped = host.stopped();
  s.sequencer_state = host.demo_state();
  s.held_voices = host.note_bus().held_voices();
  s.leases = host.session().held_leases();
  s.lit_pitches = host.lit_pitches();
  s.expression = host.expression().values();
  s.sound = host.sound();
  s.settings_revision = host.settings_revision();
  s.settings_initialized = host.settings_baseline().has_value();
  s.mixer = host.mixer();
  s.organ = host.organ();
  s.player_choice = host.instruments().player;
  s.player_index = static_cast<std::uint8_t>(host.instruments().last_builtin);
  s.sound_state = host.sound_snapshot();
  s.music_settings = host.music_settings();
  s.scene = host.scene();
  s.scenes_opened = host.scenes_opened();
  if (const piano_host::PianoHost* piano = host.piano()) {
    const auto cached = piano->cache.snapshot();
    s.piano = PianoCounts{.queued = cached.requested_keys,
                          .preparing = cached.loads_in_progress,
                          .cached = cached.live_resources,
                          .pending = piano->pending.entries().size(),
                          .loaded = piano->published,
                          .error = piano->last_error};
  }
  if (const auto& loop = host.loop(); loop && !loop->disposed) s.loop = loop->snapshot;
  s.click = host.click_host().snapshot();
  s.audio_tracks = host.audio_tracks_snapshot();
  s.racks = host.rack_state();
  return s;
}

TurnView turn_view(const Host& host) {
  return TurnView{std::nullopt, host.lit_pitches(), host.instruments().player, host.stopped(), host.demo_state()};
}

}  // namespace vorn_native_audio::control
