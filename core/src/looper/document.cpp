/*
 * Moves a loop between its stored record and the `Document` form, and works out in beats where its
 * pattern, MIDI and music end. Those three queries let an explicit end (`end_set` with a positive
 * length) win; otherwise they measure how far layers and drums reach and fall back to `length`
 * when nothing does. `settle_loop_ends` edits the document in place and may shorten `length`.
 * `validate_document` sends a document out through `to_loop` and the loop reader, then builds a
 * fresh one from the result.
 */
#include "core/src/looper/document.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/src/saturate.h"
#include "base/src/unicode.h"
#include "core/src/loop_format/queries.h"
#include "core/src/loop_format/sanitize.h"
#include "core/src/loop_format/write.h"

namespace vorn_core::looper {

namespace lf = vorn_core::loop_format;
namespace dm = vorn_core::drum_machine;

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// `std::max(a, b)` returns `a` when `b` is NaN, so a plain maximum would lose a NaN depending on
// argument order. These two keep it from either side.
double nan_max(double a, double b) { return (std::isnan(a) || std::isnan(b)) ? nan : std::max(a, b); }
double nan_min(double a, double b) { return (std::isnan(a) || std::isnan(b)) ? nan : std::min(a, b); }

// Group 0 counts as no group. A layer in any other group counts only while `active` is true.
bool counts(const lf::Layer& l) { return !l.group || *l.group == 0 || l.active == true; }

double drum_unit(double bar) { return std::isfinite(bar) && bar >= 1 ? bar : 4.0; }

// The drum pattern part of pattern mode: the selected pattern, or 4 beats.
double pattern_part(const dm::DrumMachine& d, double bar) {
  const dm::Found f = dm::find(d.patterns, d.selected);
  // Pattern length is in quarter beats: 20 gives 5 beats, which a 4-beat bar rounds up to 8.
  const double p = f.found ? d.patterns[f.index].length * 0.25 : 4.0;
  return std::min(4096.0, round_up(p, drum_unit(bar)));
}

// Inactive group members are left out here, whereas `all_reach` includes them.
double counted_reach(const Document& d) {
  double reach = 0;
  for (const lf::Layer& l : d.layers)
    if (counts(l)) reach = nan_max(reach, layer_reach(l));
  return reach;
}

double all_reach(const std::vector<lf::Layer>& layers) {
  double reach = 0;
  for (const lf::Layer& l : layers) reach = nan_max(reach, layer_reach(l));
  return reach;
}

// Song mode is searched up to the loop's length, pattern mode only up to the pattern's end. Drums
// that sound nowhere give 0, which leaves a maximum with the layers' reach unchanged.
double drums_until(const dm::DrumMachine& d, double bar, double length, double pattern_end) {
  const double until = d.mode == dm::Mode::Song ? length : pattern_end;
  return d.sounding_end(bar, until).value_or(0.0);
}

bool solo_active(const Document& d) {
  return std::find(d.soloed.begin(), d.soloed.end(), true) != d.soloed.end() || (d.drums && d.drums->strip.solo);
}

// With `filter` set, only what mute and solo let through is measured. A track past the end of
// `muted` or `soloed` is neither muted nor soloed, and a solo on the drum strip silences unsoloed
// layers too.
double music_extent(const Document& d, double bar, bool filter) {
  const double p = d.pattern_end(bar);
  const bool solo = solo_active(d);
  double reach = 0;
  for (const lf::Layer& l : d.layers) {
    if (!counts(l)) continue;
    if (filter) {
      const std::size_t t = track_index(l.track).value;
      if (t < d.muted.size() && d.muted[t]) continue;
      if (solo && !(t < d.soloed.size() && d.soloed[t])) continue;
    }
    reach = nan_max(reach, layer_reach(l));
  }
  double drums = 0;
  if (d.drums) {
    const bool skip = filter && (d.drums->strip.mute || (solo && !d.drums->strip.solo));
    if (!skip) drums = drums_until(*d.drums, bar, d.length, p);
  }
  return nan_min(d.length, nan_max(reach, drums));
}

bool same_span(const std::optional<lf::Span>& a, const std::optional<lf::Span>& b) {
  if (!a || !b) return !a && !b;
  return a->first == b->first && a->second == b->second;
}

}  // namespace

