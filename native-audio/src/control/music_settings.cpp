/*
 * Reads the host's live state out as one settings value and puts a stored value back. Both restore
 * entry points end in `restore_settings`, which checks everything first and then applies the parts
 * in a fixed order, mostly through the setters that a change in play would use.
 * `settings_restorable` guards that path and also guarantees the published looper it dereferences.
 * `settings_baseline_` records the revision reached by a restore or by an already loaded loop, and
 * once set it turns later initialization into a no-op.
 */
#include "native-audio/src/control/music_settings.h"

#include <array>
#include <optional>

#include "core/src/instrument_catalog/instrument_catalog.h"
#include "instrument/src/set/ids.h"
#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control {

namespace ms = vorn_core::music_settings;

namespace music_settings {

std::map<std::string, ms::Sound, std::less<>> custom_sounds(const ms::Sounds& sounds) {
  std::map<std::string, ms::Sound, std::less<>> out;
  for (const auto& [id, sound] : sounds) {
    // An id must be unknown to the catalog and also valid as a set id; the rest is left out
    // without an error.
    if (vorn_core::instrument_catalog::by_id(id) || !vorn_instrument::set::valid_id(id)) continue;
    out.emplace(id, sound);
  }
  return out;
}

ms::MusicSettings defaults() {
  ms::MusicSettings out;
  out.instrument = std::string(vorn_dsp::instrument::id(first_builtin));
  out.bpm = new_loop_bpm;
  out.loop_playback = true;
  // Read from a default click snapshot, so this value follows the click's own default instead of
  // repeating it.
  out.count_in = click_host::Snapshot{}.count_in;
  out.accompaniment_volume = default_accompaniment_volume;
  out.sound = default_sound;
  out.organ = ms::Organ{};
  // The count is the one `restore_settings` insists on, so a mixer made here has a shape it
  // accepts.
  out.mixer = vorn_core::mixer::MixerState::make(vorn_core::mixer::Shape::make(6));
  return out;
}

}  // namespace music_settings

ms::MusicSettings Host::music_settings() const {
  ms::MusicSettings out;
  out.instrument = std::string(vorn_dsp::instrument::id(instruments_.last_builtin));
  // Without a looper, or before it published: the tempo and playback a new
  // loop starts with.
  const bool published = loop_ && loop_->publication;
  // The tempo comes from the looper itself and the playback flag from its publication, yet both
  // wait for the publication, so the pair changes over together.
  out.bpm = published ? loop_->tempo : music_settings::new_loop_bpm;
  out.loop_playback = published ? loop_->publication->loop : true;
  out.count_in = click_host_.snapshot().count_in;
  out.accompaniment_volume = accompaniment_volume_;
  out.sound = sound_;
  for (const auto instrument : vorn_dsp::instrument::all) {
    const auto& stored = instruments_.stored_sounds[static_cast<std::size_t>(instrument)];
    // Only instruments with a stored sound get an entry. A missing entry comes back as an empty
    // slot in `restore_settings`, so "nothing stored" survives the round trip.
    if (stored) out.sounds.insert_or_assign(std::string(vorn_dsp::instrument::id(instrument)), *stored);
  }
  out.organ = organ_;
  out.mixer = mixer_;
  return out;
}

namespace {

// Numbers compared as numbers: a value that is not one always differs.
bool same_sound(const SoundSettings& a, const SoundSettings& b) {
  return a.attack == b.attack && a.release == b.release && a.brightness == b.brightness && a.volume == b.volume &&
         a.reverb == b.reverb;
}

bool same_sounds(const std::array<std::optional<SoundSettings>, 9>& a,
                 const std::array<std::optional<SoundSettings>, 9>& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Presence is compared first: past this line a filled `a[i]` means a filled `b[i]`, so both
    // dereferences below are valid.
    if (a[i].has_value() != b[i].has_value()) return false;
    if (a[i] && !same_sound(*a[i], *b[i])) return false;
  }
  return true;
}

}  // namespace

bool Host::settings_restorable() const noexcept {
  // Only before the session makes any sound: the first voice closes the
  // window for good, and the looper's published state is what is restored over.
  const bool demo_running = !interactive_ && (demo_.state() == vorn_core::demo::State::Loading ||
                                              demo_.state() == vorn_core::demo::State::Playing);
  // Hook: the looper host's in-use mark closes the window too once it keeps one.
  return !(stopped() || session_->last_voice_id() != 0 || !loop_ || bus_.note_bus->held_voices() != 0 || demo_running ||
           !loop_->publication);
}

