/*
 * Turns the audio host's snapshot into the window's own `HostSnapshot`, field by field. `own`
 * consumes its argument: the large parts are moved across, plain numbers are copied, and parts
 * that have a record of their own here pass through the converters under `convert/` or the small
 * helpers below. Once it returns, the caller must not rely on the old snapshot's contents, since
 * the moved parts are left unspecified. Optional parts stay empty when the host had none.
 */
#include "native-window/src/view/host.h"

#include <utility>

#include "audio-render/src/rings/pcm.h"
#include "native-audio/src/control/snapshot.h"
#include "native-window/src/view/convert/choice.h"
#include "native-window/src/view/convert/drum_samples.h"
#include "native-window/src/view/convert/loop.h"
#include "native-window/src/view/convert/sound.h"

namespace vorn_native_window::view {

namespace control = vorn_native_audio::control;

namespace {

// None when the renderer's block carried no meters.
std::optional<MeterBlock> block_of(const control::collect::MeterReading& reading) {
  if (reading.status == vorn_audio_render::Pcm::no_meters) return std::nullopt;
  const auto& m = reading.meters;
  MeterBlock block;
  block.strips.reserve(m.strips.size());
  for (const auto& s : m.strips) block.strips.push_back({s.peak, s.rms});
  block.drums = {m.fader.peak, m.fader.rms};
  block.reduction = m.reduction;
  block.racks = m.racks;
  // With meters alone `spectrum` stays empty, so whatever the reading's bands then hold is not
  // passed on as a measurement.
  if (reading.status == vorn_audio_render::Pcm::meters_and_spectrum) {
    block.spectrum = Spectrum{.strip = m.spectrum_source, .bands = {m.spectrum.begin(), m.spectrum.end()}};
  }
  return block;
}

// Takes the counts as an rvalue so that the error text can be moved; the numbers are plain copies,
// matched by name.
PianoCounts piano_of(control::PianoCounts&& p) {
  return {.queued = p.queued,
          .preparing = p.preparing,
          .cached = p.cached,
          .owned = p.owned,
          .owned_bytes = p.owned_bytes,
          .pending = p.pending,
          .workers = p.workers,
          .loaded = p.loaded,
          .returned = p.returned,
          .forced = p.forced,
          .error = std::move(p.error)};
}

ClickSnapshot click_of(const control::click_host::Snapshot& c) {
  return {.beat = c.beat, .leased = c.leased, .enabled = c.enabled, .state = c.state, .count_in = c.count_in};
}

}  // namespace

HostSnapshot own(control::Snapshot&& host) {
  HostSnapshot out;
  out.peak = host.peak;
  out.rms = host.rms;
  out.sample_rate = host.sample_rate;
  out.audio_seconds = host.audio_seconds;
  // The meter ends up empty in two cases: the host has no reading, or `block_of` finds that the
  // reading's block carried no meters.
  if (host.meter) out.meter = block_of(*host.meter);
  out.stopped = host.stopped;
  out.sequencer_state = host.sequencer_state;
  out.held_voices = host.held_voices;
  out.leases = host.leases;
  out.lit_pitches = std::move(host.lit_pitches);
  out.expression = host.expression;
  out.sound = host.sound;
  out.settings_revision = host.settings_revision;
  out.restored_revision = host.restored_revision;
  out.mixer = std::move(host.mixer);
  out.organ = std::move(host.organ);
  out.player_choice = own(host.player_choice);
  out.player_index = host.player_index;
  out.suite_adopted = host.suite_adopted;
  out.sound_state = own(std::move(host.sound_state));
  out.music_settings = std::move(host.music_settings);
  out.scene = std::move(host.scene);
  out.song_mix_revision = host.song_mix_revision;
  out.scenes_opened = host.scenes_opened;
  out.piano = piano_of(std::move(host.piano));
  // Tested before the dereference, which is undefined on an empty optional; the loop is then
  // moved, not copied.
  if (host.loop) out.loop = own(std::move(*host.loop));
  out.click = click_of(host.click);
  if (host.audio_tracks) out.audio_tracks = own(*host.audio_tracks);
  out.racks = std::move(host.racks);
  out.drum_samples = own(host.drum_samples);
  return out;
}

}  // namespace vorn_native_window::view
