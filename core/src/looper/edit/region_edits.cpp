// Region edits: move, trim, loop, split, delete and duplicate a region and
// with it its whole take group.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/src/saturate.h"
#include "core/src/loop_format/queries.h"
#include "core/src/loop_format/sanitize.h"
#include "core/src/looper/edit/edit.h"
#include "core/src/looper/looper.h"

namespace vorn_core::looper {

namespace lf = vorn_core::loop_format;
using edit::Label;
using lf::Layer;
using lf::LoopNote;
using lf::Span;
using T = Transport::Tag;

namespace {

using Rows = std::vector<std::size_t>;

// A track index outside the list counts as not audio.
bool audio_track(const State& s, std::size_t t) { return t < s.kinds.size() && s.kinds[t] == lf::TrackKind::Audio; }

// The place right behind the region's last row: rows 2 and 5 give 6. The rows must not be empty.
std::size_t after_region(const Rows& rows) { return *std::max_element(rows.begin(), rows.end()) + 1; }

std::vector<LoopNote> sounding(const Layer& l) {
  std::vector<LoopNote> out;
  // The largest possible budget, so the number of notes isn't what limits the list.
  std::size_t budget = std::numeric_limits<std::size_t>::max();
  for (const lf::SoundingNote& n : lf::sounding_notes(l, budget)) out.push_back(n.note);
  return out;
}

// The layer a cut makes of a layer's later part: its track, and when the
// region is a take group the new group with the layer's take and flag.
Layer right_part(const Layer& l, std::optional<double> group, Span span) {
  // Notes, audio and the trimmed flag are left to the caller. No loop end is set, so the later
  // part starts out unlooped.
  Layer right;
  right.track = l.track;
  if (group) {
    right.group = group;
    right.take = l.take;
    right.active = l.active;
  }
  right.span = span;
  return right;
}

}  // namespace

Task<Result<bool>> Worker::region_move(double index, double delta, std::optional<double> track) {
  const std::optional<Rows> rows = members(index);
  if (!rows) co_return false;
  VORN_CO_TRY(bounds_now, co_await bounds(*rows));
  // Refuses a region without bounds or without length before anything is worked out from them.
  if (!bounds_now || !(bounds_now->first < bounds_now->second)) co_return false;
  const auto [s0, e0] = *bounds_now;
  std::vector<LoopNote> moved;
  double reach = 0;
  std::size_t dest = 0;
  {
    auto s = state.use();
    const std::size_t row = vorn_base::to_usize(index);
    const std::optional<std::size_t> given = track ? slot(*track, s->track_count) : std::nullopt;
    const double dest_track = given ? static_cast<double>(*given) : s->layers[row].track;
    dest = given ? *given : track_index(dest_track).value;
    // Every member has to suit the destination: audio on an audio track, notes on any other kind.
    for (const std::size_t m : *rows)
      if (s->layers[m].audio.has_value() != audio_track(*s, dest)) co_return false;
    const edit::Metrics metrics = edit::region_metrics(*s, row, s0, e0);
    const double want = std::isnan(delta) ? 0.0 : delta;
    // The distance is held within the region's limits, with the lower one winning if they cross.
    // NaN counts as 0, and an infinite distance ends at a limit.
    const double d = std::max(metrics.lowest, std::min(want, metrics.highest));
    const bool same_track =
        std::all_of(rows->begin(), rows->end(), [&](std::size_t m) { return s->layers[m].track == dest_track; });
    // A move by 0 still goes ahead when it changes the track.
    if (std::abs(d) < 1e-12 && same_track) co_return false;
    for (const std::size_t m : *rows) {
      const Layer& l = s->layers[m];
      if (l.audio) continue;
      // Hidden notes are checked as well, since they move too. This runs over all members before
      // remember, so no member is moved if another can't be.
      for (const LoopNote& n : l.notes)
        if (n.beat + d < 0 || n.beat + d >= lf::max_beat) co_return false;
    }
    s->remember(edit::label(Label::Move));
    const Span span{s0 + d, e0 + d};
    for (const std::size_t m : *rows) {
      Layer& l = s->layers[m];
      l.track = dest_track;
      // The loop end travels by the same distance, which keeps the number of repeats.
      const std::optional<double> end = l.loop_end ? std::optional<double>(*l.loop_end + d) : std::nullopt;
      l.set_span_and_loop(span, end);
      if (l.audio) l.audio->at += d;
      for (LoopNote& n : l.notes) {
        n.beat += d;
        // The raw beat is pinned to the allowed range instead of refusing the move: a note played
        // at 0.9 and snapped to 1, moved by -1, lands on 0 with a raw beat of 0 rather than -0.1.
        if (n.raw) n.raw = std::min(std::max(*n.raw + d, 0.0), edit::last_start);
        // Only notes that sound go to cover; those hidden by a trim are left out.
        if (lf::sounds(l, n)) moved.push_back(n);
      }
    }
    reach = s->extent(rows->front(), e0 + d);
  }
  VORN_CO_CHECK(co_await cover(moved, reach));
  edit::retarget_layers(*state.use(), *rows, true, dest);
  VORN_CO_CHECK(co_await changed());
  co_return true;
}

Task<Result<bool>> Worker::region_trim(double index, double start, double end) {
  const std::optional<Rows> rows = members(index);
  if (!rows) co_return false;
  double reach = 0;
  {
    auto s = state.use();
    const auto with_audio = std::count_if(rows->begin(), rows->end(), [&](std::size_t m) { return s->layers[m].audio.has_value(); });
    // A group that mixes audio and note layers can't be trimmed.
    if (with_audio != 0 && static_cast<std::size_t>(with_audio) != rows->size()) co_return false;
    if (start == 0) start = 0;  // -0 counts as 0
    // The region must keep at least 1/64 of a beat. NaN and infinite edges are refused too.
    if (!std::isfinite(start) || start < 0 || !std::isfinite(end) || !(start < end && end <= lf::max_beat) ||
        end - start < 1.0 / 64)
      co_return false;
    const Span span{start, end};
    // A note layer that already has this span but isn't marked as trimmed still counts as a
    // change, because the mark alone can hide notes.
    const bool nothing = std::all_of(rows->begin(), rows->end(), [&](std::size_t m) {
      const Layer& l = s->layers[m];
      return l.span == span && (l.audio || l.trimmed == true);
    });
    if (nothing) co_return false;
    for (const std::size_t m : *rows) {
      const auto& le = s->layers[m].loop_end;
      // A loop end beyond the new end must still form a valid loop with the new span; one member
      // that fails refuses the trim for all.
      if (le && *le > end + lf::epsilon && !lf::valid_loop(span, *le)) co_return false;
    }
    s->remember(edit::label(Label::Trim));
    for (const std::size_t m : *rows) {
      Layer& l = s->layers[m];
      l.set_span(span);
      // Notes outside the span are hidden, not deleted, so a later, wider trim can bring them
      // back.
      if (!l.audio) l.trimmed = true;
    }
    reach = s->extent(rows->front(), end);
  }
  // A trim adds no notes, so only the region's reach is handed to cover.
  const std::vector<LoopNote> none;
  VORN_CO_CHECK(co_await cover(none, reach));
  VORN_CO_CHECK(co_await changed());
  co_return true;
}

Task<Result<bool>> Worker::region_loop(double index, double times) {
  const std::optional<Rows> rows = members(index);
  if (!rows) co_return false;
  if (!std::isfinite(times) || times < 0 || times > lf::max_repeats) co_return false;
  VORN_CO_TRY(bar_beats, co_await bar());
  VORN_CO_TRY(bounds_now, co_await bounds(*rows));
  if (!bounds_now) co_return false;
  const Span span = *bounds_now;
  const double len = span.second - span.first;
  // Zero times means that the loop is to be removed.
  const bool wanted = times > 1e-9;
  std::vector<LoopNote> notes;
  double end = span.second;
  {
    auto s = state.use();
    // Copies to try the new loop end on, so the note limit can be checked before the real layers
    // change.
    std::vector<Layer> group;
    for (const std::size_t m : *rows) group.push_back(s->layers[m]);
    // A region from 4 to 8 looped 2 times asks for 8 + 4 * 2 = 16, which settled_loop_end may
    // still adjust for the group.
    const double target = wanted ? lf::settled_loop_end(group, span.second + len * times, bar_beats) : 0.0;
    // All members must share the region's span, or one loop end wouldn't mean the same number of
    // repeats for each.
    for (const Layer& l : group)
      if (l.span != span) co_return false;
    if (!(len > 0)) co_return false;
    if (wanted && !lf::valid_loop(span, target)) co_return false;
    const bool nothing = std::all_of(group.begin(), group.end(), [&](const Layer& l) {
      return wanted ? (l.loop_end && std::abs(*l.loop_end - target) <= 1e-9) : !l.loop_end;
    });
    if (nothing) co_return false;
    std::size_t after = edit::expanded_total(*s);
    for (Layer& l : group) {
      // Each member's old share is taken out before its new one goes in. The total already
      // includes that share, so the unsigned count can't drop below zero.
      after -= lf::expanded_len(l);
      if (wanted)
        l.loop_end = target;
      else
        l.loop_end.reset();
      after += lf::expanded_len(l);
    }
    if (after > lf::max_notes) co_return false;
    s->remember(edit::label(Label::Loop));
    for (const std::size_t m : *rows) {
      Layer& l = s->layers[m];
      if (wanted && l.span && lf::valid_loop(*l.span, target))
        l.loop_end = target;
      else
        l.loop_end.reset();
      // Taken after the loop end is set, so the list for cover includes the repeats.
      const std::vector<LoopNote> heard = sounding(l);
      notes.insert(notes.end(), heard.begin(), heard.end());
    }
    if (wanted) end = target;
  }
  VORN_CO_CHECK(co_await cover(notes, end));
  VORN_CO_CHECK(co_await changed());
  co_return true;
}

// Cuts each layer in two at the beat: the existing row keeps the earlier part and a new row holds
// the later one.
Task<Result<bool>> Worker::split_part(const Rows& rows, Span span, double beat) {
  {
    auto s = state.use();
    const bool any_audio = std::any_of(rows.begin(), rows.end(), [&](std::size_t m) { return s->layers[m].audio.has_value(); });
    const bool grouped = edit::grouped(s->layers[rows.front()]);
    // Tested before remember, as a take group needs a new id for its right half.
    if (grouped && !s->group_ids_left(1)) co_return false;
    // The new rows go in behind the region's last row, so the indexes in rows stay right during
    // the loop. Rows 1 and 2 get their right parts at 3 and 4.
    std::size_t at = after_region(rows);
    if (any_audio) {
      if (!std::all_of(rows.begin(), rows.end(), [&](std::size_t m) { return s->layers[m].audio.has_value(); }))
        co_return false;
      s->remember(edit::label(Label::Split));
      const std::optional<double> group = grouped ? std::optional<double>(s->fresh_group_id()) : std::nullopt;
      for (const std::size_t m : rows) {
        Layer& l = s->layers[m];
        // Audio members are cut within their own spans, and one that doesn't hold the beat is left
        // whole.
        const Span own = l.span ? *l.span : span;
        if (!(own.first < beat && beat < own.second)) continue;
        l.set_span(Span{own.first, beat});
        Layer right = right_part(l, group, Span{beat, own.second});
        // Both halves keep the same audio at the same place; only their spans differ.
        right.audio = l.audio;
        // The insert can move the vector's storage, so l must not be used after it.
        s->layers.insert(s->layers.begin() + static_cast<std::ptrdiff_t>(at++), std::move(right));
      }
    } else {
      // All members are divided before any is changed, because one member with an empty side
      // refuses the whole split.
      std::vector<std::pair<std::vector<LoopNote>, std::vector<LoopNote>>> sides;
      for (const std::size_t m : rows) {
        auto& side = sides.emplace_back();
        // A note goes by its start: one that rings across the cut stays whole on the left, and one
        // exactly on the beat goes right.
        for (const LoopNote& n : s->layers[m].notes) (n.beat < beat ? side.first : side.second).push_back(n);
        if (side.first.empty() || side.second.empty()) co_return false;
      }
      s->remember(edit::label(Label::Split));
      const std::optional<double> group = grouped ? std::optional<double>(s->fresh_group_id()) : std::nullopt;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        Layer& l = s->layers[rows[i]];
        l.notes = std::move(sides[i].first);
        l.set_span(Span{span.first, beat});
        Layer right = right_part(l, group, Span{beat, span.second});
        right.notes = std::move(sides[i].second);
        right.trimmed = l.trimmed;
        s->layers.insert(s->layers.begin() + static_cast<std::ptrdiff_t>(at++), std::move(right));
      }
    }
  }
  VORN_CO_CHECK(co_await changed());
  co_return true;
}

