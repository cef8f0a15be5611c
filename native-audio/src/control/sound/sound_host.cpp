/*
 * Holds the sound state of the song and its tracks, and the rules for comparing, changing and
 * tidying it. `choice_mut` gives access to what was chosen, `running_chain` to what is playing;
 * the two are separate stores that callers must keep in step. `prune_overrides` brings them
 * together again after `adopted` takes over a whole new song. An empty song sound and an absent
 * one are treated as equal throughout the comparisons.
 */
#include "native-audio/src/control/sound/sound_host.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/src/invariant.h"

namespace vorn_native_audio::control::sound {

std::string SoundTarget::text() const {
  if (!track_) return "Song";
  return "Track(" + std::to_string(*track_) + ")";
}

const SongSound* normalized(const SongSound& sound) noexcept { return sound.is_empty() ? nullptr : &sound; }

bool same_sound(const SongSound& a, const SongSound& b) noexcept {
  const SongSound* x = normalized(a);
  const SongSound* y = normalized(b);
  // With at least one side null, the pointers are equal only when both are.
  if (x == nullptr || y == nullptr) return x == y;
  return *x == *y;
}

bool same_document(const SongSound* document, const SongSound& stored) noexcept {
  const SongSound* s = normalized(stored);
  if (document == nullptr || document->is_empty()) return s == nullptr;
  if (s == nullptr || document->environment != s->environment) return false;
  // Stands in for tracks a list doesn't reach, so a document with two tracks equals a stored six
  // whose last four are empty.
  const TrackSound empty;
  for (std::size_t t = 0; t < track_count; ++t) {
    const TrackSound& a = t < document->tracks.size() ? document->tracks[t] : empty;
    const TrackSound& b = t < s->tracks.size() ? s->tracks[t] : empty;
    if (!(a == b)) return false;
  }
  return true;
}

SongSound six_tracks(SongSound sound) {
  sound.tracks.resize(track_count);
  return sound;
}

// Runs about one second of silence through the chain: at 48000 that is 46 blocks of 1024 and a
// last one of 896. The negated test also turns away a NaN rate.
void settle(vorn_dsp::chain::Chain& chain, double rate) noexcept {
  if (!(rate > 0)) return;
  // In blocks, which give the frames of single calls bit for bit; once the
  // chain rests a block of silence costs only its blocks' resting steps.
  std::array<vorn_base::Frame, 1024> silence{};
  auto samples = static_cast<std::uint64_t>(std::floor(rate));
  while (samples > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(samples, silence.size()));
    // Zeroed for each block, so nothing the chain left in the buffer is fed back in.
    std::fill_n(silence.begin(), n, vorn_base::Frame{});
    chain.process_block(std::span(silence.data(), n));
    samples -= n;
  }
}

std::optional<Field> field_of(std::string_view id) noexcept {
  // Without a dot the whole id is the head, so plain "attitude" also names the field.
  const std::string_view head = id.substr(0, id.find('.'));
  if (head == "attitude") return Field::Attitude;
  if (head == "environment") return Field::Environment;
  return std::nullopt;
}

SoundHost SoundHost::create() {
  auto shipped = Characters::create({});
  VORN_INVARIANT(shipped.has_value(), "the shipped characters compile");
  SoundHost host(std::move(*shipped));
  host.song.tracks.resize(track_count);
  host.stored.tracks.resize(track_count);
  host.character_infos = host.characters.infos();
  // As a set_characters with an empty library would leave it.
  host.revision = 2;
  host.characters_revision = 1;
  return host;
}

vorn_base::Result<> SoundHost::set_characters(std::span<const vorn_base::json::Value> library) {
  // Built aside first, so a library that fails leaves the characters and both revisions untouched.
  auto made = Characters::create(library);
  if (!made) return std::unexpected(std::move(made.error()));
  characters = std::move(*made);
  character_infos = characters.infos();
  ++characters_revision;
  ++revision;
  return {};
}

void SoundHost::set_track_controls(std::size_t track, std::optional<TrackControls> controls) {
  if (track >= song.tracks.size()) return;
  song.tracks[track].controls = std::move(controls);
}

std::optional<FieldSound>& SoundHost::choice_mut(SoundTarget target, Field field) {
  // The song has a single slot, so `field` isn't looked at.
  if (target.is_song()) return song.environment;
  VORN_INVARIANT(target.index() < song.tracks.size(), "a sound choice names a track of the song");
  TrackSound& track = song.tracks[target.index()];
  return field == Field::Attitude ? track.attitude : track.environment;
}

FieldChain* SoundHost::running_chain(SoundTarget target) noexcept {
  return const_cast<FieldChain*>(std::as_const(*this).running_chain(target));
}

const FieldChain* SoundHost::running_chain(SoundTarget target) const noexcept {
  if (target.is_song()) return environment_chain ? &*environment_chain : nullptr;
  if (target.index() >= track_count) return nullptr;
  const auto& chain = track_chains[target.index()];
  // A chain brought by the instrument is treated as none, so panel edits don't reach it.
  return chain && !chain->from_instrument ? &*chain : nullptr;
}

void SoundHost::schedule_document(double now) noexcept {
  // The first change sets the deadline and later ones don't move it, so steady turning of a knob
  // can't put it off.
  if (!document_due) document_due = now + document_delay;
}

std::optional<TrackControls> SoundHost::track_controls(std::size_t track) const {
  return track < song.tracks.size() ? song.tracks[track].controls : std::nullopt;
}

// Drops stored values the running chain doesn't report as overridden. With no running chain
// nothing is kept, so all the target's stored values go.
void SoundHost::prune_overrides(SoundTarget target) {
  const FieldChain* chain = running_chain(target);
  std::vector<std::string> kept;
  if (chain)
    for (const auto& parameter : chain->controls.describe(chain->chain))
      if (parameter.overridden) kept.push_back(parameter.id);
  const auto prune = [&](std::optional<FieldSound>& field) {
    if (!field) return;
    std::erase_if(field->parameters, [&](const auto& entry) {
      return std::find(kept.begin(), kept.end(), entry.first) == kept.end();
    });
  };
  if (target.is_song()) {
    prune(song.environment);
    return;
  }
  VORN_INVARIANT(target.index() < song.tracks.size(), "overrides are pruned on a track of the song");
  prune(song.tracks[target.index()].attitude);
  prune(song.tracks[target.index()].environment);
}

void SoundHost::adopted(SongSound sound, std::span<const std::string> notices) {
  // Replaced before pruning, which works on the new song and needs all `track_count` tracks to be
  // present in it.
  song = std::move(sound);
  prune_overrides(SoundTarget::song());
  for (std::size_t t = 0; t < track_count; ++t) prune_overrides(SoundTarget::track(t));
  if (notices.empty()) {
    notice.reset();
  } else {
    std::string joined;
    for (const auto& n : notices) joined += (joined.empty() ? "" : " ") + n;
    notice = std::move(joined);
  }
  failed = {};
  ++revision;
}

}  // namespace vorn_native_audio::control::sound
