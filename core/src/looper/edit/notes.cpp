// Note edits: listing, adding, changing, deleting and quantizing the notes of
// the loop's layers.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/src/loop_format/queries.h"
#include "core/src/loop_format/sanitize.h"
#include "core/src/looper/edit/edit.h"
#include "core/src/looper/looper.h"

namespace vorn_core::looper {

namespace lf = vorn_core::loop_format;
using edit::Label;
using lf::Layer;
using lf::LoopNote;
using T = Transport::Tag;

namespace {

// A NaN or infinite number counts as missing, the same as an empty optional.
bool present(const std::optional<double>& x) { return x && std::isfinite(*x); }

// A track index past the end of the list gives 0, which quantize() uses for no grid.
double grid_of(const State& s, const Layer& l) {
  const std::size_t t = track_index(l.track).value;
  return t < s.quantize.size() ? s.quantize[t] : 0.0;
}

// Both edges sit epsilon early, so spans that touch, such as 0 to 4 and 4 to 8, never both claim a
// note: one a hair before 4 belongs to the second span only.
bool in_window(double beat, const lf::Span& span) {
  return span.first - lf::epsilon <= beat && beat < span.second - lf::epsilon;
}

// Where an added note goes: the newest open layer of the track whose span
// holds it, else the newest open layer unless it is trimmed; none for a new
// layer. The flag says whether the span widens.
std::optional<std::pair<std::size_t, bool>> home(const State& s, double track, double beat) {
  std::optional<std::size_t> newest;
  for (std::size_t i = s.layers.size(); i > 0; --i) {
    const Layer& l = s.layers[i - 1];
    // Only an explicit false shuts a layer out; a layer with no active flag stays open.
    if (l.track != track || l.audio || l.active == false) continue;
    if (!newest) newest = i - 1;
    // The walk runs from the back, so the first hit is the newest. A trimmed layer may take the
    // note, but its span then stays as it is.
    if (l.span && in_window(beat, *l.span)) return std::pair{i - 1, l.trimmed != true};
  }
  // No span holds the beat, so the newest open layer must widen to take it, which a trimmed one
  // may not do.
  if (newest && s.layers[*newest].trimmed != true) return std::pair{*newest, true};
  return std::nullopt;
}

// The span is the whole bars around the note: with 4-beat bars, beat 5 and duration 1 give
// floor(1.25) * 4 = 4 to ceil(1.5) * 4 = 8.
Layer new_layer(double track, const LoopNote& n, double bar) {
  Layer l;
  l.track = track;
  l.notes.push_back(n);
  double start = std::min(std::floor(n.beat / bar) * bar, lf::max_beat);
  // The 1e-9 keeps a note that ends on a bar line from claiming another bar through rounding: an
  // end of 8 in 4-beat bars stays 8.
  double end = std::min(std::ceil((n.beat + n.duration) / bar - 1e-9) * bar, lf::max_beat);
  end = std::max(end, start);
  // If capping at max_beat leaves no room between start and end, the layer goes without a span.
  if (std::isfinite(start) && std::isfinite(end) && 0 <= start && start < end && end <= lf::max_beat)
    l.span = lf::Span{start, end};
  return l;
}

}  // namespace

Response::Notes Worker::notes(bool all) {
  auto s = state.use();
  Response::Notes out;
  out.revision = s->revisions[0];
  for (std::size_t i = 0; i < s->layers.size(); ++i) {
    const Layer& l = s->layers[i];
    const bool group = edit::grouped(l);
    // An inactive take is left out unless the caller asks for everything.
    if (!all && group && l.active != true) continue;
    const bool windowed = l.trimmed == true && l.span;
    for (const LoopNote& n : l.notes) {
      // The raw beat counts too, so a note that the grid pulled just outside a trimmed window is
      // still listed.
      const bool inside = !windowed || in_window(n.beat, *l.span) || (n.raw && in_window(*n.raw, *l.span));
      if (!all && !inside) continue;
      DrawnNote d;
      d.id = n.id;
      d.beat = n.beat;
      d.duration = n.duration;
      d.midi = n.midi;
      d.velocity = n.velocity;
      d.raw = n.raw;
      d.track = track_index(l.track).value;
      d.layer = i;
      if (group) {
        d.group = l.group;
        d.take = l.take;
      }
      // Reached with inside false only when all is set. A note outside the window is drawn
      // inactive even in an active take.
      if (!inside)
        d.active = false;
      else if (group)
        d.active = l.active.value_or(false);
      out.notes.push_back(std::move(d));
    }
  }
  return out;
}

namespace {

// Callers test this before they file an undo step, so an edit with no finite value leaves no empty
// step behind.
bool changes(const NoteChange& c) {
  return present(c.beat) || present(c.midi) || present(c.duration) || present(c.velocity);
}

// Files the step and fits the note at (layer, note).
void apply_edit(State& s, std::pair<std::size_t, std::size_t> at, const NoteChange& change) {
  // The step is filed before the note changes, so it precedes the edit it stands for.
  s.remember(edit::label(Label::Edit));
  Layer& l = s.layers[at.first];
  edit::fit_note(l.notes[at.second], change, s.looping, grid_of(s, l), s.length);
  // Only a new beat or duration can carry the note past the layer's span; pitch and velocity edits
  // leave the span alone.
  if ((change.beat || change.duration) && l.span) s.include_note_in_span(at.first, at.second);
}

// Where each named id first occurs, found in one walk of the loop: a list of
// edits names a few of many notes, and edits never move a note.
std::unordered_map<double, std::pair<std::size_t, std::size_t>> places(const State& s, const std::vector<NoteEdit>& edits) {
  std::unordered_map<double, std::pair<std::size_t, std::size_t>> out;
  // The flag turns true once the id has been found.
  std::unordered_map<double, bool> wanted;
  wanted.reserve(edits.size());
  // NaN equals nothing, itself included, so it could never be found and would keep the walk below
  // from stopping early. Repeated ids share one entry, and -0 is stored as 0.
  for (const NoteEdit& e : edits)
    if (e.id && !std::isnan(*e.id)) wanted.emplace(*e.id == 0 ? 0.0 : *e.id, false);
  out.reserve(wanted.size());
  for (std::size_t i = 0; i < s.layers.size() && out.size() < wanted.size(); ++i) {
    const auto& notes = s.layers[i].notes;
    for (std::size_t j = 0; j < notes.size(); ++j) {
      const auto w = wanted.find(notes[j].id);
      // A later note with the same id is passed over, so the first one wins.
      if (w == wanted.end() || w->second) continue;
      w->second = true;
      out.emplace(w->first, std::pair{i, j});
    }
  }
  return out;
}

}  // namespace

Task<Result<bool>> Worker::edit_note(double id, const NoteChange& change) {
  {
    auto s = state.use();
    const auto found = edit::find_note(*s, id);
    // Returning here, before apply_edit, keeps an unknown id or an empty change out of the undo
    // history.
    if (!found || !changes(change)) co_return false;
    apply_edit(*s, *found, change);
  }
  VORN_CO_CHECK(co_await changed());
  co_return true;
}

Task<Result<double>> Worker::edit_notes(const std::vector<NoteEdit>& edits) {
  // True only when this call opened the batch. Under a batch that was already open, ending it is
  // left to whoever opened it.
  const bool opened = batch_begin();
  double count = 0;
  std::optional<HostError> failure;
  // One lookup serves the whole list because edits neither add, remove nor reorder notes;
  // delete_notes can't do this.
  const auto at = places(*state.use(), edits);
  for (const NoteEdit& e : edits) {
    if (!e.id) continue;
    {
      auto s = state.use();
      const auto found = at.find(*e.id);
      // Unknown ids and empty changes are skipped without ending the run or adding to the count.
      if (found == at.end() || !changes(e.change)) continue;
      apply_edit(*s, found->second, e.change);
    }
    auto r = co_await changed();
    if (!r) {
      // The error is kept rather than returned at once, so that the batch opened above is still
      // closed.
      failure = r.error();
      break;
    }
    count += 1;
  }
  if (opened) VORN_CO_CHECK(co_await batch_end());
  if (failure) co_return std::unexpected(*failure);
  co_return count;
}

// Works in two steps: the first block fits the note and picks its layer, the second stores it. The
// bar length is awaited between them, outside both blocks.
Task<Result<std::optional<double>>> Worker::add_note(double track, const AddedNote& note) {
  LoopNote n;
  std::optional<std::pair<std::size_t, bool>> target;
  bool no_length = false;
  {
    auto s = state.use();
    const std::optional<std::size_t> t = slot(track, s->track_count);
    if (!t || s->transport.tag == T::Recording || s->kinds[*t] == lf::TrackKind::Audio) co_return std::nullopt;
    if (!present(note.beat) || !present(note.midi)) co_return std::nullopt;
    // The loader takes at most this many notes: one more and the loop could
    // no longer be saved.
    if (edit::total(*s) >= lf::max_notes) co_return std::nullopt;
    // All refusals come before remember, so a refused note costs neither an undo step nor an id.
    if (!s->note_ids_left(1)) co_return std::nullopt;
    s->remember(edit::label(Label::Add));
    n.id = s->fresh_note_id();
    // One beat is the length the note starts with before fit_note applies the requested duration.
    n.duration = 1;
    n.velocity = present(note.velocity) ? std::clamp(*note.velocity, 0.0, 1.0) : 0.7;
    // The velocity is left out because it has been set and clamped just above.
    edit::fit_note(n, NoteChange{note.beat, note.midi, note.duration, std::nullopt}, s->looping, s->quantize[*t],
                   s->length);
    no_length = s->length == 0;
    // The layer is chosen by the fitted beat, not the requested one, since the grid may have moved
    // the note into another span.
    target = home(*s, track, n.beat);
  }
  // The 4 is never used in a sum: bar_beats is read only when the loop has no length or the note
  // needs a new layer, and both cases fetch the real value.
  double bar_beats = 4;
  if (no_length || !target) {
    VORN_CO_TRY(b, co_await bar());
    bar_beats = b;
  }
  {
    auto s = state.use();
    // The first note sets the loop's length in bars. The cap is itself a whole number of bars, so
    // a loop near max_beat still ends on a bar line.
    if (no_length)
      s->length = std::min(std::floor(lf::max_beat / bar_beats) * bar_beats, round_up(n.beat + n.duration, bar_beats));
    if (target) {
      Layer& l = s->layers[target->first];
      l.notes.push_back(n);
      // The note must already be in the layer, since the span is widened by the note's index.
      if (target->second) s->include_note_in_span(target->first, l.notes.size() - 1);
    } else {
      s->layers.push_back(new_layer(track, n, bar_beats));
    }
    if (s->transport.tag == T::Empty) {
      s->enter(Transport::paused());
      s->position = 0;
    }
  }
  VORN_CO_CHECK(co_await changed());
  co_return std::optional<double>(n.id);
}

Task<Result<bool>> Worker::delete_note(double id) {
  bool empties = false;
  {
    auto s = state.use();
    const auto found = edit::find_note(*s, id);
    if (!found) co_return false;
    s->remember(edit::label(Label::Delete));
    auto& notes = s->layers[found->first].notes;
    notes.erase(notes.begin() + static_cast<std::ptrdiff_t>(found->second));
    // A layer leaves with its last note, and the layers after it move down by one index.
    if (notes.empty()) s->layers.erase(s->layers.begin() + static_cast<std::ptrdiff_t>(found->first));
    // While overdubbing, losing the last layer doesn't empty the loop; it is reported as an
    // ordinary change.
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

Task<Result<double>> Worker::delete_notes(const std::vector<double>& ids) {
  const bool opened = batch_begin();
  double count = 0;
  std::optional<HostError> failure;
  for (const double id : ids) {
    // Each id is looked up afresh, because an earlier deletion may have shifted notes and layers.
    // An id that isn't found gives false and isn't counted.
    auto r = co_await delete_note(id);
    if (!r) {
      failure = r.error();
      break;
    }
    if (*r) count += 1;
  }
  if (opened) VORN_CO_CHECK(co_await batch_end());
  if (failure) co_return std::unexpected(*failure);
  co_return count;
}

Task<Done> Worker::quantize(double track, double grid) {
  bool any = false, sync = false, notice = false;
  {
    auto s = state.use();
    const std::optional<std::size_t> t = slot(track, s->track_count);
    const bool allowed = grid == 0 || grid == 1 || grid == 0.5 || grid == 0.25;
    // A grid other than 0, 1, 0.5 or 0.25, or the one already set, ends here without an undo step.
    if (!t || !allowed || s->quantize[*t] == grid) co_return Done{};
    s->remember(edit::label(Label::Quantize));
    s->quantize[*t] = grid;
    // Setting a grid on a track beyond those in use brings it into use: index 3 with two in use
    // raises the count to 4.
    if (s->growing_tracks && *t + 1 > s->in_use) {
      const std::size_t n = std::min(*t + 1, s->track_count);
      s->in_use = n;
      // The saved steps are raised as well, so none of them holds a smaller track count than the
      // one just set.
      for (History& h : s->undo) h.saved.tracks = std::max(h.saved.tracks, n);
      for (History& h : s->redo) h.saved.tracks = std::max(h.saved.tracks, n);
    }
    for (Layer& l : s->layers) {
      if (l.track != track) continue;
      any = true;
      for (LoopNote& n : l.notes) {
        if (grid != 0) {
          // With a raw beat kept on the note, a later return to grid 0 can undo the snapping.
          edit::retarget_note(n, grid, s->length, s->looping);
        } else if (n.raw) {
          // Grid 0 puts the note back on its raw beat and then drops that beat, as the two are now
          // the same.
          n.beat = *n.raw;
          n.raw.reset();
        }
      }
    }
    // True as soon as the track has a layer, even one without notes.
    if (any) {
      s->rebuild();
      sync = edit::follows_held(*s);
    } else {
      s->invalidate();
    }
    notice = s->content();
  }
  // The flags carry the decisions out of the block, so the awaits run after s has gone out of
  // scope.
  if (sync) VORN_CO_CHECK(co_await sync_held(std::nullopt, std::nullopt));
  const std::string none;
  VORN_CO_CHECK(co_await publish(none));
  if (notice) VORN_CO_CHECK(co_await changed_notice());
  co_return Done{};
}

}  // namespace vorn_core::looper
