/*
 * Holds the looper's layers, mixer settings and transport, and derives from them what is played,
 * saved and published. rebuild tidies the layers and turns them into sorted note events and audio
 * clip events, relative to the current window. The window is the cycle when looping with one set,
 * otherwise the whole length. remember stores a copy of the state for undo, while snapshot builds
 * a document from it. A running pass lives inside the transport; the enter functions clear its
 * leftovers, and settle picks the take that stays active in each of its groups.
 */
#include "core/src/looper/state.h"

#include <algorithm>
#include <cmath>

#include "base/src/invariant.h"
#include "base/src/saturate.h"
#include "core/src/loop_format/queries.h"
#include "core/src/loop_format/sanitize.h"

namespace vorn_core::looper {

namespace lf = vorn_core::loop_format;
using lf::Layer;
using lf::Span;
using lf::TrackKind;

namespace {

// fmod keeps the sign of x, so the width is added and the remainder taken again: -1 over 8 gives
// -1, then 7. The width must not be zero; wrap and real test for that first.
double floor_mod(double x, double w) {
  const double r = std::fmod(x, w);
  return std::fmod(r + w, w);
}

// A sample index beyond the list does not count, so a voice pointing at nothing does not make the
// kit sampled.
bool sampled(const drum_machine::DrumMachine& d) {
  return std::any_of(d.voices.begin(), d.voices.end(),
                     [&](const drum_machine::Voice& v) { return v.sample && *v.sample < d.samples.size(); });
}

}  // namespace

// Turns a number from outside into an index only if it is whole and in range: with count 4, 3
// gives a slot, while 4, 2.5, -1 and NaN give none. All tests come before the cast, which is
// undefined for a value that does not fit.
std::optional<std::size_t> slot(double number, std::size_t count) noexcept {
  if (!std::isfinite(number) || number < 0 || std::floor(number) != number) return std::nullopt;
  if (number >= static_cast<double>(count)) return std::nullopt;
  return static_cast<std::size_t>(number);
}

// Drum steps weigh as much as notes, so large patterns count towards the undo limit too.
std::size_t note_count(const Saved& saved) {
  std::size_t n = 0;
  for (const Layer& l : saved.layers) n += l.notes.size();
  if (saved.drums)
    for (const auto& p : saved.drums->patterns)
      for (const auto& lane : p.lanes) n += lane.steps.size();
  return n;
}

Pass Pass::make(std::size_t tracks, PassStart start, double bar) {
  Pass p;
  p.start = start;
  p.runs.assign(tracks, Run{});
  p.bar = bar;
  return p;
}

// With growing tracks only one track starts in use, yet the per-track lists are sized for all of
// them at once. Epochs start at 1; for four tracks they are 1 to 4 and next_epoch is 5, so a later
// epoch differs from the first ones.
State::State(const Settings& s)
    : settings(s),
      looping(s.looping),
      muted(s.tracks, false),
      soloed(s.tracks, false),
      quantize(s.tracks, 0.0),
      instruments(s.tracks),
      names(s.tracks),
      kinds(s.tracks, TrackKind::Midi),
      track_count(s.tracks),
      in_use(s.growing_tracks ? 1 : s.tracks),
      growing_tracks(s.growing_tracks),
      next_epoch(s.tracks + 1) {
  VORN_INVARIANT(s.tracks > 0, "a looper has at least one track");
  racks.tracks.resize(s.tracks);
  for (std::size_t i = 0; i < s.tracks; ++i) epochs.push_back(i + 1);
}

// ---- Window ---------------------------------------------------------------

double State::window_length() const noexcept {
  if (looping && cycle) return cycle->second - cycle->first;
  return length;
}

double State::window_origin() const noexcept { return looping && cycle ? cycle->first : 0.0; }

// The argument is a distance from the window's origin, not an absolute beat: in a cycle from 2 to
// 6, 1 gives 3 and 5 also gives 3. A window of zero width returns the beat unchanged.
double State::wrap(double beat) const noexcept {
  const double w = window_length();
  if (w == 0) return beat;
  return window_origin() + floor_mod(beat, w);
}

// A solo on the drums counts too, so it silences each track that is not soloed itself.
bool State::solo_active() const noexcept {
  return std::find(soloed.begin(), soloed.end(), true) != soloed.end() || (drums && drums->strip.solo);
}

// ---- Schedule -------------------------------------------------------------

void State::rebuild() {
  // The groups of the running pass are handed to tidy_except as exceptions, because add_layer
  // leaves their takes inactive until settle chooses one.
  const std::vector<double> except = has_pass() ? run_groups() : std::vector<double>{};
  lf::tidy_except(layers, except);
  // Key 0 marks a layer not yet numbered; a layer that has a key keeps it through later rebuilds.
  for (Layer& l : layers)
    if (l.key == 0) l.key = next_key++;

  std::shared_ptr<std::vector<Event>> out;
  if (events.use_count() == 1) {
    // No walk holds the list: its storage is reused.
    out = std::const_pointer_cast<std::vector<Event>>(events);
    out->clear();
  } else {
    // Another holder may still be reading the old list, so it is left as it is, and the new one
    // takes its place at the end.
    out = std::make_shared<std::vector<Event>>();
  }
  ++revisions[0];
  ++revisions[1];
  region_cache.reset();

  const double ws = window_origin();
  const double wl = window_length();
  const bool solo = solo_active();
  // Mute wins over solo. With live_mixer set, neither is applied here and the events of silenced
  // tracks stay in the list. While a solo is active, a track index beyond the solo list counts as
  // not soloed.
  const auto heard = [&](const Layer& l) {
    if (live_mixer) return true;
    const std::size_t t = track_index(l.track).value;
    if (t < muted.size() && muted[t]) return false;
    if (solo && !(t < soloed.size() && soloed[t])) return false;
    return true;
  };

  std::size_t budget = lf::repeat_budget(layers);
  std::size_t total = 0;
  for (const Layer& l : layers) total += l.notes.size();
  // Two events for each written note; loop repeats may need more, so this is a starting size and
  // not a limit.
  out->reserve(2 * total);
  for (const Layer& l : layers) {
    if (!heard(l)) continue;
    // The flag is optional, and an unset one is treated like an inactive take.
    if (l.group && l.active != true) continue;
    const vorn_base::TrackIndex t = track_index(l.track);
    for (const lf::SoundingNote& s : lf::sounding_notes(l, budget)) {
      const double b = s.note.beat - ws;
      if (b < 0 || b >= wl) continue;
      // The duration is cut to the window, so one subtraction is enough to bring the end back
      // inside. In a window of 8, a note at 7 lasting 2 ends at 9, which becomes 1. An end exactly
      // on 8 stays there.
      double e = b + std::min(s.note.duration, wl);
      if (e > wl) e -= wl;
      const double voice = voice_key(t, s.note.midi);
      out->push_back(Event{b, s.note.midi, s.note.velocity, t, voice, true});
      out->push_back(Event{e, s.note.midi, 0, t, voice, false});
    }
  }
  // On an equal beat, note-offs go before note-ons. Otherwise a note ending where the same pitch
  // starts again would cut the new one. The stable sort keeps layer order for the remaining ties.
  std::stable_sort(out->begin(), out->end(), [](const Event& a, const Event& b) {
    if (a.beat < b.beat) return true;
    if (b.beat < a.beat) return false;
    return !a.on && b.on;
  });
  events = std::move(out);

  // Cleared before the settings check, so no old clip events survive when audio is off.
  clip_events.clear();
  if (!settings.audio) return;
  const auto covers = lf::audio_cover(std::span<const Layer>(layers), [&](std::size_t, const Layer& l) {
    return l.audio && l.span && heard(l) && (!l.group || l.active == true);
  });
  for (const lf::AudioCover& c : covers) {
    const Layer& l = layers[c.layer];
    if (!l.audio) continue;
    for (const Span& r : c.ranges) {
      // Each range is cut to the window and then shifted to start from its origin. A range wholly
      // outside comes out negative and is dropped by the length test below, along with rounding
      // slivers.
      const double start = std::max(r.first, ws) - ws;
      const double end = std::min(r.second, ws + wl) - ws;
      if (end - start >= 1e-9)
        clip_events.push_back(ClipEvent{l.audio->id, start, end, track_index(l.track), c.offset + l.audio->at - ws});
    }
  }
}

// Tells readers that something changed without recomputing the events; a change to what is heard
// needs rebuild instead.
void State::invalidate() {
  ++revisions[0];
  ++revisions[1];
  region_cache.reset();
}

// ---- Snapshots and undo ---------------------------------------------------

Saved State::save() const {
  Saved s;
  s.cycle = cycle;
  s.second_target = second_target;
  s.layers = layers;
  s.quantize = quantize;
  s.kinds = kinds;
  // Empty unless tracks can grow, so with a fixed track count the record holds no mute, solo,
  // instrument or sound settings.
  s.strips = strips();
  s.names = names;
  s.racks = racks;
  s.epochs = epochs;
  s.length = length;
  s.drums = Boxed<drum_machine::DrumMachine>(drums);
  s.tracks = growing_tracks ? tracks_in_use() : track_count;
  s.armed = armed;
  s.end_set = end_set;
  s.with_cycle = true;
  return s;
}

// The version follows from the content, and later tests override earlier ones. A growing song with
// three tracks gets 6 even with drums, and any rack contents raise it to 7, or 8 when volumes are
// among them. Neither layers nor drums means there is nothing to save.
std::optional<Document> State::snapshot() const {
  const std::size_t n = growing_tracks ? tracks_in_use() : track_count;
  if (layers.empty() && !drums) return std::nullopt;
  Document d;
  if (growing_tracks) d.tracks = n;
  if (growing_tracks && n > 2) {
    d.version = 6;
  } else if (drums) {
    d.version = sampled(*drums) ? 5 : 4;
  } else {
    const bool audio_kind = std::find(kinds.begin(), kinds.end(), TrackKind::Audio) != kinds.end();
    const bool audio_layer = std::any_of(layers.begin(), layers.end(), [](const Layer& l) { return l.audio.has_value(); });
    const bool shaped = sound && (sound->environment || std::any_of(sound->tracks.begin(), sound->tracks.end(),
                                                                      [](const lf::TrackSound& t) { return !t.is_empty(); }));
    d.version = (audio_kind || audio_layer || shaped) ? 3 : 2;
  }
  if (!racks.is_empty()) {
    d.racks = Boxed<lf::SongRacks>(racks);
    d.version = racks.volume.empty() ? 7 : 8;
  }
  d.length = length;
  // A drum-only loop has no recorded length, so the pattern supplies one, measured with the pass's
  // bar. A bar that is not finite or is below 1 falls back to 4.
  if (drums && !(length > 0)) {
    double unit = has_pass() ? transport.pass->bar : 4.0;
    if (!std::isfinite(unit) || unit < 1) unit = 4.0;
    d.length = drums->length_beats(unit);
  }
  d.end_set = length > 0 && end_set;
  d.cycle = cycle;
  d.layers = layers;
  d.muted = muted;
  d.soloed = soloed;
  d.quantize = quantize;
  d.instruments = instruments;
  d.kinds = kinds;
  d.names = names;
  d.sound = Boxed<lf::SongSound>(sound);
  d.drums = Boxed<drum_machine::DrumMachine>(drums);
  // The copied layers are tidied with only group 0 as the exception, so open take groups are
  // tidied in the document while the live layers stay as the pass needs them.
  if (has_pass()) {
    const double zero = 0;
    lf::tidy_except(d.layers, std::span<const double>(&zero, 1));
  }
  return d;
}

History State::history(std::string label, Saved saved) const {
  // Counted before the record is moved from; afterwards its layers could no longer be relied on.
  const std::size_t n = note_count(saved);
  return History{std::move(saved), std::move(label), n};
}

// Call this before changing anything, or pass the earlier state, since a missing record is taken
// from the state as it is now. A batch value of 0 records once and turns to 1, after which further
// calls add no step. The two marks are cleared even then.
void State::remember(std::string label, std::optional<Saved> saved) {
  rack_mark.reset();
  drum_mark.reset();
  if (batch == 1) return;
  if (batch == 0) batch = 1;
  Saved record = saved ? std::move(*saved) : save();
  redo.clear();
  undo.push_back(history(std::move(label), std::move(record)));
  trim();
}

// Redo steps count towards the note total, but only the oldest undo steps are dropped. The newest
// always stays, however large: with a note limit of 40 and undo steps of 10, 20 and 30 notes, the
// first two go.
void State::trim() {
  std::size_t total = 0;
  for (const History& h : undo) total += h.notes;
  for (const History& h : redo) total += h.notes;
  std::size_t drop = 0;
  while (undo.size() - drop >= 2 && (undo.size() - drop > max_undo_steps || total > max_undo_notes)) {
    total -= undo[drop].notes;
    ++drop;
  }
  undo.erase(undo.begin(), undo.begin() + static_cast<std::ptrdiff_t>(drop));
}

std::vector<double> State::run_groups() const {
  std::vector<double> groups;
  if (!has_pass()) return groups;
  for (const Run& r : transport.pass->runs)
    if (r.group != 0) groups.push_back(r.group);
  return groups;
}

// Closes the take groups of the pass: all takes are switched off, then the last one in layer order
// is switched on. Returns true only if at least one of the groups still had a layer.
bool State::settle() {
  if (!has_pass()) return false;
  // Must be read before the runs are reset, which wipes the group ids.
  const std::vector<double> groups = run_groups();
  for (Run& r : transport.pass->runs) r = Run{};
  if (groups.empty()) return false;
  bool found = false;
  for (const double g : groups) {
    Layer* last = nullptr;
    for (Layer& l : layers) {
      if (l.group != g) continue;
      l.active = false;
      last = &l;
    }
    if (last) {
      last->active = true;
      found = true;
    }
  }
  const double zero = 0;
  // The finished groups are no longer exceptions, so they are tidied like the rest.
  lf::tidy_except(layers, std::span<const double>(&zero, 1));
  return found;
}

// A pass yields one undo step however many layers it adds: the first call stores the state and
// later ones discard theirs. Outside a pass, each call goes on to remember.
void State::step_once(Saved saved) {
  if (has_pass()) {
    if (transport.pass->remembered) return;
    transport.pass->remembered = true;
  }
  remember("pass", std::move(saved));
}

// ---- Tracks and spans -----------------------------------------------------

std::size_t State::needed_tracks(const std::optional<lf::SongSound>& with) const {
  std::size_t need = 0;
  for (const Layer& l : layers) need = std::max(need, std::min(track_index(l.track).value, track_count) + 1);
  for (std::size_t i = kinds.size(); i > 0; --i)
    if (kinds[i - 1] == TrackKind::Audio) {
      need = std::max(need, i);
      break;
    }
  if (with)
    for (std::size_t i = with->tracks.size(); i > 0; --i)
      if (with->tracks[i - 1].shapes_sound()) {
        need = std::max(need, i);
        break;
      }
  return need;
}

std::size_t State::tracks_in_use() const {
  VORN_INVARIANT(track_count > 0, "a looper has at least one track");
  if (!growing_tracks) return track_count;
  // in_use is part of the maximum, so deleting the last layer of a track does not lower the count;
  // use_tracks is what sets it lower. The armed track counts even when it is empty.
  std::size_t count = std::max({in_use, needed_tracks(sound), armed + 1});
  if (second_target && *second_target > armed) count = std::max(count, *second_target + 1);
  return std::clamp<std::size_t>(count, 1, track_count);
}

void State::keep_tracks_in_use() {
  if (!growing_tracks) return;
  const std::size_t count = tracks_in_use();
  if (count <= in_use) return;
  in_use = count;
  // The stored steps are raised as well, so that none of them carries a smaller count than the one
  // now in use.
  for (History& h : undo) h.saved.tracks = std::max(h.saved.tracks, count);
  for (History& h : redo) h.saved.tracks = std::max(h.saved.tracks, count);
}

// Tracks cut off are reset and given a new epoch, so an epoch remembered from before no longer
// matches if the track comes back. Growing runs no reset, as the loop starts at the new count.
void State::use_tracks(std::size_t n) {
  const std::size_t next = std::clamp<std::size_t>(n, 1, track_count);
  for (std::size_t t = next; t < in_use; ++t) {
    reset_track(t);
    if (t < epochs.size()) epochs[t] = next_epoch++;
  }
  in_use = next;
  if (armed >= next) armed = next - 1;
  if (armed >= kinds.size()) armed = 0;
  if (second_target) {
    const std::size_t s = *second_target;
    // The second target survives only if it is still an audio track in use, differs from the armed
    // one, and the armed track is not audio itself. This runs after the armed track has been
    // corrected, since it depends on it.
    const bool keep = s < next && settings.audio && s < kinds.size() && s != armed && kinds[s] == TrackKind::Audio &&
                      !(armed < kinds.size() && kinds[armed] == TrackKind::Audio);
    if (!keep) second_target.reset();
  }
}

void State::reset_track(std::size_t t) {
  VORN_INVARIANT(t < track_count, "a track reset beyond the track count");
  muted[t] = false;
  soloed[t] = false;
  quantize[t] = 0;
  instruments[t].reset();
  names[t].reset();
  kinds[t] = TrackKind::Midi;
  racks.volume.erase(lf::RackStrip::for_track(t).volume_key());
  if (t < racks.tracks.size()) racks.tracks[t].reset();
  if (sound) {
    if (t < sound->tracks.size()) sound->tracks[t] = lf::TrackSound{};
    // Once no track has sound settings and no environment is set, the whole record goes, so that
    // an empty one is not carried along.
    const bool any = std::any_of(sound->tracks.begin(), sound->tracks.end(), [](const lf::TrackSound& s) { return !s.is_empty(); });
    if (!sound->environment && !any) sound.reset();
  }
}

// Drops controls only beyond the tracks that are in use or that the given sound itself needs. The
// copy is there because needed_tracks takes an optional.
void State::trim_controls(lf::SongSound& with) const {
  if (!growing_tracks) return;
  std::optional<lf::SongSound> given(with);
  const std::size_t keep = std::max(needed_tracks(given), tracks_in_use());
  for (std::size_t i = keep; i < with.tracks.size(); ++i) with.tracks[i].controls.reset();
}

// A stored span is returned as it is. Otherwise the notes are framed by whole bars and cut at the
// loop length: notes from 5 to 9.5 with bar 4 and length 10 give 4 to 10. A layer with no notes
// gives an empty span at the loop's end, because the lowest beat stays infinite.
Span State::layer_bounds(std::size_t row, double bar) const {
  VORN_INVARIANT(row < layers.size(), "bounds of a layer that does not exist");
  const Layer& l = layers[row];
  if (l.span) return *l.span;
  double lo = std::numeric_limits<double>::infinity();
  double hi = 0;
  for (const lf::LoopNote& n : l.notes) {
    lo = std::min(lo, n.beat);
    hi = std::max(hi, n.beat + n.duration);
  }
  const double start = std::min(length, std::floor(lo / bar) * bar);
  const double end = std::min(length, bar * std::ceil(hi / bar - 1e-9));
  return {start, std::max(start, end)};
}

// A layer without a group, or with group 0, stands alone. The rows come back in ascending order
// and hold only until layers are added or removed.
std::vector<std::size_t> State::group_members(std::size_t row) const {
  VORN_INVARIANT(row < layers.size(), "the group of a layer that does not exist");
  const auto& g = layers[row].group;
  if (!g || *g == 0) return {row};
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < layers.size(); ++i)
    if (layers[i].group == g) out.push_back(i);
  return out;
}