// The refusals down to the instrument lookup change nothing. After them each step returns its own
// error at once, and the steps already done stay applied.
Result<> Host::restore_settings(ms::MusicSettings settings, bool keep) {
  if (!settings_restorable()) return std::unexpected(std::string(music_settings::restore_closed));
  if (!settings.valid() || settings.mixer.shape().count != 6)
    return std::unexpected(std::string(music_settings::invalid));
  const auto instrument = vorn_dsp::instrument::from_id(settings.instrument);
  if (!instrument) return std::unexpected(std::string(music_settings::not_builtin));

  // Slots are indexed by the instrument's enum value. Only built-in ids are looked up, so sounds
  // under other ids are passed over here.
  std::array<std::optional<SoundSettings>, 9> stored{};
  for (const auto each : vorn_dsp::instrument::all) {
    const auto found = settings.sounds.find(std::string(vorn_dsp::instrument::id(each)));
    if (found != settings.sounds.end()) stored[static_cast<std::size_t>(each)] = found->second;
  }
  // Compared as a whole, so restoring what the host already holds skips `settings_changed()`. One
  // differing or newly empty slot is enough to replace the entire array.
  if (*instrument != instruments_.last_builtin || !same_sounds(stored, instruments_.stored_sounds)) {
    instruments_.last_builtin = *instrument;
    // Directly: no selection runs before the music starts.
    if (instruments_.player.builtin())
      instruments_.player = instrument_host::Choice(instrument_host::Builtin{*instrument});
    instruments_.stored_sounds = stored;
    if (auto changed = settings_changed(); !changed) return changed;
  }
  if (!(settings.accompaniment_volume == accompaniment_volume_)) {
    accompaniment_volume_ = settings.accompaniment_volume;
    if (auto changed = settings_changed(); !changed) return changed;
  }
  if (auto restored = restore_mixer(settings.mixer); !restored) return restored;
  if (auto sent = send_mixer(vorn_audio_render::mixing::Warm{static_cast<std::uint64_t>(*instrument)}); !sent)
    return sent;
  if (auto sound = set_sound(settings.sound); !sound) return sound;
  if (auto organ = set_organ(settings.organ); !organ) return organ;
  if (auto count_in = set_count_in(settings.count_in); !count_in) return count_in;
  if (auto tempo = set_loop_tempo(settings.bpm); !tempo) return tempo;
  // A looper that has published plays its loop unless told otherwise.
  if (settings.loop_playback != loop_->publication->loop) {
    // `loop_` and its publication are read without a test because `settings_restorable()` refused
    // the call if either was missing.
    auto ran = loop_command(vorn_core::looper::Command::SetLoop{settings.loop_playback});
    if (!ran) return std::unexpected(std::move(ran.error()));
  }
  // Set after the steps above, since those can raise the revision; the restored values then form
  // the baseline and do not count as a change against it.
  settings_baseline_ = settings_revision_;
  if ((*instrument == vorn_dsp::instrument::Instrument::Piano || *instrument == vorn_dsp::instrument::Instrument::Felt) &&
      instrument_host::recorded_piano_allowed())
    if (auto warmed = warm_piano(); !warmed) return warmed;
  instruments_.carry_sound_to_suite = keep;
  if (instruments_.suite_adopted) {
    // The restored instrument goes through the selection, then onto its
    // successor, with the restored sounds kept as they were.
    const SoundSettings live = sound_;
    // The sound and the stored array are both copied before the selection runs and put back before
    // the migration, which must start from the restored values.
    const auto stored_before = instruments_.stored_sounds;
    if (auto selected = select_instrument(*instrument); !selected) return selected;
    instruments_.stored_sounds = stored_before;
    if (auto sound = set_sound(live); !sound) return sound;
    auto moved = migrate_selection(keep);
    if (!moved) return std::unexpected(std::move(moved.error()));
  }
  return {};
}

Result<> Host::restore_music_settings(ms::MusicSettings settings) { return restore_settings(std::move(settings), true); }

Result<> Host::initialize_music_settings(ms::MusicSettings settings) {
  // The first success wins: once a baseline exists, later calls report success and ignore their
  // argument.
  if (settings_baseline_) return {};
  if (stopped()) return std::unexpected(std::string(session_closed));
  // A loop counts as loaded if it is not empty or if it has a document, so an empty loop opened
  // from a document still keeps that document's settings. Without a looper this is false, and
  // `restore_settings` then refuses the call.
  const bool loaded = loop_ && loop_->publication &&
                      (loop_->publication->state != vorn_core::looper::Mode::Empty ||
                       (loop_->document && loop_->document->has_value()));
  if (!loaded) return restore_settings(std::move(settings), false);
  // A loop document already brought its own settings: nothing to save until something changes.
  settings_baseline_ = settings_revision_;
  return {};
}

}  // namespace vorn_native_audio::control
