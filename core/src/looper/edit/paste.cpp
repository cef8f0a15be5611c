// The region clipboard in the loop: copying layers into a clip, pasting a
// clip (or loose regions) as new layers, and placing a checked clip.
#include <algorithm>
#include <cmath>
#include <map>

#include "base/src/saturate.h"
#include "core/src/loop_format/queries.h"
#include "core/src/loop_format/sanitize.h"
#include "core/src/looper/edit/edit.h"
#include "core/src/looper/looper.h"
#include "core/src/looper/region_clip/clip.h"

namespace vorn_core::looper {

namespace lf = vorn_core::loop_format;
namespace rc = region_clip;
using edit::Label;
using lf::Layer;
using lf::LoopNote;
using lf::Span;
using T = Transport::Tag;
using Pasted = std::optional<std::vector<std::uint64_t>>;

namespace edit {

// Gathers the rows first, then writes each position relative to the earliest start among them, so
// the clip can be placed at any beat.
std::optional<RegionClip> copy_regions(const State& s, const std::vector<double>& indexes, double bar) {
  std::vector<std::size_t> rows;
  // Keeps the order of first mention and drops repeats, so naming two takes of one group copies
  // the group once.
  const auto collect = [&](std::size_t r) {
    if (std::find(rows.begin(), rows.end(), r) == rows.end()) rows.push_back(r);
  };
  for (const double x : indexes) {
    // An index that names no layer is skipped; the rest are still copied.
    const std::optional<std::size_t> row = slot(x, s.layers.size());
    if (!row) continue;
    const Layer& l = s.layers[*row];
    if (grouped(l)) {
      // A group that is being recorded into is left out whole.
      if (recording_into(s, *l.group)) continue;
      for (const std::size_t m : s.group_members(*row)) collect(m);
    } else {
      collect(*row);
    }
  }
  if (rows.empty()) return std::nullopt;
  // Infinity is replaced in the first round, as rows isn't empty here.
  double z = std::numeric_limits<double>::infinity();
  // Regions at 8 to 12 and 16 to 20 give z = 8 and are stored as 0 to 4 and 8 to 12.
  for (const std::size_t r : rows) z = std::min(z, s.layer_bounds(r, bar).first);
  RegionClip clip{std::string(rc::clip_kind), rc::clip_version, {}};
  for (const std::size_t r : rows) {
    const Layer& l = s.layers[r];
    const Span b = s.layer_bounds(r, bar);
    rc::ClipRegion region;
    region.track = track_index(l.track).value;
    region.start = b.first - z;
    region.end = b.second - z;
    // This may be negative: a region from 4 to 8 whose audio sits at 0, as the right half of a
    // split can have, is stored with at = -4.
    if (l.audio) region.audio = lf::AudioClip{l.audio->id, l.audio->at - z};
    if (l.loop_end) region.loop_end = *l.loop_end - z;
    // A layer whose group is 0 is ungrouped: its region carries no group,
    // which the clip's rules would refuse.
    if (grouped(l)) {
      region.group = l.group;
      region.take = l.take;
      region.active = l.active;
    }
    const bool windowed = l.trimmed == true && l.span;
    for (const LoopNote& n : l.notes) {
      // Notes hidden by a trim don't travel with the clip.
      if (windowed && !lf::sounds(l, n)) continue;
      rc::RegionClipNote c{n.beat - z, n.duration, n.midi, n.velocity, std::nullopt};
      // The raw beat shifts by the same amount, so the distance between played and snapped
      // position survives the copy.
      if (n.raw) c.raw = *n.raw - z;
      region.notes.push_back(c);
    }
    clip.regions.push_back(std::move(region));
  }
  // The finished clip is checked as a whole; if it breaks the rules, nothing is returned rather
  // than a part of it.
  if (!rc::valid(clip, s.track_count)) return std::nullopt;
  return clip;
}

}  // namespace edit

namespace {

std::size_t repeats_of(const rc::ClipRegion& r) {
  // A loop end no more than epsilon past the region's end means no repeats.
  if (!r.loop_end || !(*r.loop_end > r.end + lf::epsilon)) return 0;
  // A partial repeat counts as a full one: a region from 0 to 4 looped to 10 gives 6 / 4 = 1.5, so
  // 2. The epsilon stops a rounding error from adding one. The region must have a length above
  // zero, as it is the divisor.
  const double n = std::ceil((*r.loop_end - r.end) / (r.end - r.start) - lf::epsilon);
  return vorn_base::to_usize(n);
}

}  // namespace

Task<Result<std::optional<RegionClip>>> Worker::regions_copy(const std::vector<double>& indexes) {
  // The indexes refer to the loop as it is now. If the revision moves while the bar length is
  // awaited, they may name other layers, so the copy is given up.
  const std::uint64_t revision = state.use()->revisions[0];
  VORN_CO_TRY(b, co_await bar());
  auto s = state.use();
  if (s->revisions[0] != revision) co_return std::optional<RegionClip>{};
  co_return edit::copy_regions(*s, indexes, b);
}

// A complete clip goes to paste_complete with its groups, loops and audio. Loose regions are
// handled here and become plain note layers.
Task<Result<Pasted>> Worker::regions_paste(const std::optional<PastedClip>& clip, std::optional<double> track,
                                           std::optional<double> beat) {
  {
    auto s = state.use();
    if (s->transport.tag == T::Recording || !clip) co_return Pasted{};
  }
  VORN_CO_TRY(b, co_await bar());
  double at = 0;
  // A missing or non-finite beat falls back to the current position; a negative one becomes 0.
  if (beat && std::isfinite(*beat)) {
    at = std::max(*beat, 0.0);
  } else {
    VORN_CO_TRY(p, co_await position());
    at = std::max(p, 0.0);
  }
  if (clip->complete) {
    const rc::Clip& k = *clip->complete;
    std::optional<std::size_t> dest;
    if (track) dest = slot(*track, state.use()->track_count);
    const std::optional<Span> limits = rc::placement_limits(k);
    if (!limits) co_return Pasted{};
    // A beat below the lower limit is raised to it, but one above the upper limit refuses the
    // paste.
    at = std::max(at, limits->first);
    if (at > limits->second) co_return Pasted{};
    const std::optional<InstrumentId> no_instrument;
    const std::string label = edit::label(Label::Paste);
    co_return co_await paste_complete(k, dest, no_instrument, label, at, b);
  }
  std::vector<LoopNote> pasted;
  double end = 0;
  std::vector<std::uint64_t> made;
  {
    auto s = state.use();
    // What passes the checks is gathered here first, so the loop stays untouched until nothing can
    // refuse the paste any more.
    struct Kept {
      std::vector<rc::RegionClipNote> notes;
      std::optional<Span> span;
      std::size_t track = 0;
    };
    // A region with no track, or one that doesn't exist, counts as track 0.
    const auto source = [&](const std::optional<double>& t) { return t ? slot(*t, s->track_count).value_or(0) : 0; };
    std::size_t lowest = SIZE_MAX;
    for (const rc::PastedRegion& r : clip->regions) lowest = std::min(lowest, source(r.track));
    const std::optional<std::size_t> to = track ? slot(*track, s->track_count) : std::nullopt;
    // The lowest source track lands on the requested one and the others keep their distance:
    // regions from tracks 1 and 3 pasted on 2 go to 2 and 4. Doubles are used because the shift
    // can be negative.
    const double shift = to && lowest != SIZE_MAX ? static_cast<double>(*to) - static_cast<double>(lowest) : 0.0;
    std::vector<Kept> kept;
    std::size_t count = 0;
    for (const rc::PastedRegion& r : clip->regions) {
      Kept k;
      if (r.span) {
        // A moved span that doesn't fit refuses the whole paste, while an unusable note further
        // down is merely dropped.
        const Span moved{r.span->first + at, r.span->second + at};
        if (!(std::isfinite(moved.first) && std::isfinite(moved.second) && 0 <= moved.first &&
              moved.first < moved.second && moved.second <= lf::max_beat))
          co_return Pasted{};
        k.span = moved;
      }
      for (const rc::RegionClipNote& n : r.notes) {
        const bool ok = std::isfinite(n.beat) && std::isfinite(n.duration) && std::isfinite(n.midi) &&
                        std::isfinite(n.velocity) && n.beat >= 0 && n.midi >= 0 && n.midi <= 127 &&
                        std::floor(n.midi) == n.midi && n.duration > 0 && n.beat + at < lf::max_beat;
        if (ok) k.notes.push_back(n);
      }
      // A region with no usable note left makes no layer, so notes.front() below is always valid.
      if (k.notes.empty()) continue;
      const double t = static_cast<double>(source(r.track)) + shift;
      // Tracks pushed past the end are gathered on the last one.
      k.track = std::min(vorn_base::to_usize(t), s->track_count - 1);
      count += k.notes.size();
      kept.push_back(std::move(k));
    }
    if (kept.empty() || edit::total(*s) + count > lf::max_notes) co_return Pasted{};
    if (!s->note_ids_left(static_cast<double>(count))) co_return Pasted{};
    s->remember(edit::label(Label::Paste));
    for (Kept& k : kept) {
      std::vector<LoopNote> notes;
      for (const rc::RegionClipNote& n : k.notes) {
        // Each note gets a new id and starts with no raw beat. Durations are raised to at least
        // 0.02.
        LoopNote x{s->fresh_note_id(), n.beat + at, std::clamp(n.duration, 0.02, lf::max_beat), n.midi,
                   std::clamp(n.velocity, 0.0, 1.0), std::nullopt};
        notes.push_back(x);
      }
      // The track's grid is applied before the span is worked out, so the bars below are taken
      // from the notes' final places.
      edit::retarget(*s, notes, k.track);
      Layer l;
      l.track = static_cast<double>(k.track);
      if (k.span) {
        l.span = k.span;
        end = std::max(end, k.span->second);
      } else {
        // Without a span, the layer gets the whole bars around its notes: in 4-beat bars, notes at
        // 5 to 6 and 9 to 11 give m = 5 and top = 11, so 4 to 12.
        double m = notes.front().beat, top = 0;
        for (const LoopNote& n : notes) {
          m = std::min(m, n.beat);
          top = std::max(top, n.beat + n.duration);
        }
        const double start = std::min(lf::max_beat, std::floor(m / b) * b);
        const double stop = std::max(start, std::min(lf::max_beat, std::ceil(top / b - 1e-9) * b));
        if (std::isfinite(start) && start >= 0 && start < stop) l.span = Span{start, stop};
      }
      // The copy for cover must be taken before the notes are moved into the layer.
      pasted.insert(pasted.end(), notes.begin(), notes.end());
      l.notes = std::move(notes);
      s->layers.push_back(std::move(l));
      made.push_back(s->layers.size() - 1);
    }
  }
  VORN_CO_CHECK(co_await cover(pasted, end));
  {
    auto s = state.use();
    if (s->transport.tag == T::Empty) {
      s->transport = Transport::paused();
      s->position = 0;
      s->launch = Launch::None;
    }
  }
  VORN_CO_CHECK(co_await changed());
  co_return Pasted(std::move(made));
}

// Everything up to remember only checks and prepares, so a refusal leaves the loop as it was.
// After that nothing in the block refuses.
Task<Result<Pasted>> Worker::paste_complete(const RegionClip& clip, std::optional<std::size_t> track,
                                            const std::optional<InstrumentId>& instrument, const std::string& label,
                                            double beat, double bar) {
  std::vector<std::uint64_t> answer;
  {
    auto s = state.use();
    if (!rc::valid(clip, s->track_count)) co_return Pasted{};
    std::size_t notes = 0;
    // The limit counts notes with their repeats written out, not just the stored ones.
    std::size_t expanded = edit::expanded_total(*s);
    std::vector<double> groups;
    for (const rc::ClipRegion& r : clip.regions) {
      notes += r.notes.size();
      // A region of 10 notes with 2 repeats takes 10 * 3 = 30 from the limit.
      expanded += r.notes.size() * (1 + repeats_of(r));
      if (r.group && std::find(groups.begin(), groups.end(), *r.group) == groups.end()) groups.push_back(*r.group);
    }
    if (expanded > lf::max_notes) co_return Pasted{};
    const std::size_t in_use = s->growing_tracks ? s->tracks_in_use() : s->track_count;
    if (instrument) {
      if (!track || s->has_pass() || s->batch != 2) co_return Pasted{};
      const std::size_t d = *track;
      // The target may be a track in use or the very next one, never one further on, so no gap
      // arises.
      if (d >= s->track_count || d > in_use) co_return Pasted{};
      if (instrument->empty() || instrument->size() > 200) co_return Pasted{};
      if (clip.regions.size() != 1 || clip.regions.front().audio) co_return Pasted{};
      // A track already in use is accepted only if it is an unmuted, unquantized MIDI track with
      // no layers and no different instrument.
      if (d < in_use) {
        const bool used = std::any_of(s->layers.begin(), s->layers.end(), [&](const Layer& l) { return l.track == static_cast<double>(d); });
        if (s->muted[d] || s->quantize[d] != 0 || s->kinds[d] != lf::TrackKind::Midi || used) co_return Pasted{};
        if (s->instruments[d] && *s->instruments[d] != *instrument) co_return Pasted{};
      }
    }
    if (!s->note_ids_left(static_cast<double>(notes))) co_return Pasted{};
    if (!groups.empty() && !s->group_ids_left(static_cast<double>(groups.size()))) co_return Pasted{};
    const std::optional<Span> limits = rc::placement_limits(clip);
    // The beat is refused rather than clamped here; regions_paste raises it to the lower limit
    // before calling.
    if (!limits || !std::isfinite(beat) || beat < limits->first || beat > limits->second) co_return Pasted{};
    std::uint64_t lowest = UINT64_MAX;
    for (const rc::ClipRegion& r : clip.regions) lowest = std::min(lowest, r.track);
    const double shift = track ? static_cast<double>(*track) - static_cast<double>(lowest) : 0.0;
    std::vector<Layer> made;
    double reach = 0;
    for (const rc::ClipRegion& r : clip.regions) {
      Layer l;
      for (const rc::RegionClipNote& n : r.notes) {
        // The id stays 0 until the paste is certain, so the refusals below use up no ids.
        LoopNote x{0, n.beat + beat, n.duration, n.midi, n.velocity, std::nullopt};
        if (n.raw) x.raw = *n.raw + beat;
        l.notes.push_back(x);
        reach = std::max(reach, n.beat + beat + n.duration);
      }
      l.track = std::clamp(static_cast<double>(r.track) + shift, 0.0, static_cast<double>(s->track_count - 1));
      l.group = r.group;
      l.take = r.take;
      l.active = r.active;
      if (r.audio) l.audio = lf::AudioClip{r.audio->id, r.audio->at + beat};
      l.set_span_and_loop(Span{r.start + beat, r.end + beat},
                          r.loop_end ? std::optional<double>(*r.loop_end + beat) : std::nullopt);
      // The farthest beat needed is the loop end where there is one, else the region's end, unless
      // a note rings on beyond it.
      reach = std::max(reach, (r.loop_end ? *r.loop_end : r.end) + beat);
      made.push_back(std::move(l));
    }
    // When the loop's end is set, a paste that brings an instrument may not make the loop longer.
    if (instrument && s->end_set && reach > s->length) co_return Pasted{};
    for (const Layer& l : made) {
      const bool audio_dest = s->kinds[track_index(l.track).value] == lf::TrackKind::Audio;
      // Audio needs an audio track and the audio setting turned on; notes need a track that isn't
      // audio.
      if (l.audio ? !(audio_dest && s->settings.audio) : audio_dest) co_return Pasted{};
    }
    s->remember(label);
    if (instrument) {
      const std::size_t x = track_index(made.front().track).value;
      // Only the next unused track is reset and taken into use, and it starts with the armed
      // track's sound. A track already in use keeps its own.
      if (x == in_use && s->growing_tracks) {
        s->reset_track(x);
        s->use_tracks(x + 1);
        const std::size_t sel = s->armed;
        if (s->sound && x < s->sound->tracks.size() && sel < s->sound->tracks.size())
          s->sound->tracks[x] = s->sound->tracks[sel];
      }
      s->instruments[x] = *instrument;
    }
    // Maps each group id in the clip to a new one. Two takes of group 3 get the same new id, so
    // they stay together without joining a group 3 already in the loop.
    std::map<double, double> renamed;
    for (Layer& l : made) {
      for (LoopNote& n : l.notes) {
        n.id = s->fresh_note_id();
      }
      if (l.group) {
        auto it = renamed.find(*l.group);
        if (it == renamed.end()) {
          it = renamed.emplace(*l.group, s->fresh_group_id()).first;
        }
        l.group = it->second;
      }
      // Decided before the layer is moved away. Inactive takes are pasted too but left out of the
      // answer.
      const bool plays = !l.group || l.active == true;
      s->layers.push_back(std::move(l));
      if (plays) answer.push_back(s->layers.size() - 1);
    }
    // The loop only ever grows here, and the 1e-9 keeps a rounding error at the very end from
    // adding a bar.
    if (reach > s->length + 1e-9) s->length = std::min(lf::max_beat, round_up(reach, bar));
    if (s->transport.tag == T::Empty) {
      s->transport = Transport::paused();
      s->position = 0;
      s->launch = Launch::None;
    }
    std::vector<std::size_t> rows;
    // The layers in made have been moved from, but its size still tells how many rows at the tail
    // are new.
    for (std::size_t i = s->layers.size() - made.size(); i < s->layers.size(); ++i) rows.push_back(i);
    edit::retarget_layers(*s, rows, false, 0);
  }
  VORN_CO_CHECK(co_await changed());
  co_return Pasted(std::move(answer));
}

}  // namespace vorn_core::looper