InstrumentId instrument_id(std::string_view text) { return vorn_base::unicode::to_utf16(text); }
std::string instrument_text(const InstrumentId& id) { return vorn_base::unicode::from_utf16(id); }

double round_up(double x, double unit) {
  // The 1e-6 forgives rounding error: with unit 4, 8.000001 stays 8 while 9 becomes 12. An x of 0
  // gives one whole unit.
  const double d = std::ceil(x / unit - 1e-6) * unit;
  return d < unit ? unit : d;
}

vorn_base::TrackIndex track_index(double track) noexcept { return vorn_base::TrackIndex{vorn_base::to_u64(track)}; }

double layer_reach(const lf::Layer& layer) {
  // Starting from the visible end keeps trailing silence; a note ringing past it extends the
  // reach.
  double v = lf::visible_end(layer).value_or(0.0);
  std::size_t budget = std::numeric_limits<std::size_t>::max();
  for (const lf::SoundingNote& s : lf::sounding_notes(layer, budget)) v = nan_max(v, s.note.beat + s.note.duration);
  return v;
}

Document::Document(lf::LoopData loop)
    : version(loop.version),
      length(loop.length),
      end_set(loop.end_set),
      cycle(loop.cycle),
      layers(std::move(loop.layers)),
      muted(std::move(loop.muted)),
      soloed(std::move(loop.soloed)),
      quantize(std::move(loop.quantize)),
      kinds(std::move(loop.kinds)),
      sound(std::move(loop.sound)),
      drums(std::move(loop.drums)),
      tracks(loop.tracks ? std::optional<std::size_t>(static_cast<std::size_t>(*loop.tracks)) : std::nullopt),
      names(loop.names ? std::move(*loop.names) : std::vector<std::optional<std::string>>{}),
      racks(std::move(loop.racks)) {
  // Instruments are converted one by one, and absent entries stay in place so that indexes still
  // match tracks.
  instruments.reserve(loop.instruments.size());
  for (const auto& i : loop.instruments)
    instruments.push_back(i ? std::optional<InstrumentId>(instrument_id(*i)) : std::nullopt);
}

lf::LoopData Document::to_loop() const {
  lf::LoopData loop;
  loop.version = version;
  loop.length = length;
  loop.layers = layers;
  loop.muted = muted;
  loop.soloed = soloed;
  loop.quantize = quantize;
  for (const auto& i : instruments) loop.instruments.push_back(i ? std::optional<std::string>(instrument_text(*i)) : std::nullopt);
  loop.cycle = cycle;
  loop.kinds = kinds;
  loop.sound = sound.copy();
  loop.drums = drums.copy();
  if (tracks) loop.tracks = static_cast<std::uint64_t>(*tracks);
  // A list holding no name at all is written as absent, which the constructor reads back as an
  // empty list.
  const bool named = std::any_of(names.begin(), names.end(), [](const auto& n) { return n.has_value(); });
  if (named) loop.names = names;
  loop.racks = racks.copy();
  loop.end_set = end_set;
  return loop;
}

// With length 32, bar 4, layers reaching 9 and a 5-beat drum pattern, the parts round to 12 and 8,
// so the result is 12. Without a counted layer that reaches past 0, the drums are not consulted.
double Document::pattern_end(double bar) const {
  if (end_set && length > 0) return length;
  if (layers.empty()) return length;
  const double reach = counted_reach(*this);
  if (reach <= 0) return length;
  double drum_part = 0;
  if (drums && drums->mode == dm::Mode::Pattern) drum_part = pattern_part(*drums, bar);
  return nan_min(length, nan_max(round_up(reach, bar), drum_part));
}

double Document::midi_end(double bar) const {
  double m = length;
  if (!(end_set && length > 0)) {
    const double p = pattern_end(bar);
    const double reach = counted_reach(*this);
    const double d = drums ? drums_until(*drums, bar, length, p) : 0.0;
    m = nan_min(length, nan_max(reach, d));
    if (m <= 0) m = length;
  }
  // The cap comes after rounding: a length of 10 with bar 4 rounds to 12 and is brought back to
  // 10.
  return nan_min(length, round_up(m, bar));
}

