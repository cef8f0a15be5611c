#include "native-audio/src/control/music_settings.h"

#include "core/src/instrument_catalog/instrument_catalog.h"
#include "instrument/src/set/set.h"
#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control {

namespace ms = vorn_core::music_settings;

namespace music_settings {

std::map<std::string, ms::Sound, std::less<>> custom_sounds(const ms::Sounds& sounds) {
  std::map<std::string, ms::Sound, std::less<>> out;
  for (const auto& [id, sound] : sounds) {
    if (vorn_core::instrument_catalog::by_id(id) || !vorn_instrument::set::InstrumentSet::valid_id(id)) continue;
    out.emplace(id, sound);
  }
  return out;
}

}  // namespace music_settings

ms::MusicSettings Host::music_settings() const {
  ms::MusicSettings out;
  out.instrument = std::string(vorn_dsp::instrument::id(instruments_.last_builtin));
  // Without a looper: the tempo and playback a new loop starts with; the
  // count-in stays the stored default until the click host reports its own.
  out.bpm = 100;
  out.loop_playback = true;
  out.accompaniment_volume = accompaniment_volume_;
  out.sound = sound_;
  for (const auto instrument : vorn_dsp::instrument::all) {
    const auto& stored = instruments_.stored_sounds[static_cast<std::size_t>(instrument)];
    if (stored) out.sounds.insert_or_assign(std::string(vorn_dsp::instrument::id(instrument)), *stored);
  }
  out.organ = organ_;
  out.mixer = mixer_;
  return out;
}

Result<> Host::restore_settings(ms::MusicSettings settings, bool keep) {
  (void)settings;
  (void)keep;
  // Restoring goes through the looper's published state (tempo, playback,
  // whether the song is in use); a host without a looper has none to restore
  // over, so the window is closed.
  return std::unexpected(std::string(music_settings::restore_closed));
}

Result<> Host::restore_music_settings(ms::MusicSettings settings) { return restore_settings(std::move(settings), true); }

Result<> Host::initialize_music_settings(ms::MusicSettings settings) {
  if (settings_baseline_) return {};
  if (stopped()) return std::unexpected(std::string(session_closed));
  return restore_settings(std::move(settings), false);
}

}  // namespace vorn_native_audio::control