void State::include_note_in_span(std::size_t row, std::size_t note) {
  VORN_INVARIANT(row < layers.size() && note < layers[row].notes.size(), "a span widened to a note that does not exist");
  Layer& l = layers[row];
  if (!l.span) return;
  const lf::LoopNote& n = l.notes[note];
  const double start = std::min(l.span->first, n.beat);
  const double end = std::min(std::max(l.span->second, n.beat + n.duration), lf::max_beat);
  l.set_span(Span{start, end});
}

// Never less than x; a loop end on any take of the group extends it for all of them.
double State::extent(std::size_t row, double x) const {
  for (const std::size_t m : group_members(row))
    if (layers[m].loop_end) x = std::max(x, *layers[m].loop_end);
  return x;
}

// Limits a length to the window. It passes through unchanged when the loop has no length yet, or
// when overdubbing without looping, where recording may run past the end.
double State::span(double x) const {
  if (length == 0) return x;
  if (!looping && transport.tag == Transport::Tag::Overdubbing) return x;
  const double p = looping && cycle ? cycle->second - cycle->first : length;
  return std::min(x, p);
}

// Like wrap, x counts from the cycle's start, but only while looping: in a cycle from 2 to 6, 5
// gives 2 + 1 = 3. Without looping or a length, x is returned untouched.
double State::real(double x) const {
  if (length == 0 || !looping) return x;
  const double p = cycle ? cycle->second - cycle->first : length;
  const double b = cycle ? cycle->first : 0.0;
  if (p == 0) return x + b;
  return b + floor_mod(x, p);
}

