// Recorded notes becoming layers: new layers and takes, notes merged into
// the pass's layer, and the spans recorded layers cover.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/src/invariant.h"
#include "core/src/loop_format/queries.h"
#include "core/src/loop_format/sanitize.h"
#include "core/src/looper/state.h"

namespace vorn_core::looper {

namespace lf = vorn_core::loop_format;
using lf::Layer;
using lf::LoopNote;
using lf::Span;

namespace {

// Moves a played note onto the grid, keeping where it was played.
void to_grid(LoopNote& n, double q, double length, bool looping) {
  // A grid of zero means none: the note keeps its beat, and no played position is recorded.
  if (q == 0) return;
  // An earlier played position wins over the current beat, so gridding again starts from the
  // performance and does not add up rounding.
  const double r0 = n.raw ? *n.raw : n.beat;
  n.raw = r0;
  // Rounds to the nearest grid line, halves upward. With q 0.5, a note at 1.3 gives floor(2.6 +
  // 0.5) = 3 and lands on 1.5.
  const double g = std::floor(r0 / q + 0.5) * q;
  // A note played before the end can round onto or past it. With length 8 and q 1, a note at 7.6
  // rounds to 8; when looping it goes to 0, otherwise to 7. The small subtraction keeps the line
  // at the end itself from being chosen.
  if (r0 < length && length <= g)
    n.beat = looping ? 0.0 : std::floor((length - 1e-9) / q) * q;
  else
    n.beat = g;
}

}  // namespace

namespace {
// Hands out the current value and then steps. Ids are doubles, so the limit guards the range in
// which whole numbers stay exact.
double fresh(double& counter) {
  const double id = counter;
  counter += 1;
  VORN_INVARIANT(counter <= lf::max_id, "an id counter ran past the exact ids");
  return id;
}
}  // namespace

double State::fresh_note_id() { return fresh(next_note); }
double State::fresh_group_id() { return fresh(next_group); }

namespace {
bool left(double counter, double count) noexcept {
  return std::isfinite(counter) && counter >= 1 && counter <= lf::max_id && std::floor(counter) == counter &&
         counter + count - 1 <= lf::max_id;
}
}  // namespace

bool State::note_ids_left(double count) const noexcept { return left(next_note, count); }
bool State::group_ids_left(double count) const noexcept { return left(next_group, count); }

// Ids come first, then the grid, then the span, because recorded_span must see the beats as they
// will be stored. The notes are moved into the layer only after that last read.
void State::add_layer(std::vector<LoopNote> notes, bool take, std::optional<double> end) {
  for (LoopNote& n : notes) n.id = fresh_note_id();
  Layer layer;
  layer.track = static_cast<double>(armed);
  if (take) {
    if (has_pass() && armed < transport.pass->runs.size()) {
      // Takes of one pass on one track share a group, made at the first take, when the run's group
      // is still 0. Three takes in a pass are numbered 1, 2 and 3 under one id, and settle later
      // makes the last one active.
      Run& r = transport.pass->runs[armed];
      if (r.group == 0) r.group = fresh_group_id();
      r.takes += 1;
      layer.group = r.group;
      layer.take = r.takes;
    } else {
      layer.group = fresh_group_id();
      layer.take = 1;
    }
    layer.active = false;
  }
  const double q = armed < quantize.size() ? quantize[armed] : 0.0;
  for (LoopNote& n : notes) to_grid(n, q, length, looping);
  layer.span = recorded_span(notes, end);
  layer.notes = std::move(notes);
  layers.push_back(std::move(layer));
}

// Joins later notes of a pass to the layer its first notes made. That layer is found through the
// id of a note in it, not by index, because rows can shift. If that note is gone, or the layer has
// become audio or grouped, a new layer is made and becomes the target.
void State::merge_pass(std::vector<LoopNote> notes, std::optional<double> end) {
  if (has_pass() && transport.pass->merge_key != 0) {
    const double key = transport.pass->merge_key;
    const auto it = std::find_if(layers.begin(), layers.end(), [&](const Layer& l) {
      return l.track == static_cast<double>(armed) && !l.audio && !l.group &&
             std::any_of(l.notes.begin(), l.notes.end(), [&](const LoopNote& n) { return n.id == key; });
    });
    if (it != layers.end()) {
      const double q = armed < quantize.size() ? quantize[armed] : 0.0;
      for (LoopNote& n : notes) {
        n.id = fresh_note_id();
        to_grid(n, q, length, looping);
        it->notes.push_back(n);
        // The note must already be in the layer, since it is passed by its index.
        include_note_in_span(static_cast<std::size_t>(it - layers.begin()), it->notes.size() - 1);
      }
      return;
    }
  }
  add_layer(std::move(notes), false, end);
  // Read back from the stored layer because add_layer is what assigns the ids. An empty batch
  // leaves the key as it was.
  if (has_pass() && !layers.back().notes.empty()) transport.pass->merge_key = layers.back().notes.front().id;
}

// Without a given end, the span runs from the bar in which the pass began to the whole beat after
// the last note, at least one beat. Begun at 9.3 with bar 4 and a last note ending at 10.2, it is
// 8 to 11.
std::optional<Span> State::recorded_span(const std::vector<LoopNote>& notes, std::optional<double> end) const {
  double s0 = has_pass() ? transport.pass->began_at : 0.0;
  s0 = std::max(s0, 0.0);
  if (transport.tag == Transport::Tag::Overdubbing && punch) s0 = std::max(s0, punch->first);
  const double bar = has_pass() ? transport.pass->bar : 4.0;
  double start = 0, stop = 0;
  if (end) {
    start = looping ? window_origin() : 0.0;
    stop = std::min(*end, lf::max_beat);
  } else {
    start = std::floor(s0 / bar + 1e-9) * bar;
    double m = start + 1;
    if (!notes.empty()) {
      m = -std::numeric_limits<double>::infinity();
      for (const LoopNote& n : notes) m = std::max(m, n.beat + n.duration);
    }
    stop = std::max(start + 1, std::ceil(m - 1e-9));
  }
  // Widening comes before clamping, so a note may stretch the span but not push it below zero or
  // past max_beat.
  for (const LoopNote& n : notes) {
    start = std::min(start, n.beat);
    stop = std::max(stop, n.beat + n.duration);
  }
  start = std::max(start, 0.0);
  stop = std::min(stop, lf::max_beat);
  if (std::isfinite(start) && std::isfinite(stop) && start < stop) return Span{start, stop};
  return std::nullopt;
}

// Works in three steps: propose a bar-aligned span for each layer that has notes but no span, join
// proposals within a take group, then store those that pass the range check.
void State::backfill_spans(double bar) {
  std::vector<std::optional<Span>> proposals(layers.size());
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const Layer& l = layers[i];
    if (l.span || l.notes.empty()) continue;
    double lo = std::numeric_limits<double>::infinity(), hi = 0;
    for (const LoopNote& n : l.notes) {
      lo = std::min(lo, n.beat);
      hi = std::max(hi, n.beat + n.duration);
    }
    hi = std::max(hi, 0.0);
    const double start = std::min(length, std::floor(lo / bar) * bar);
    const double stop = std::min(length, std::ceil(hi / bar - 1e-9) * bar);
    const double top = std::max(start, stop);
    // The length may squeeze a proposal to nothing. Notes from 5 to 9.5 with bar 4 give 4 to 12 at
    // length 16, but 0 to 0 at length 0; the second branch then ignores the length and gives 4 to
    // 12 again.
    if (std::isfinite(start) && start >= 0 && start < top && top <= lf::max_beat) {
      proposals[i] = Span{start, top};
    } else {
      const double s = std::min(std::floor(lo / bar) * bar, lf::max_beat);
      proposals[i] = Span{s, std::max(s, std::min(std::ceil(hi / bar - 1e-9) * bar, lf::max_beat))};
    }
  }
  std::vector<std::optional<Span>> joined = proposals;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (!proposals[i] || !layers[i].group || *layers[i].group == 0) continue;
    Span u = *proposals[i];
    for (std::size_t j = 0; j < layers.size(); ++j) {
      if (layers[j].group != layers[i].group) continue;
      // A member that already has a span widens the union but keeps its own span, since only
      // layers with a proposal are written.
      const std::optional<Span> m = proposals[j] ? proposals[j] : layers[j].span;
      if (!m) continue;
      u.first = std::min(u.first, m->first);
      u.second = std::max(u.second, m->second);
    }
    joined[i] = u;
  }
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const std::optional<Span>& p = joined[i];
    if (p && std::isfinite(p->first) && p->first >= 0 && p->second > p->first && p->second <= lf::max_beat)
      layers[i].set_span(*p);
  }
}

}  // namespace vorn_core::looper
