/*
 * Moves the song's mix between the host and the song document. Edits run through the host's
 * ordinary setters and are counted when a revision moved; song_mix gathers the live state into one
 * value, and apply_song_mix spreads such a value back over the host. Opening a song replaces the
 * loop document first, because the new tracks decide which custom sounds are read from the saved
 * mix.
 */
#include "native-audio/src/control/song_mix_host.h"

#include <cstdio>
#include <limits>
#include <type_traits>
#include <utility>

#include "native-audio/src/control/host.h"
#include "native-audio/src/control/music_settings.h"

namespace vorn_native_audio::control {

namespace json = vorn_base::json;
namespace sm = vorn_core::song_mix;
namespace ms = vorn_core::music_settings;

// Runs one edit and detects its effect by comparing the settings and scene revisions before and
// after. Setting the scene that is already held succeeds, moves neither revision and is not
// counted; a failed edit returns before the count.
Result<> Host::edit_song_mix(const song_mix::Edit& edit) {
  const std::uint64_t settings = settings_revision_;
  const std::uint64_t scene = scene_revision_;
  Result<> done = std::visit(
      [&](const auto& e) -> Result<> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, song_mix::StripControl>) return set_mixer(e.strip, e.control, e.value);
        else if constexpr (std::is_same_v<E, song_mix::Reset>) return reset_mixer(e.strip);
        else if constexpr (std::is_same_v<E, song_mix::Scene>) return set_song_scene(e.value);
        else return set_organ(e.organ);
      },
      edit);
  if (!done) return done;
  // At its maximum the counter stays put instead of wrapping to 0, which would look like an older
  // state.
  if ((settings_revision_ != settings || scene_revision_ != scene) &&
      song_mix_edits_ != std::numeric_limits<std::uint64_t>::max())
    ++song_mix_edits_;
  return {};
}

std::vector<std::string> Host::song_track_instruments() const {
  std::vector<std::string> out;
  if (!loop_ || !loop_->publication || !loop_->document || !*loop_->document) return out;
  const auto& ids = *loop_->instrument_ids;
  // With six ids and three tracks in use, indices 0 to 2 are read; without a count all ids are.
  // Tracks without an instrument are skipped, and an id shared by two tracks appears twice.
  const std::size_t in_use = loop_->publication->tracks_in_use.value_or(ids.size());
  for (std::size_t t = 0; t < ids.size() && t < in_use; ++t)
    if (ids[t]) out.push_back(*ids[t]);
  return out;
}

sm::SongMix Host::song_mix() const {
  std::optional<json::Value> scene;
  if (scene_) scene = *scene_;
  sm::SongMix mix = sm::SongMix::of(music_settings(), std::move(scene));
  for (const std::string& id : song_track_instruments())
    if (const auto found = instruments_.custom_sounds.find(id); found != instruments_.custom_sounds.end())
      mix.sounds.insert_or_assign(id, found->second);
  // The live sound is the player's custom instrument's own.
  if (const std::string* custom = instruments_.player.custom()) mix.sounds.insert_or_assign(*custom, sound_);
  return mix;
}

// Applies the parts in order and returns at the first failure without undoing the earlier ones, so
// a caller must expect a partly applied mix.
Result<> Host::apply_song_mix(const sm::SongMix& mix) {
  // A built-in missing from the mix keeps an empty slot here, so its previously stored sound is
  // dropped and not carried over into the opened song.
  std::array<std::optional<SoundSettings>, 9> slots{};
  for (const auto instrument : vorn_dsp::instrument::all)
    if (const auto found = mix.sounds.find(std::string(vorn_dsp::instrument::id(instrument))); found != mix.sounds.end())
      slots[static_cast<std::size_t>(instrument)] = found->second;
  auto customs = music_settings::custom_sounds(mix.sounds);
  if (slots != instruments_.stored_sounds || customs != instruments_.custom_sounds) {
    instruments_.stored_sounds = slots;
    instruments_.custom_sounds = std::move(customs);
    if (auto raised = raise_settings_revision(); !raised) return raised;
  }
  if (auto restored = restore_mixer(mix.mixer); !restored) return restored;
  // The player's custom instrument's own entry wins over the mix's general sound, matching how
  // song_mix writes the live sound under that id.
  SoundSettings live = mix.sound;
  if (const std::string* custom = instruments_.player.custom())
    if (const auto found = mix.sounds.find(*custom); found != mix.sounds.end()) live = found->second;
  if (auto set = set_sound(live); !set) return set;
  if (auto set = set_organ(mix.organ); !set) return set;
  // A mix without a scene leaves the current one in place.
  if (mix.scene) {
    scene_ = std::make_shared<const json::Value>(*mix.scene);
    ++scene_revision_;
    ++scenes_opened_;
  }
  return {};
}

Result<> Host::set_song_scene(const json::Value& value) {
  std::optional<json::Value> scene = sm::scene(value);
  if (!scene) return std::unexpected(std::string("Invalid scene."));
  if (scene_ && *scene_ == *scene) return {};
  scene_ = std::make_shared<const json::Value>(std::move(*scene));
  ++scene_revision_;
  return {};
}

Result<loop_host::LoopLoadReceipt> Host::open_song_document(std::optional<vorn_core::looper::Document> document,
                                                            const std::optional<json::Value>& saved_mix,
                                                            std::uint64_t revision, std::uint64_t settings_revision,
                                                            double tempo) {
  // No document means that the loop is cleared. A failure here returns before any of the mix is
  // touched.
  VORN_TRY(receipt, document ? replace_loop_document(std::move(*document), revision, settings_revision, tempo)
                             : clear_loop_document(revision, settings_revision));
  if (!saved_mix) return receipt;
  // Must follow the replacement above: it now lists the opened song's instruments, not the
  // previous song's.
  const std::vector<std::string> tracks = song_track_instruments();
  const std::string* chosen = instruments_.player.custom();
  const auto accepts = [&](std::string_view id) {
    if (chosen && *chosen == id) return true;
    for (const std::string& t : tracks)
      if (t == id) return true;
    return false;
  };
  const std::optional<sm::SongMix> mix = sm::SongMix::read_for(*saved_mix, music_settings(), accepts);
  if (!mix) return receipt;
  if (auto applied = apply_song_mix(*mix); !applied) {
    // The song is open with part of its mix: the session must say so, not
    // only the log.
    std::fprintf(stderr, "VORN: the song opened with the session's mix: %s\n", applied.error().c_str());
    // A notice from loading the document takes precedence over the mix error, which is still
    // logged.
    if (!receipt.notice) receipt.notice = std::move(applied.error());
  }
  // Applying the mix can raise the settings revision past the one in the receipt, so the caller
  // gets the current value, even after a partial apply.
  receipt.settings_revision = settings_revision_;
  return receipt;
}

}  // namespace vorn_native_audio::control