// Turns the repeats of a looped layer, or of a take group, into layers of their own. The first
// member decides the windows for all. The result pairs the original rows with the first window,
// then the new rows of each repeat with theirs; a repeat that produced no layer is left out.
std::vector<std::pair<std::vector<std::size_t>, Span>> State::materialize(const std::vector<std::size_t>& members) {
  std::vector<std::pair<std::vector<std::size_t>, Span>> out;
  if (members.empty()) return out;
  const Layer first = layers[members[0]];
  const lf::Instances windows = lf::instances(first);
  const bool grouped = first.group.has_value();
  std::vector<std::vector<Layer>> made;  // per instance k >= 1
  std::vector<Span> ranges;
  for (std::size_t k = 1; k < windows.size(); ++k) {
    const lf::Window w = windows[k];
    std::optional<double> g;
    // Each repeat gets its own group id, so its takes form a separate group and do not join the
    // original one.
    if (grouped) g = fresh_group_id();
    std::vector<Layer> instance;
    for (const std::size_t m : members) {
      const Layer& member = layers[m];
      Layer copy;
      copy.track = member.track;
      std::size_t budget = std::numeric_limits<std::size_t>::max();
      for (const lf::SoundingNote& s : lf::sounding_notes(member, budget)) {
        // sounding_notes yields all repeats together, so only those of this window are kept, each
        // under a new id.
        if (s.k != k) continue;
        lf::LoopNote n = s.note;
        n.id = fresh_note_id();
        copy.notes.push_back(n);
      }
      if (copy.notes.empty() && !member.audio) continue;
      if (grouped) {
        copy.group = g;
        copy.take = member.take;
        copy.active = member.active;
      }
      copy.span = w.range;
      if (member.audio) {
        copy.audio = member.audio;
        copy.audio->at += w.offset;
      }
      instance.push_back(std::move(copy));
    }
    // Insertion waits until all repeats are built, because it would invalidate the references and
    // rows read above.
    made.push_back(std::move(instance));
    ranges.push_back(w.range);
  }
  // The loop ends are cleared only now, since the repeats were worked out from them. Left in
  // place, the original would go on repeating over its copies.
  for (const std::size_t m : members) layers[m].loop_end.reset();
  // Starting after the last member leaves the members' rows unchanged. For members 1 and 2 with
  // two layers in each repeat, the new rows are 3 and 4, then 5 and 6.
  std::size_t at = *std::max_element(members.begin(), members.end()) + 1;
  out.emplace_back(members, windows[0].range);
  for (std::size_t k = 0; k < made.size(); ++k) {
    if (made[k].empty()) continue;
    std::vector<std::size_t> idx;
    for (Layer& l : made[k]) {
      layers.insert(layers.begin() + static_cast<std::ptrdiff_t>(at), std::move(l));
      idx.push_back(at++);
    }
    out.emplace_back(std::move(idx), ranges[k]);
  }
  return out;
}

