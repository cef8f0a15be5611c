/*
 * Copies the host's current state into plain values for the user interface. The full snapshot
 * reads nearly everything through the host's accessors and leaves optional parts empty when their
 * owner is absent, while the turn view takes just the few values needed often. Both treat a
 * disposed loop as no loop.
 */
#include "native-audio/src/control/snapshot.h"

#include <algorithm>

#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control {

PianoCounts piano_counts(const piano_host::PianoHost& piano) {
  const auto cached = piano.cache.snapshot();
  // Workers not yet joined are counted, so one that has finished its work still counts until it is
  // joined.
  const auto running = std::count_if(piano.workers.begin(), piano.workers.end(),
                                     [](const piano_host::Worker& w) { return !w.joined; });
  return PianoCounts{.queued = cached.requested_keys,
                     .preparing = cached.loads_in_progress,
                     .cached = cached.live_resources,
                     .owned = cached.resources,
                     .owned_bytes = cached.total_bytes,
                     .pending = piano.pending.entries().size(),
                     .workers = static_cast<std::uint64_t>(running),
                     .loaded = piano.published,
                     .returned = piano.returned,
                     .forced = piano.abandoned,
                     .error = piano.last_error};
}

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
  s.restored_revision = host.settings_baseline();
  s.mixer = host.mixer();
  s.organ = host.organ();
  s.player_choice = host.instruments().player;
  // Taken from last_builtin and not from the current choice, which may be a custom instrument
  // without a number; player_choice tells which case holds.
  s.player_index = static_cast<std::uint8_t>(host.instruments().last_builtin);
  s.suite_adopted = host.suite_adopted();
  s.sound_state = host.sound_snapshot();
  s.music_settings = host.music_settings();
  s.scene = host.scene();
  s.song_mix_revision = host.song_mix_revision();
  s.scenes_opened = host.scenes_opened();
  // Without a piano the counts keep their zero defaults and no error.
  if (const piano_host::PianoHost* piano = host.piano()) s.piano = piano_counts(*piano);
  if (const auto& loop = host.loop(); loop && !loop->disposed) s.loop = loop->snapshot;
  s.click = host.click_host().snapshot();
  s.audio_tracks = host.audio_tracks_snapshot();
  s.racks = host.rack_state();
  s.drum_samples = host.drum_sample_state();
  return s;
}

TurnView turn_view(const Host& host) {
  std::optional<double> tempo;
  // A publication is required as well, so a looper that is hosted but has not published gives no
  // tempo.
  if (const auto& loop = host.loop(); loop && !loop->disposed && loop->publication) tempo = loop->tempo;
  return TurnView{tempo, host.lit_pitches(), host.instruments().player, host.stopped(), host.demo_state()};
}

}  // namespace vorn_native_audio::control