Task<Result<bool>> Worker::region_split(double index, double beat) {
  const std::optional<Rows> rows = members(index);
  if (!rows || !std::isfinite(beat)) co_return false;
  VORN_CO_TRY(bounds_now, co_await bounds(*rows));
  if (!bounds_now) co_return false;
  const Span span = *bounds_now;
  bool looped = false;
  {
    auto s = state.use();
    // The beat may fall inside a repeat, so the limit is the region's full reach and not just its
    // span.
    const double reach = s->extent(rows->front(), span.second);
    if (!(span.first < beat && beat < reach)) co_return false;
    looped = std::any_of(rows->begin(), rows->end(), [&](std::size_t m) { return s->layers[m].loop_end.has_value(); });
    if (looped) {
      // Every repeat becomes notes of its own: the loop must hold them all.
      std::size_t added = 0;
      // Counts only the notes that the repeats add, since the region's own are already in the
      // loop.
      for (const std::size_t m : *rows) added += lf::expanded_len(s->layers[m]) - s->layers[m].notes.size();
      if (edit::total(*s) + added > lf::max_notes) co_return false;
      // One id to spare beyond the repeats' own.
      if (s->layers[rows->front()].group && !s->group_ids_left(257)) co_return false;
      if (!s->note_ids_left(static_cast<double>(added) + 1)) co_return false;
    }
  }
  if (!looped) co_return co_await split_part(*rows, span, beat);
  // For a looped region, materialize and split_part each follow a remember, and the batch spans
  // both.
  const bool opened = batch_begin();
  std::vector<std::pair<Rows, Span>> parts;
  {
    auto s = state.use();
    s->remember(edit::label(Label::Split));
    parts = s->materialize(*rows);
  }
  std::optional<HostError> failure;
  // A beat on a seam needs no cut: a region from 0 to 4 looped to 12 becomes three parts, so beat
  // 6 cuts the second, while beat 8 already lies between two.
  const auto holds = std::find_if(parts.begin(), parts.end(), [&](const auto& p) {
    return p.second.first + 1e-9 < beat && beat < p.second.second - 1e-9;
  });
  bool cut = false;
  if (holds != parts.end()) {
    auto r = co_await split_part(holds->first, holds->second, beat);
    if (!r)
      failure = r.error();
    else
      cut = *r;
  }
  // split_part reports the change itself when it cuts. Without a cut the repeats have still become
  // regions, so it is reported here.
  if (!failure && !cut) {
    auto d = co_await changed();
    if (!d) failure = d.error();
  }
  if (opened) VORN_CO_CHECK(co_await batch_end());
  if (failure) co_return std::unexpected(*failure);
  // True even when no part was cut, because writing out the repeats changed the loop.
  co_return true;
}