// ---- Transport ------------------------------------------------------------

void State::enter(Transport next) {
  // The old transport is examined here and replaced only at the end. A launch survives only a move
  // to Playing from a state without a pass or out of one. Notes and inputs are cleared when a pass
  // ends, but not when one pass state follows another.
  if (!has_pass()) {
    if (next.tag != Transport::Tag::Playing) {
      launch = Launch::None;
      rate_trim = 0;
    }
  } else if (next.has_pass()) {
    launch = Launch::None;
    rate_trim = 0;
  } else {
    pass_notes.clear();
    inputs.clear();
    if (next.tag != Transport::Tag::Playing) {
      launch = Launch::None;
      rate_trim = 0;
    }
  }
  transport = std::move(next);
}

void State::enter_playing() {
  if (has_pass()) {
    pass_notes.clear();
    inputs.clear();
  }
  // With nothing to play the result is Empty, not Playing, and a pending launch is dropped.
  if (!content()) {
    launch = Launch::None;
    rate_trim = 0;
  }
  transport = content() ? Transport::playing() : Transport::empty();
}

void State::enter_stopped() {
  // Stopping also tells the drum switch and always drops the launch, whether or not there is
  // content.
  drum_switch.step(DrumSwitch::Event::Stop);
  launch = Launch::None;
  rate_trim = 0;
  if (has_pass()) {
    pass_notes.clear();
    inputs.clear();
  }
  transport = content() ? Transport::paused() : Transport::empty();
}