double Document::music_end(double bar, bool audible) const {
  if (end_set && length > 0) return length;
  const double e = music_extent(*this, bar, audible);
  if (e > 0) return e;
  if (!audible) return length;
  // When mute and solo leave nothing audible, the unfiltered extent is used before falling back to
  // `length`.
  const double all = music_extent(*this, bar, false);
  return all > 0 ? all : length;
}

bool Document::playable() const { return !layers.empty() || (drums && drums->has_beat()); }

bool Document::settle_loop_ends(double bar) {
  // Measured before any loop end changes, because the length test at the end needs the old reach.
  const double r0 = all_reach(layers);
  bool changed = false;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const lf::Layer& l = layers[i];
    if (!l.loop_end) continue;
    std::vector<std::size_t> members;
    if (l.group && *l.group != 0) {
      bool earlier = false;
      for (std::size_t j = 0; j < layers.size(); ++j) {
        if (layers[j].group != l.group) continue;
        if (j < i) earlier = true;
        members.push_back(j);
      }
      // A group is handled once, at its first member. If that member has no loop end, the whole
      // group is left alone, as its members cannot agree.
      if (earlier) continue;
    } else {
      members.push_back(i);
    }
    const double end = *l.loop_end;
    const std::optional<lf::Span> span = l.span;
    // Members are settled together only when loop end and span match exactly, so one new value
    // fits them all.
    const bool agree = std::all_of(members.begin(), members.end(), [&](std::size_t m) {
      return layers[m].loop_end && *layers[m].loop_end == end && same_span(layers[m].span, span);
    });
    if (!agree) continue;
    std::vector<lf::Layer> group;
    for (std::size_t m : members) group.push_back(layers[m]);
    const double v = lf::settled_loop_end(group, end, bar);
    if (v == end) continue;
    for (std::size_t m : members) {
      lf::Layer& x = layers[m];
      // A settled end that is not finite, or not valid for the layer's span, removes the loop end
      // instead of storing it.
      if (std::isfinite(v) && x.span && lf::valid_loop(*x.span, v))
        x.loop_end = v;
      else
        x.loop_end.reset();
    }
    changed = true;
  }
  // Length follows only if it was exactly the old reach rounded up. With bar 4, a reach falling
  // from 9 to 8 takes length from 12 to 8, but a cycle ending at 10 holds it at 10. It never grows
  // here.
  if (changed && !end_set && length == round_up(r0, bar)) {
    double candidate = std::max(round_up(all_reach(layers), bar), 0.0);
    if (drums) candidate = std::max(candidate, drums->mode == dm::Mode::Song
                                                   ? std::min(4096.0, drum_unit(bar) * static_cast<double>(std::max<std::size_t>(1, drums->chain.size())))
                                                   : pattern_part(*drums, bar));
    if (cycle) candidate = std::max(candidate, cycle->second);
    if (candidate < length) length = candidate;
  }
  return changed;
}

std::optional<Document> validate_document(Document document, std::size_t tracks, bool audio) {
  lf::LoopData loop = document.to_loop();
  // Below 6, the version is replaced by what the drums need: 5 if a voice points at an existing
  // sample, else 4.
  if (loop.drums && loop.version < 6) {
    const auto& d = *loop.drums;
    const bool sampled = std::any_of(d.voices.begin(), d.voices.end(),
                                     [&](const dm::Voice& v) { return v.sample && *v.sample < d.samples.size(); });
    loop.version = sampled ? 5 : 4;
  }
  const vorn_base::json::Value value = lf::to_value(loop);
  std::optional<lf::LoopData> repaired = lf::sanitize_with(value, tracks, audio);
  if (!repaired) return std::nullopt;
  Document out(std::move(*repaired));
  // The trip through UTF-8 turns unpaired surrogates into U+FFFD, so the reader only decides which
  // entries survive and their ids come from the original document.
  for (std::size_t i = 0; i < out.instruments.size(); ++i) {
    if (!out.instruments[i]) continue;
    if (i < document.instruments.size() && document.instruments[i])
      out.instruments[i] = document.instruments[i];
    else
      out.instruments[i].reset();
  }
  return out;
}

}  // namespace vorn_core::looper
