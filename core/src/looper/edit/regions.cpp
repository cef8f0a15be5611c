// The timeline's regions: one record per layer, cached per bar length, and
// one live region per track a running pass records into.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/src/saturate.h"
#include "core/src/loop_format/queries.h"
#include "core/src/looper/edit/edit.h"
#include "core/src/looper/looper.h"

namespace vorn_core::looper {

namespace lf = vorn_core::loop_format;
using lf::Layer;
using T = Transport::Tag;

namespace edit {

// Returns one Region for each layer, in layer order, so a region's place in the result equals its
// `layer` index. The state is not const because layers may be given keys on the way.
std::vector<Region> list_regions(State& s, double bar) {
  // A key of 0 marks a layer that has none yet. Keys are stored back in the layer, so a later
  // listing finds the same key even if the layer's index has moved.
  for (Layer& l : s.layers)
    if (l.key == 0) l.key = s.next_key++;
  std::size_t loop_total = 0;
  for (const Layer& l : s.layers) loop_total += lf::expanded_len(l);
  std::vector<Region> out;
  out.reserve(s.layers.size());
  for (std::size_t j = 0; j < s.layers.size(); ++j) {
    const Layer& l = s.layers[j];
    const std::vector<std::size_t> group = s.group_members(j);
    // The span is widened over each member of the take group, so the takes of one group report the
    // same start and end.
    lf::Span bounds = s.layer_bounds(j, bar);
    for (const std::size_t g : group) {
      if (g == j) continue;
      const lf::Span b = s.layer_bounds(g, bar);
      bounds.first = std::min(bounds.first, b.first);
      bounds.second = std::max(bounds.second, b.second);
    }
    const Metrics m = region_metrics(s, j, bounds.first, bounds.second);
    std::size_t extra = 0;
    for (const std::size_t g : group) extra += lf::expanded_len(s.layers[g]) - s.layers[g].notes.size();
    std::uint64_t limit = 256;
    // Loop copies must fit in `lf::max_notes`, after counting what the rest of the loop expands
    // to. With room for 1000 notes and 300 notes per pass the limit is 1000 / 300 = 3. A unit of 0
    // keeps the cap of 256 and avoids dividing by zero.
    if (m.unit != 0) {
      const std::size_t others = loop_total - extra;
      const std::size_t room = others >= lf::max_notes ? 0 : lf::max_notes - others;
      limit = std::min<std::uint64_t>(256, room / m.unit);
    }
    Region r;
    r.track = track_index(l.track).value;
    r.layer = j;
    r.start = bounds.first;
    r.end = bounds.second;
    r.move_limits = {m.lowest, m.highest};
    r.reach = m.reach;
    r.bar = bar;
    r.repeat_limit = limit;
    if (grouped(l)) {
      r.group = l.group;
      r.take = l.take;
      r.active = l.active == true;
    }
    r.take_count = group.size();
    r.audio = l.audio;
    r.key = static_cast<double>(l.key);
    r.loop_end = l.loop_end;
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

// Needs a running pass, since `transport.pass` is dereferenced unchecked. A track beyond `runs`
// gets a default Run.
Region live_region(const State& s, std::size_t t, double beat, double bar) {
  const Pass& pass = *s.transport.pass;
  const Run run = t < pass.runs.size() ? pass.runs[t] : Run{};
  Region r;
  if (run.group != 0) r.group = run.group;
  r.take = run.takes + 1;
  r.take_count = vorn_base::to_u64(run.takes + 1);
  r.active = true;
  r.live = true;
  r.track = t;
  // One past the last stored layer, so this index matches no real one.
  r.layer = s.layers.size();
  r.end = beat;
  r.reach = beat;
  r.bar = bar;
  const bool audio_track = pass.audio_take && pass.audio_track == t;
  if (s.length == 0) {
    r.start = 0;
  } else if (audio_track) {
    r.start = std::max(0.0, std::min(pass.began_at, beat));
  } else {
    double p = std::max(pass.began_at, 0.0);
    if (s.transport.tag == T::Overdubbing && s.punch) p = std::max(p, s.punch->first);
    // Moves the start down to its bar line: 9.5 with bars of 4 gives floor(2.375) * 4 = 8. The
    // 1e-9 keeps a start a rounding error below a line from dropping a whole bar.
    const double b = std::floor(p / pass.bar + 1e-9) * pass.bar;
    r.start = (std::isfinite(b) && b < lf::max_beat) ? std::min(b, beat) : 0.0;
  }
  if (audio_track) {
    double at = pass.audio_beat;
    if (s.length != 0 && s.looping) {
      const double origin = s.cycle ? s.cycle->first : 0.0;
      const double span = s.cycle ? s.cycle->second - s.cycle->first : s.length;
      // Each lap moves the clip's anchor back by one span: a cycle of 4 to 12, audio beat 1 and
      // lap 2 give 4 + 1 - 16 = -11.
      at = origin + pass.audio_beat - pass.lap * span;
    }
    r.audio = lf::AudioClip{*pass.audio_take, at};
  }
  return r;
}

}  // namespace

}  // namespace edit

Task<Result<Response::Regions>> Worker::regions() {
  VORN_CO_TRY(b, co_await bar());
  Response::Regions out;
  {
    auto s = state.use();
    // The revision rises only when the list is rebuilt, so an unchanged number means the same
    // stored regions.
    if (!s->region_cache || s->region_bar != b) {
      s->region_cache = edit::list_regions(*s, b);
      s->region_bar = b;
      ++s->revisions[1];
    }
    out.regions = *s->region_cache;
    out.revision = s->revisions[1];
    if (!s->has_pass()) co_return out;
  }
  VORN_CO_TRY(beat, co_await position());
  // The pass may have ended while `position()` was awaited, so the state is taken again and the
  // pass tested again.
  auto s = state.use();
  if (!s->has_pass()) co_return out;
  const std::size_t current = s->armed;
  // Live regions go into the answer and not the cache, because their end follows the current beat.
  out.regions.push_back(edit::live_region(*s, current, beat, b));
  const Pass& pass = *s->transport.pass;
  if (pass.audio_take && pass.audio_track != current)
    out.regions.push_back(edit::live_region(*s, pass.audio_track, beat, b));
  co_return out;
}

}  // namespace vorn_core::looper
