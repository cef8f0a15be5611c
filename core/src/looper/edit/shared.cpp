/*
 * Holds the helpers that the editing steps share: snapping and fitting notes, finding notes and
 * take groups, copying and counting notes, and working out how far a region may move. They work
 * directly on the State they are given and do not suspend, record undo steps or publish, so the
 * calling step does that around them. A note's `raw` beat holds its unsnapped position beside the
 * snapped `beat`, and the snapping helpers rely on that pair to change grids without adding up
 * rounding.
 */
#include <algorithm>
#include <array>
#include <cmath>

#include "base/src/invariant.h"
#include "core/src/loop_format/queries.h"
#include "core/src/loop_format/sanitize.h"
#include "core/src/looper/edit/edit.h"

namespace vorn_core::looper::edit {

namespace lf = vorn_core::loop_format;
using lf::Layer;
using lf::LoopNote;

namespace {

// Indexed by the value of Label, so the order here must follow the enumerators. The text is also
// compared, as when `set_rack` looks at the last undo entry.
constexpr std::array<const char*, label_count> labels{
    "edit",  "delete",      "add",   "quantize", "take", "addTrack", "removeTrack", "renameTrack", "clearTrack", "volume",
    "rack",  "length",      "move",  "trim",     "loop", "split",    "duplicate",   "paste",       "recall",     "pass",
    "drums",
};

bool finite(const std::optional<double>& x) { return x && std::isfinite(*x); }

}  // namespace

std::string label(Label l) { return labels[static_cast<std::size_t>(l)]; }

// Rounds to the nearest grid line, halves upward: 1.3 on a grid of 0.5 gives floor(3.1) * 0.5 =
// 1.5. The grid must not be 0.
double snap(double raw, double grid, double length, bool looping) {
  const double q = std::floor(raw / grid + 0.5) * grid;
  // A note inside the loop must not be snapped onto or past its end. With length 16 and grid 0.5,
  // 15.9 rounds to 16, which becomes 0 when looping and otherwise the last line before the end,
  // 15.5.
  if (raw < length && length <= q) return looping ? 0.0 : std::floor((length - 1e-9) / grid) * grid;
  return q;
}

// Applies the fields that are present and finite, each clamped to its range; a missing, NaN or
// infinite value leaves the note's own value alone.
void fit_note(LoopNote& note, const NoteChange& change, bool looping, double grid, double length) {
  if (finite(change.midi)) note.midi = std::clamp(std::floor(*change.midi + 0.5), 0.0, 127.0);
  if (finite(change.duration)) note.duration = std::clamp(*change.duration, 0.02, lf::max_beat);
  if (finite(change.velocity)) note.velocity = std::clamp(*change.velocity, 0.0, 1.0);
  if (finite(change.beat)) {
    const double b = std::clamp(*change.beat, 0.0, last_start);
    if (grid == 0) {
      note.beat = b;
      note.raw.reset();
    } else {
      note.raw = b;
      note.beat = snap(b, grid, length, looping);
    }
  }
}

void retarget_note(LoopNote& note, double q, double length, bool looping) {
  if (q == 0) {
    note.raw.reset();
    return;
  }
  // The first snap saves the played beat and later ones start from it: raw 1.3 goes to 1 on a grid
  // of 1, then to 1.5 on a grid of 0.5, and not from the already rounded 1.
  if (!note.raw) note.raw = note.beat;
  note.beat = snap(*note.raw, q, length, looping);
}

// The pair is layer index and note index, and it goes stale once layers or notes are inserted or
// erased.
std::optional<std::pair<std::size_t, std::size_t>> find_note(const State& s, double id) {
  for (std::size_t i = 0; i < s.layers.size(); ++i) {
    const auto& notes = s.layers[i].notes;
    for (std::size_t j = 0; j < notes.size(); ++j)
      if (notes[j].id == id) return std::pair{i, j};
  }
  return std::nullopt;
}

bool grouped(const Layer& l) noexcept { return l.group && *l.group != 0; }

bool recording_into(const State& s, double g) {
  if (!s.has_pass()) return false;
  const auto& runs = s.transport.pass->runs;
  // A run with group 0 has no group yet, so it must not match.
  return std::any_of(runs.begin(), runs.end(), [&](const Run& r) { return r.group != 0 && r.group == g; });
}

bool recording(const State& s) { return s.has_pass(); }

void settle_targets(State& s) {
  // The armed track is settled first because the test below reads `kinds[s.armed]`. A second
  // target survives only as an audio track in use beside an armed track that is not audio.
  if (s.armed >= s.kinds.size()) s.armed = 0;
  if (!s.second_target) return;
  const std::size_t t = *s.second_target;
  const bool keep = t < s.in_use && s.settings.audio && t < s.kinds.size() && t != s.armed &&
                    s.kinds[t] == lf::TrackKind::Audio && s.kinds[s.armed] != lf::TrackKind::Audio;
  if (!keep) s.second_target.reset();
}

bool follows_held(const State& s) {
  return s.timer && s.length > 0 &&
         (s.transport.tag == Transport::Tag::Playing || s.transport.tag == Transport::Tag::Overdubbing);
}

std::optional<std::vector<std::size_t>> members(const State& s, double index) {
  const std::optional<std::size_t> row = slot(index, s.layers.size());
  if (!row) return std::nullopt;
  const Layer& l = s.layers[*row];
  // Takes of a group that is being recorded into are withheld, so an edit cannot change them under
  // the pass.
  if (grouped(l) && recording_into(s, *l.group)) return std::nullopt;
  return s.group_members(*row);
}

std::vector<LoopNote> copies(State& s, const std::vector<LoopNote>& notes, double shift) {
  std::vector<LoopNote> out;
  out.reserve(notes.size());
  for (const LoopNote& n : notes) {
    LoopNote c = n;
    c.id = s.fresh_note_id();
    c.beat += shift;
    // `raw` moves along with `beat`; otherwise the next change of grid would pull the copy back to
    // the original's place.
    if (c.raw) *c.raw += shift;
    out.push_back(c);
  }
  return out;
}

// Checks the played position as well as the snapped one, since `copies` shifts both. An empty list
// fits.
bool fits(const std::vector<LoopNote>& notes, double shift) {
  return std::all_of(notes.begin(), notes.end(), [&](const LoopNote& n) {
    const double b = n.beat + shift;
    const double p = (n.raw ? *n.raw : n.beat) + shift;
    return b >= 0 && b < lf::max_beat && p >= 0 && p < lf::max_beat;
  });
}

std::size_t total(const State& s) {
  std::size_t n = 0;
  for (const Layer& l : s.layers) n += l.notes.size();
  return n;
}

std::size_t expanded_total(const State& s) {
  std::size_t n = 0;
  for (const Layer& l : s.layers) n += lf::expanded_len(l);
  return n;
}

void retarget(const State& s, std::vector<LoopNote>& notes, std::size_t track) {
  VORN_INVARIANT(track < s.track_count, "notes retargeted to a track that does not exist");
  const double q = s.quantize[track];
  for (LoopNote& n : notes) retarget_note(n, q, s.length, s.looping);
}

void retarget_layers(State& s, const std::vector<std::size_t>& rows, bool explicit_track, std::size_t track) {
  for (const std::size_t r : rows) {
    // Rows that no longer exist are skipped, while a track out of range breaks the invariant
    // below.
    if (r >= s.layers.size()) continue;
    Layer& l = s.layers[r];
    const std::size_t t = explicit_track ? track : track_index(l.track).value;
    VORN_INVARIANT(t < s.track_count, "a layer retargeted to a track that does not exist");
    const double q = s.quantize[t];
    for (LoopNote& n : l.notes) retarget_note(n, q, s.length, s.looping);
  }
}

// `lowest` and `highest` bound the distance a region may move, not its position. A start of 4
// gives -4, and a note at beat 3 tightens that to -3, so no note passes below 0.
Metrics region_metrics(const State& s, std::size_t row, double start, double end) {
  const std::vector<std::size_t> group = s.group_members(row);
  Metrics m;
  m.reach = end;
  for (const std::size_t g : group)
    if (s.layers[g].loop_end) m.reach = std::max(m.reach, *s.layers[g].loop_end);
  m.lowest = -start;
  m.highest = std::max(lf::max_beat - m.reach, 0.0);
  for (const std::size_t g : group) {
    const Layer& l = s.layers[g];
    const bool window = l.span.has_value();
    // Both edges are lowered by epsilon, so a note a hair before the start counts as inside and
    // one a hair before the end belongs to what follows.
    const double lo = window ? l.span->first - lf::epsilon : 0;
    const double hi = window ? l.span->second - lf::epsilon : 0;
    const auto inside = [&](double x) { return x >= lo && x < hi; };
    const bool trimmed = window && l.trimmed == true;
    for (const LoopNote& n : l.notes) {
      m.lowest = std::max(m.lowest, -n.beat);
      m.highest = std::min(m.highest, std::max(last_start - n.beat, 0.0));
      if (!trimmed || inside(n.beat) || (n.raw && inside(*n.raw))) m.reach = std::max(m.reach, n.beat + n.duration);
      // Counts the notes one repetition plays, which `list_regions` divides into the remaining
      // room.
      if (window && inside(n.beat)) m.unit += 1;
    }
  }
  return m;
}

}  // namespace vorn_core::looper::edit
