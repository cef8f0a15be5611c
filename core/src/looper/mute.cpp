// Mute and solo of a track, and held voices following tracks that moved.
// Neither flag change files an undo step.
#include <algorithm>
#include <cmath>

#include "base/src/saturate.h"
#include "core/src/looper/looper.h"

namespace vorn_core::looper {

using T = Transport::Tag;

namespace {

// Shared body of mute and solo. A track without a slot, or a flag that already has the wanted
// value, ends the command before anything is published.
Task<Done> set_flag(Worker& w, double track, bool on, bool solo) {
  bool sync = false, content = false;
  {
    auto s = w.state.use();
    const std::optional<std::size_t> t = slot(track, s->track_count);
    if (!t) co_return Done{};
    std::vector<bool>& flags = solo ? s->soloed : s->muted;
    if (*t >= flags.size() || flags[*t] == on) co_return Done{};
    flags[*t] = on;
    if (s->growing_tracks) {
      const std::size_t n = std::min(*t + 1, s->track_count);
      if (n > s->in_use) {
        s->in_use = n;
        // Filed snapshots are raised too, so that stepping through the history cannot bring back a
        // count that leaves this track out. Flagging index 4 gives n = 5: a snapshot with 2 tracks
        // becomes 5, one with 7 stays at 7.
        for (History& h : s->undo) h.saved.tracks = std::max(h.saved.tracks, n);
        for (History& h : s->redo) h.saved.tracks = std::max(h.saved.tracks, n);
      }
    }
    // With a live mixer the flag leaves the schedule alone, so there is no rebuild and held voices
    // need no sync.
    if (!s->live_mixer) {
      s->rebuild();
      sync = s->timer && s->length > 0 && (s->transport.tag == T::Playing || s->transport.tag == T::Overdubbing);
    }
    content = s->content();
  }
  if (sync) VORN_CO_CHECK(co_await w.sync_held(std::nullopt, std::nullopt));
  const std::string none;
  VORN_CO_CHECK(co_await w.publish(none));
  if (content) VORN_CO_CHECK(co_await w.changed_notice());
  co_return Done{};
}

}  // namespace

Task<Done> Worker::mute(double track, bool on) { co_return co_await set_flag(*this, track, on, false); }
Task<Done> Worker::solo(double track, bool on) { co_return co_await set_flag(*this, track, on, true); }

// Epochs identify tracks whatever their position. With old {7, 8, 9} and now {7, 9}, a voice on
// track 2 has epoch 9 and moves to track 1, while a voice on track 1 has lost its track and is
// switched off.
Task<Done> Worker::follow_places() {
  std::vector<std::uint64_t> old, now;
  std::vector<double> voices;
  {
    auto s = state.use();
    now = s->epochs;
    old = std::move(s->schedule.epochs_seen);
    s->schedule.epochs_seen = now;
    // An empty old list means there is nothing to compare with yet; this call only records the
    // epochs.
    if (old.empty() || old == now) co_return Done{};
    // A voice can be both held and sounding; collecting it once keeps it from being switched off
    // twice.
    const auto add = [&](double v) {
      if (std::none_of(voices.begin(), voices.end(), [&](double x) { return same_key(x, v); })) voices.push_back(v);
    };
    for (const auto& e : s->schedule.held.use()->entries) add(e.key);
    for (const auto& p : s->schedule.sounding) add(p.first);
  }
  std::vector<double> lost;
  std::vector<std::pair<vorn_base::TrackIndex, vorn_base::TrackIndex>> moves;
  for (const double v : voices) {
    const vorn_base::TrackIndex track = voice_track(v);
    if (track.value >= old.size() || now.empty()) {
      lost.push_back(v);
      continue;
    }
    const auto it = std::find(now.begin(), now.end(), old[track.value]);
    if (it == now.end()) {
      lost.push_back(v);
      continue;
    }
    const vorn_base::TrackIndex j{static_cast<std::uint64_t>(it - now.begin())};
    if (j == track) continue;
    if (std::find(moves.begin(), moves.end(), std::make_pair(track, j)) == moves.end()) moves.emplace_back(track, j);
  }
  for (const double v : lost) {
    VORN_CO_CHECK(co_await off(std::nullopt, v));
    // Taken after the await and released at the end of each turn, before the next off().
    auto s = state.use();
    s->schedule.held.use()->remove(v);
    std::erase_if(s->schedule.sounding, [&](const auto& p) { return same_key(p.first, v); });
  }
  if (moves.empty()) co_return Done{};
  Effect e = Effect::MoveTracks{moves};
  Answer a = co_await effect(e);
  if (!a) co_return std::unexpected(a.error());
  const auto* n = std::get_if<Reply::Number>(&a->kind);
  // Voices are re-keyed only when the host answers with a number above zero; otherwise the keys
  // stay as they are.
  if (!n || !(n->value > 0)) co_return Done{};
  const auto moved = [&](double v) {
    const vorn_base::TrackIndex track = voice_track(v);
    // The first match returns, so moves never chain: when tracks 0 and 1 swap, a voice from 0 ends
    // on 1 and is not sent back.
    for (const auto& [from, to] : moves)
      if (from == track) return voice_key(to, voice_midi(v));
    return v;
  };
  auto s = state.use();
  // Filled as a new table because re-keying in place could overwrite an entry not yet moved, as
  // when two tracks holding the same note swap places.
  auto table = operation::Shared<HeldTable>::make();
  {
    auto fresh = table.use();
    for (const auto& entry : s->schedule.held.use()->entries) fresh->set(moved(entry.key), entry.value);
  }
  s->schedule.held = std::move(table);
  std::vector<std::pair<double, std::uint64_t>> ledger;
  // Serials are dealt again from 1 in the old order, the first of two equal keys wins, and the
  // counter ends on the last serial given.
  std::uint64_t serial = 0;
  for (const auto& p : s->schedule.sounding) {
    const double v = moved(p.first);
    if (std::none_of(ledger.begin(), ledger.end(), [&](const auto& q) { return same_key(q.first, v); }))
      ledger.emplace_back(v, ++serial);
  }
  s->schedule.sounding = std::move(ledger);
  s->schedule.sounding_serial = serial;
  co_return Done{};
}

}  // namespace vorn_core::looper
