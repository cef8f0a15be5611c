// Track edits: adding, removing and renaming tracks, clearing a track's
// layers, and the per-track instrument, kind, sound, rack and volume lane.
#include <algorithm>
#include <cmath>

#include "core/src/loop_format/queries.h"
#include "core/src/looper/edit/edit.h"
#include "core/src/looper/looper.h"

namespace vorn_core::looper {

namespace lf = vorn_core::loop_format;
using edit::Label;
using lf::Layer;
using T = Transport::Tag;

namespace {

// The longest instrument id a track keeps, in UTF-16 code units.
constexpr std::size_t max_instrument = 200;

// Removes one track's entry and appends a blank one, so the list keeps its length. A list too
// short to hold the entry is left alone.
template <class V>
void shift_down(std::vector<V>& list, std::size_t at, V fill) {
  if (at >= list.size()) return;
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
  list.push_back(std::move(fill));
}

std::string track_key(std::size_t t) { return lf::RackStrip::for_track(t).volume_key(); }

// True when neither the environment nor a track holds a setting. Callers store such a sound as no
// sound at all, so that the two compare equal.
bool empty_sound(const lf::SongSound& sound) {
  return !sound.environment &&
         std::all_of(sound.tracks.begin(), sound.tracks.end(), [](const lf::TrackSound& t) { return t.is_empty(); });
}

}  // namespace

// How a track step announces: publish, then notify unless the loop is empty.
#define VORN_PUBLISH_AND_NOTIFY()                             \
  do {                                                        \
    const std::string none_;                                  \
    VORN_CO_CHECK(co_await publish(none_));                   \
    if (state.use()->content()) VORN_CO_CHECK(co_await changed_notice()); \
  } while (false)

Task<Result<bool>> Worker::add_track() {
  {
    auto s = state.use();
    if (!s->growing_tracks || s->has_pass()) co_return false;
    const std::size_t n = s->tracks_in_use();
    if (n == s->track_count) co_return false;
    s->remember(edit::label(Label::AddTrack));
    // The slot may still hold settings from earlier use, so it is reset before it is counted as in
    // use.
    s->reset_track(n);
    s->use_tracks(n + 1);
    s->invalidate();
  }
  VORN_PUBLISH_AND_NOTIFY();
  co_return true;
}

// Removes the last track in use, together with its layers. The flags are gathered while the state
// is held and acted on after it is released, because the steps that announce the change suspend.
Task<Result<bool>> Worker::remove_track() {
  bool removed = false, drums_only = false, now_empty = false, sync = false;
  {
    auto s = state.use();
    if (!s->growing_tracks || s->has_pass()) co_return false;
    const std::size_t n = s->tracks_in_use();
    // One track must remain.
    if (n < 2) co_return false;
    const std::size_t m = n - 1;
    s->remember(edit::label(Label::RemoveTrack));
    const std::size_t before = s->layers.size();
    std::erase_if(s->layers, [&](const Layer& l) { return track_index(l.track).value == m; });
    removed = s->layers.size() != before;
    // The armed track was the one removed, so the new last track takes over: with n = 4, track 3
    // goes and 2 is armed.
    if (s->armed == m) s->armed = n - 2;
    if (s->second_target == m) s->second_target.reset();
    s->in_use = n;
    s->use_tracks(m);
    drums_only = s->layers.empty() && s->drums;
    now_empty = !s->content();
    // With no layer removed, neither `changed` nor `empty` runs below, so the rebuild is done
    // here.
    if (!removed) {
      s->rebuild();
      sync = edit::follows_held(*s);
    }
  }
  if (removed) {
    if (now_empty) {
      const std::string none;
      VORN_CO_CHECK(co_await empty(none));
      co_return true;
    }
    // No layers are left but the drums are, so they are fitted before the change is announced.
    if (drums_only) VORN_CO_CHECK(co_await fit_drums());
    VORN_CO_CHECK(co_await changed());
    co_return true;
  }
  if (sync) VORN_CO_CHECK(co_await sync_held(std::nullopt, std::nullopt));
  VORN_PUBLISH_AND_NOTIFY();
  co_return true;
}

// Removes a track at any position and moves the later ones down by one. A track index that is not
// finite, out of range or past the tracks in use answers false, as does the last remaining track.
Task<Result<bool>> Worker::remove_track_at(double track) {
  std::size_t i = 0, n = 0;
  {
    auto s = state.use();
    if (!s->growing_tracks) co_return false;
    n = s->tracks_in_use();
    if (!std::isfinite(track) || n <= 1 || s->has_pass()) co_return false;
    const std::optional<std::size_t> t = slot(track, s->track_count);
    if (!t || *t >= n) co_return false;
    i = *t;
  }
  // The last track needs no shifting, so `remove_track` does the work with its own checks and undo
  // step.
  if (i == n - 1) co_return co_await remove_track();
  bool held = false, drums_only = false, now_empty = false, sync = false;
  {
    // No suspension lies between the checks above and this point, so `i` and `n` still describe
    // the state.
    auto s = state.use();
    s->remember(edit::label(Label::RemoveTrack));
    // Noted before the layers are erased; it later decides whether emptying the loop has to go
    // through `empty`.
    held = std::any_of(s->layers.begin(), s->layers.end(),
                       [&](const Layer& l) { return track_index(l.track).value == i; });
    std::erase_if(s->layers, [&](const Layer& l) { return track_index(l.track).value == i; });
    for (Layer& l : s->layers)
      if (l.track > static_cast<double>(i)) l.track -= 1;
    // Each list indexed by track has to shift together with the layers, or a later track would
    // take on its neighbour's settings.
    shift_down(s->muted, i, false);
    shift_down(s->soloed, i, false);
    shift_down(s->quantize, i, 0.0);
    shift_down(s->instruments, i, std::optional<InstrumentId>{});
    shift_down(s->names, i, std::optional<std::string>{});
    shift_down(s->racks.tracks, i, std::optional<lf::Rack>{});
    shift_down(s->kinds, i, lf::TrackKind::Midi);
    if (s->sound) {
      shift_down(s->sound->tracks, i, lf::TrackSound{});
      if (empty_sound(*s->sound)) s->sound.reset();
    }
    auto& lanes = s->racks.volume;
    // Volume lanes are stored by key, so they are moved one at a time. With i = 1 and n = 3, lane
    // 1 is erased, lane 2 becomes lane 1, and the next round finds slot 2 already empty. A track
    // without a lane leaves the slot before it without one.
    for (std::size_t t = i; t < n; ++t) {
      lanes.erase(track_key(t));
      auto next = lanes.find(track_key(t + 1));
      if (next != lanes.end()) {
        lf::VolumeLane points = std::move(next->second);
        lanes.erase(next);
        lanes[track_key(t)] = std::move(points);
      }
    }
    // The removed track's epoch goes to the end of the used range and is not dropped: for i = 0
    // and n = 3, [5, 7, 9] becomes [7, 9, 5].
    if (n <= s->epochs.size()) std::rotate(s->epochs.begin() + static_cast<std::ptrdiff_t>(i),
                                           s->epochs.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                           s->epochs.begin() + static_cast<std::ptrdiff_t>(n));
    // If the removed track itself was armed, the index stays and now means the track that moved
    // into its place. There is one, since the last track was handled earlier.
    if (s->armed > i) s->armed -= 1;
    if (s->second_target) {
      if (*s->second_target == i)
        s->second_target.reset();
      else if (*s->second_target > i)
        *s->second_target -= 1;
    }
    s->in_use = n;
    s->use_tracks(n - 1);
    drums_only = s->layers.empty() && s->drums;
    now_empty = !s->content();
    // Nothing is left but no layer was removed either, so neither `changed` nor `empty` will run
    // and the rebuild happens here.
    if (now_empty && !held) {
      s->rebuild();
      sync = edit::follows_held(*s);
    }
  }
  // Three endings: content remains and is announced as a change, the removal took the last content
  // and the loop is emptied, or the loop was empty before and the new track list is just
  // published.
  if (!now_empty) {
    if (drums_only) VORN_CO_CHECK(co_await fit_drums());
    VORN_CO_CHECK(co_await changed());
  } else if (held) {
    const std::string none;
    VORN_CO_CHECK(co_await empty(none));
  } else {
    if (sync) VORN_CO_CHECK(co_await sync_held(std::nullopt, std::nullopt));
    const std::string none;
    VORN_CO_CHECK(co_await publish(none));
  }
  co_return true;
}

Task<Result<bool>> Worker::rename_track(double track, const std::optional<std::string>& name) {
  {
    auto s = state.use();
    const std::optional<std::size_t> t = slot(track, s->track_count);
    if (!t || *t >= s->tracks_in_use()) co_return false;
    // The name goes through `lf::track_name` before it is compared, so a request that comes to the
    // stored name makes no undo step. No name removes the current one.
    const std::optional<std::string> next = name ? lf::track_name(*name) : std::nullopt;
    if (next == s->names[*t]) co_return false;
    s->remember(edit::label(Label::RenameTrack));
    s->names[*t] = next;
  }
  VORN_PUBLISH_AND_NOTIFY();
  co_return true;
}

Task<Done> Worker::clear_track(double track) {
  bool now_empty = false, drums_only = false;
  {
    auto s = state.use();
    if (!slot(track, s->track_count)) co_return Done{};
    std::vector<Layer> kept;
    // The match is on the exact number the layer stores, without going through `track_index`.
    for (const Layer& l : s->layers)
      if (l.track != track) kept.push_back(l);
    // Nothing was on the track, so no undo step is made and nothing is announced.
    if (kept.size() == s->layers.size()) co_return Done{};
    s->remember(edit::label(Label::ClearTrack));
    s->layers = std::move(kept);
    // While overdubbing, a loop without content is not emptied, because the pass is still running;
    // it takes the `changed` path, after `fit_drums` if no layers remain.
    now_empty = !s->content() && s->transport.tag != T::Overdubbing;
    drums_only = s->layers.empty() && !now_empty;
  }
  if (now_empty) {
    const std::string none;
    co_return co_await empty(none);
  }
  if (drums_only) VORN_CO_CHECK(co_await fit_drums());
  co_return co_await changed();
}

// Sets or clears a track's instrument without making an undo step. The new state is published
// whenever the choice differs, while the change notice also needs content and a track in use.
Task<Done> Worker::set_instrument(double track, const std::optional<InstrumentId>& instrument) {
  bool notice = false;
  {
    auto s = state.use();
    const std::optional<std::size_t> t = slot(track, s->track_count);
    if (!t) co_return Done{};
    // An id too long to be one is refused outright: clearing the track's
    // instrument on it would lose the choice.
    if (instrument && instrument->size() > max_instrument) co_return Done{};
    // An empty id counts as no instrument.
    const std::optional<InstrumentId> next =
        instrument && !instrument->empty() ? instrument : std::optional<InstrumentId>{};
    if (next == s->instruments[*t]) co_return Done{};
    s->instruments[*t] = next;
    notice = s->content() && *t < s->tracks_in_use();
  }
  const std::string none;
  VORN_CO_CHECK(co_await publish(none));
  if (notice) VORN_CO_CHECK(co_await changed_notice());
  co_return Done{};
}

Task<Result<bool>> Worker::set_kind(double track, lf::TrackKind kind) {
  {
    auto s = state.use();
    const std::optional<std::size_t> t = slot(track, s->track_count);
    if (!t) co_return false;
    // The track is already of this kind, so the answer is true with nothing published.
    if (s->kinds[*t] == kind) co_return true;
    const bool audio = kind == lf::TrackKind::Audio;
    // Layers with audio need an audio track and layers without it need another kind, so one
    // disagreeing layer refuses the change. A track without layers can take either kind.
    const bool disagrees = std::any_of(s->layers.begin(), s->layers.end(), [&](const Layer& l) {
      return l.track == track && l.audio.has_value() != audio;
    });
    if (disagrees) co_return false;
    // A running pass records into the armed track and, while that one is MIDI, into the second
    // target, so neither may change kind until the pass ends.
    const bool target = *t == s->armed || (s->second_target == *t && s->kinds[s->armed] == lf::TrackKind::Midi);
    if (s->has_pass() && target) co_return false;
    s->kinds[*t] = kind;
    // The new kind may rule out the second target, for example when the armed track becomes audio.
    edit::settle_targets(*s);
    s->rebuild();
  }
  const std::string none;
  VORN_CO_CHECK(co_await publish(none));
  VORN_CO_CHECK(co_await changed_notice());
  co_return true;
}

// Brings the sound to its stored form first: one entry for each track, controls trimmed, and no
// value at all if nothing is set. Comparing after that lets an equivalent sound return without
// publishing. No undo step is made.
Task<Done> Worker::set_sound(const std::optional<lf::SongSound>& sound) {
  {
    auto s = state.use();
    std::optional<lf::SongSound> next = sound;
    if (next) {
      next->tracks.resize(s->track_count);
      s->trim_controls(*next);
      if (empty_sound(*next)) next.reset();
    }
    if (next == s->sound) co_return Done{};
    s->sound = std::move(next);
  }
  VORN_PUBLISH_AND_NOTIFY();
  co_return Done{};
}

Task<Result<bool>> Worker::set_rack(const lf::RackStrip& strip, const std::optional<lf::Rack>& rack,
                                    std::optional<std::uint64_t> gesture) {
  {
    auto s = state.use();
    std::optional<lf::Rack> next = rack;
    // A rack without units is the same as no rack, so it must be reduced before it is checked and
    // compared.
    if (next && next->units.empty()) next.reset();
    if (next && !next->valid()) co_return false;
    const bool on_track = strip.kind == lf::RackStrip::Kind::Track;
    if (on_track && strip.track >= s->track_count) co_return false;
    std::optional<lf::Rack> current;
    if (strip.kind == lf::RackStrip::Kind::Master)
      current = s->racks.master;
    else if (strip.kind == lf::RackStrip::Kind::Drums)
      current = s->racks.drums;
    else if (strip.track < s->racks.tracks.size())
      current = s->racks.tracks[strip.track];
    if (current == next) co_return false;
    // Changes under one gesture make one undo step.
    const bool same_gesture = gesture && s->rack_mark == gesture && s->redo.empty() && !s->undo.empty() &&
                              s->undo.back().label == edit::label(Label::Rack);
    // Three changes under gesture 7 save the state once, before the first, so one undo takes back
    // all three. A change without a gesture gets its own step, as does one that follows an undo or
    // another kind of edit.
    if (!same_gesture) s->remember(edit::label(Label::Rack));
    s->rack_mark = gesture;
    // A rack on a track past those in use brings that track into use: strip track 4 needs 5
    // tracks. The saved states are raised as well, so that undoing or redoing does not restore a
    // smaller count.
    if (on_track && next && s->growing_tracks) {
      const std::size_t need = std::min<std::size_t>(s->track_count, strip.track + 1);
      if (s->in_use < need) {
        s->in_use = need;
        for (History& h : s->undo) h.saved.tracks = std::max(h.saved.tracks, need);
        for (History& h : s->redo) h.saved.tracks = std::max(h.saved.tracks, need);
      }
    }
    s->racks.set(strip, std::move(next), s->track_count);
  }
  VORN_PUBLISH_AND_NOTIFY();
  co_return true;
}

// Replaces a strip's volume lane, or removes it if there are no points. A lane that fails a check
// is ignored as a whole, and the call still ends as Done.
Task<Done> Worker::set_volume_lane(const lf::RackStrip& strip, const lf::VolumeLane& points) {
  {
    auto s = state.use();
    if (s->has_pass() || !s->content() || points.size() > 512) co_return Done{};
    for (std::size_t i = 0; i < points.size(); ++i) {
      const auto [beat, value] = points[i];
      // Written as negated comparisons so that NaN is refused as well.
      if (!(beat >= 0 && beat <= lf::max_beat) || !(value >= 0 && value <= 1)) co_return Done{};
      // Beats must strictly rise, so two points on the same beat are refused.
      if (i > 0 && !(beat > points[i - 1].first)) co_return Done{};
    }
    if (strip.kind == lf::RackStrip::Kind::Track && strip.track >= s->tracks_in_use()) co_return Done{};
    const std::string key = strip.volume_key();
    const auto lane = s->racks.volume.find(key);
    // Without a stored lane an empty one changes nothing, and with one an equal list changes
    // nothing; both return before an undo step is made.
    if (lane == s->racks.volume.end() ? points.empty() : lane->second == points) co_return Done{};
    s->remember(edit::label(Label::Volume));
    if (points.empty())
      s->racks.volume.erase(key);
    else
      s->racks.volume[key] = points;
  }
  const std::string none;
  VORN_CO_CHECK(co_await publish(none));
  // The notice needs no test for content here, because an empty loop was turned away at the top.
  co_return co_await changed_notice();
}

#undef VORN_PUBLISH_AND_NOTIFY

}  // namespace vorn_core::looper