bool State::waiting() const noexcept {
  return has_pass() && transport.pass->start.kind == PassStart::Kind::Waiting;
}

// The count-in is over once the position reaches the start beat, and it does not count without a
// timer.
bool State::counting_in() const noexcept {
  return has_pass() && transport.pass->start.kind == PassStart::Kind::CountIn && timer.has_value() &&
         transport.pass->start.beat > position;
}

Phase State::published_phase() const {
  switch (transport.tag) {
    case Transport::Tag::Empty: return Phase::Empty;
    case Transport::Tag::Paused: return Phase::Paused;
    case Transport::Tag::Playing: return Phase::Playing;
    case Transport::Tag::Recording:
      // Waiting is reported only for a recording; an overdub shows either its count-in or itself.
      if (waiting()) return Phase::Waiting;
      return counting_in() ? Phase::CountIn : Phase::Recording;
    case Transport::Tag::Overdubbing: return counting_in() ? Phase::CountIn : Phase::Overdubbing;
  }
  return Phase::Empty;
}

// Unlike published_phase, this leaves out waiting and count-in: both appear as Recording or
// Overdubbing.
Mode State::mode() const {
  switch (transport.tag) {
    case Transport::Tag::Empty: return Mode::Empty;
    case Transport::Tag::Paused: return Mode::Paused;
    case Transport::Tag::Playing: return Mode::Playing;
    case Transport::Tag::Recording: return Mode::Recording;
    case Transport::Tag::Overdubbing: return Mode::Overdubbing;
  }
  return Mode::Empty;
}

// ---- Read-outs ------------------------------------------------------------

std::vector<TrackInfo> State::track_info() const {
  std::vector<TrackInfo> out(track_count);
  for (std::size_t i = 0; i < track_count; ++i) {
    out[i].muted = muted[i];
    out[i].soloed = soloed[i];
    out[i].kind = kinds[i];
    out[i].name = names[i];
  }
  for (const Layer& l : layers) {
    const std::size_t t = track_index(l.track).value;
    // A layer whose track is out of range is left out of the totals. Inactive takes are counted,
    // so these are stored notes and not sounding ones.
    if (t >= out.size()) continue;
    out[t].layers += 1;
    out[t].notes += l.notes.size();
  }
  return out;
}

std::vector<Strip> State::strips() const {
  std::vector<Strip> out;
  if (!growing_tracks) return out;
  const std::size_t n = tracks_in_use();
  for (std::size_t i = 0; i < n; ++i) {
    Strip s;
    s.instrument = instruments[i];
    // The sound list may be shorter than the track count; a track beyond it keeps the default
    // sound.
    if (sound && i < sound->tracks.size()) s.sound = sound->tracks[i];
    s.muted = muted[i];
    s.soloed = soloed[i];
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace vorn_core::looper
