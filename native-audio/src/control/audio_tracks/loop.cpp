// The tracks as the looper publishes them: which are audio and heard, the
// selected one, the takes the document holds, whether a recording may take
// the input, and where takes recovered after a crash go into the loop.
#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "native-audio/src/control/audio_tracks/audio_tracks.h"

namespace vorn_native_audio::control::audio_tracks {

namespace lp = vorn_core::looper;

namespace {

// The count-in and the wait before recording count as capturing too, not just the phases that
// record.
bool capturing_phase(lp::Phase p) noexcept {
  return p == lp::Phase::CountIn || p == lp::Phase::Waiting || p == lp::Phase::Recording ||
         p == lp::Phase::Overdubbing;
}

}  // namespace

// A purely numeric id gets the prefix, so 12 becomes take-12; anything else, the empty id
// included, passes unchanged.
std::string take_id(const std::string& looper_id) {
  const bool number = !looper_id.empty() && std::all_of(looper_id.begin(), looper_id.end(),
                                                        [](char c) { return c >= '0' && c <= '9'; });
  return number ? "take-" + looper_id : looper_id;
}

// Only from Empty, Paused or Playing can the answer be no. In those phases the input is opened
// when audio is asked for or the armed track is audio; an armed index past the list counts as not
// audio.
bool AudioTracks::allows_record(const lp::Publication& p) {
  if (p.phase != lp::Phase::Empty && p.phase != lp::Phase::Paused && p.phase != lp::Phase::Playing) return true;
  const bool armed_audio =
      p.armed < p.tracks.size() && p.tracks[p.armed].kind == vorn_core::loop_format::TrackKind::Audio;
  if (!p.with_audio && !armed_audio) return true;
  return open_for_record();
}

// Passes one publication on to the tracks and returns those still unrouted. The track state is
// updated before unrouted is asked, so the answer fits this publication.
std::vector<std::size_t> AudioTracks::follow_loop(const lp::Publication& p,
                                                  const std::optional<lp::Document>* document) {
  const std::size_t published = std::min(p.tracks.size(), tracks);
  const bool any_solo = std::any_of(p.tracks.begin(), p.tracks.begin() + static_cast<std::ptrdiff_t>(published),
                                    [](const lp::TrackInfo& t) { return t.soloed; });
  std::array<bool, tracks> audio{};
  std::array<bool, tracks> heard{};
  for (std::size_t i = 0; i < published; ++i) {
    audio[i] = p.tracks[i].kind == vorn_core::loop_format::TrackKind::Audio;
    // Mute wins over solo: a track with both is silent. Once any published track is soloed, the
    // others are not heard.
    heard[i] = any_solo ? p.tracks[i].soloed && !p.tracks[i].muted : !p.tracks[i].muted;
  }
  // with_audio takes precedence over the armed track, and the index is capped, so 9 becomes 5.
  const std::size_t selected = static_cast<std::size_t>(std::min<std::uint64_t>(p.with_audio.value_or(p.armed), 5));
  set_track_count(p.tracks.empty() ? tracks : published);
  follow(audio, heard, selected, capturing_phase(p.phase));
  std::vector<std::size_t> fresh = unrouted();
  if (!fresh.empty() && devices().empty()) refresh_devices();
  std::set<std::string> active;
  std::set<std::string> all;
  // Without a document both sets stay empty, and follow_document then drops every take not being
  // recorded or finished.
  if (document != nullptr && document->has_value()) {
    for (const auto& layer : (*document)->layers) {
      if (!layer.audio) continue;
      all.insert(take_id(layer.audio->id));
      // Anything but an explicit false counts as active. Inactive layers still stay in all, so
      // their takes are kept.
      if (layer.active != false) active.insert(take_id(layer.audio->id));
    }
  }
  follow_document(active, all);
  return fresh;
}

std::vector<RecoveredTake> AudioTracks::pending_recovered() {
  recover_late();
  std::vector<RecoveredTake> pending;
  for (const RecoveredTake& r : recovered()) {
    if (!r.settled) pending.push_back(r);
  }
  return pending;
}

// Works on its own copy of the document, which grows with each placed take, so the next one is
// fitted around those before it. Takes added here are listed in placed but not settled; the ones
// already on a layer or impossible to place are settled at once.
AudioTracks::Placement AudioTracks::place_recovered(const std::vector<RecoveredTake>& pending,
                                                    std::optional<lp::Document> document, double beats_per_bar) {
  // Asked once, so all pending takes are judged against the same song.
  const std::optional<std::string> song_now = song_source_ ? song_source_() : std::nullopt;
  Placement out;
  for (const RecoveredTake& r : pending) {
    std::optional<std::size_t> on_layer;
    if (document) {
      for (const auto& layer : document->layers) {
        if (layer.audio && take_id(layer.audio->id) == r.id) {
          // The cap keeps the conversion in range, since casting a double beyond 2^64 is
          // undefined; zero, negative and NaN tracks give 0.
          on_layer = layer.track > 0.0 ? static_cast<std::size_t>(std::min(layer.track, 1.8e19)) : 0;
          break;
        }
      }
    }
    if (on_layer) {
      settle_recovered(r.id, on_layer);
      continue;
    }
    if (!r.start) {
      settle_recovered(r.id, std::nullopt);
      continue;
    }
    // A take belongs to the song its start file names; one from before songs
    // were named only when the song is the same one as when recording began.
    const bool may = r.start->song ? song_now == r.start->song
                                   : !song_source_ || (song_now && recording_song_ && *song_now == *recording_song_);
    if (!may) {
      settle_recovered(r.id, std::nullopt);
      continue;
    }
    if (auto with = recovery::with_part(document, r.id, *r.start, r.seconds, beats_per_bar)) {
      document = std::move(*with);
      out.placed.emplace_back(r.id, static_cast<std::size_t>(r.start->track));
    } else {
      settle_recovered(r.id, std::nullopt);
    }
  }
  out.document = std::move(document);
  return out;
}

}  // namespace vorn_native_audio::control::audio_tracks