Task<Result<bool>> Worker::region_delete(double index) {
  const std::optional<Rows> rows = members(index);
  if (!rows) co_return false;
  bool empties = false;
  {
    auto s = state.use();
    s->remember(edit::label(Label::Delete));
    // Rows are marked first and dropped in one pass, as erasing them one at a time would shift the
    // indexes that are still to come.
    std::vector<bool> gone(s->layers.size(), false);
    for (const std::size_t m : *rows) gone[m] = true;
    std::vector<Layer> kept;
    for (std::size_t i = 0; i < s->layers.size(); ++i)
      if (!gone[i]) kept.push_back(std::move(s->layers[i]));
    s->layers = std::move(kept);
    // As in delete_note, a running overdub keeps the loop from being emptied.
    empties = s->layers.empty() && s->transport.tag != T::Overdubbing;
  }
  if (empties) {
    const std::string none;
    VORN_CO_CHECK(co_await empty(none));
  } else {
    VORN_CO_CHECK(co_await changed());
  }
  co_return true;
}

Task<Result<std::optional<double>>> Worker::region_duplicate(double index, std::optional<double> to,
                                                             std::optional<double> track) {
  using Answer = std::optional<double>;
  const std::optional<Rows> rows = members(index);
  if (!rows) co_return Answer{};
  VORN_CO_TRY(bounds_now, co_await bounds(*rows));
  if (!bounds_now) co_return Answer{};
  const auto [s0, e0] = *bounds_now;
  double target = 0;
  std::optional<std::size_t> dest;
  {
    auto s = state.use();
    // Without a usable target the copy starts where the region's reach ends, repeats included: a
    // region from 0 to 4 looped to 12 is copied to 12.
    target = (to && std::isfinite(*to)) ? std::max(*to, 0.0) : s->extent(rows->front(), e0);
    dest = track ? slot(*track, s->track_count) : std::nullopt;
  }
  // A take group is copied through a clip, which brings all its takes along and gives them a new
  // group of their own.
  if (rows->size() > 1) {
    const std::uint64_t revision = state.use()->revisions[0];
    VORN_CO_TRY(bar_beats, co_await bar());
    std::optional<RegionClip> clip;
    {
      auto s = state.use();
      // The index may name another region if the loop changed during the wait, so the copy is
      // given up.
      if (s->revisions[0] != revision) co_return Answer{};
      // One index is enough, as copy_regions adds the rest of the group.
      const std::vector<double> named{index};
      clip = edit::copy_regions(*s, named, bar_beats);
    }
    if (!clip) co_return Answer{};
    const std::optional<InstrumentId> no_instrument;
    const std::string label = edit::label(Label::Duplicate);
    VORN_CO_TRY(pasted, co_await paste_complete(*clip, dest, no_instrument, label, target, bar_beats));
    // A pasted group with no active take gives an empty list, which leaves no row to return.
    if (!pasted || pasted->empty()) co_return Answer{};
    co_return Answer(static_cast<double>(pasted->front()));
  }
  std::vector<LoopNote> notes;
  double reach = 0;
  std::size_t new_row = 0, dest_track = 0;
  {
    auto s = state.use();
    const Layer& l = s->layers[rows->front()];
    // Everything in the copy moves by this one distance: a region from 4 to 8 copied to 12 shifts
    // by 8, loop end and audio included.
    const double shift = target - s0;
    Layer copy;
    copy.track = dest ? static_cast<double>(*dest) : l.track;
    dest_track = dest ? *dest : track_index(l.track).value;
    const Span span{target, target + e0 - s0};
    copy.set_span_and_loop(span, l.loop_end ? std::optional<double>(*l.loop_end + shift) : std::nullopt);
    if (l.audio) {
      copy.audio = l.audio;
      copy.audio->at += shift;
    }
    copy.trimmed = l.trimmed;
    reach = copy.loop_end ? *copy.loop_end : span.second;
    if (!(s0 < e0) || reach > lf::max_beat) co_return Answer{};
    // The same rule as in region_move: audio only onto audio tracks, notes only onto others.
    if (copy.audio.has_value() != audio_track(*s, dest_track)) co_return Answer{};
    if (copy.audio && !(std::isfinite(copy.audio->at) && std::abs(copy.audio->at) <= lf::max_beat)) co_return Answer{};
    if (!edit::fits(l.notes, shift)) co_return Answer{};
    // These notes still carry the old ids and beats. They serve only to count the expanded notes
    // and are replaced below, once the copy is certain.
    copy.notes = l.notes;
    if (edit::expanded_total(*s) + lf::expanded_len(copy) > lf::max_notes) co_return Answer{};
    if (!s->note_ids_left(static_cast<double>(l.notes.size()) + 1)) co_return Answer{};
    s->remember(edit::label(Label::Duplicate));
    copy.notes = edit::copies(*s, s->layers[rows->front()].notes, shift);
    // Kept for cover, as the layer is moved into the loop next.
    notes = copy.notes;
    s->layers.push_back(std::move(copy));
    new_row = s->layers.size() - 1;
  }
  VORN_CO_CHECK(co_await cover(notes, reach));
  const Rows made{new_row};
  edit::retarget_layers(*state.use(), made, true, dest_track);
  VORN_CO_CHECK(co_await changed());
  // The answer is the new layer's index, not an id, so it holds only until layers are removed or
  // inserted before it.
  co_return Answer(static_cast<double>(new_row));
}

}  // namespace vorn_core::looper
