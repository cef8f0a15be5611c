/*
 * Lays out a layer's span as repeat windows and derives notes, ends and track counts from them.
 * The span and loop end must pass valid_loop before repeat_count gives repeats; Instances turns
 * that count into windows, and SoundingNotes walks the windows, drawing note copies against a
 * budget counter its caller owns. song_notes shares one such counter among its layers, so earlier
 * layers spend it first. Nothing is remembered between calls: the only caller data changed are
 * that counter and the vectors given to cut_covers and tidy_except.
 */
#include "core/src/loop_format/queries.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "base/src/unicode.h"

namespace vorn_core::loop_format {
namespace json = vorn_base::json;
namespace unicode = vorn_base::unicode;

bool valid_loop(const Span& span, double end) noexcept {
  const auto [s, e] = span;
  // Requiring s < e also keeps the length, the divisor below, above zero.
  if (!std::isfinite(s) || !std::isfinite(e) || !(s >= 0.0 && s < e && e <= max_beat)) return false;
  if (!std::isfinite(end) || !(end <= max_beat) || !(end > e + epsilon)) return false;
  // Taking epsilon off before rounding up keeps floating-point noise from adding a repeat: span
  // 0..4 with end 12 gives ceil(2 - 1e-9) = 2.
  const double repeats = std::max(0.0, std::ceil((end - e) / (e - s) - epsilon));
  return repeats <= max_repeats;
}

std::size_t repeat_count(const Layer& layer) noexcept {
  if (!layer.span || !layer.loop_end || !valid_loop(*layer.span, *layer.loop_end)) return 0;
  const auto [s, e] = *layer.span;
  return static_cast<std::size_t>(std::max(0.0, std::ceil((*layer.loop_end - e) / (e - s) - epsilon)));
}

Instances::Instances(const Layer& layer) noexcept {
  // Without a span the member defaults stand: one window over 0..max_beat.
  if (!layer.span) return;
  span_ = *layer.span;
  length_ = span_.second - span_.first;
  const std::size_t repeats = repeat_count(layer);
  loops_ = repeats > 0;
  if (loops_) loop_end_ = *layer.loop_end;
  count_ = repeats + 1;
}

Window Instances::operator[](std::size_t k) const noexcept {
  const double offset = static_cast<double>(k) * length_;
  const double end = span_.second + offset;
  // Only a looping layer is clipped. Span 0..4 with loop end 10 has two repeats, and window 2
  // covers 8..10 instead of 8..12.
  return Window{offset, {span_.first + offset, loops_ ? std::min(end, loop_end_) : end}};
}

namespace {

// s - ε <= x < e - ε: the one window test.
bool inside(double x, double start, double end) noexcept { return start - epsilon <= x && x < end - epsilon; }

}  // namespace

bool sounds(const Layer& layer, const LoopNote& note) noexcept {
  // An unset trimmed flag counts as untrimmed, so every note sounds.
  if (layer.trimmed != true || !layer.span) return true;
  const auto [s, e] = *layer.span;
  return inside(note.beat, s, e) || (note.raw && inside(*note.raw, s, e));
}

// Looks at beat alone, so a trimmed note that qualifies only through raw sounds in window 0 but is
// never copied.
bool repeats_note(const Layer& layer, const LoopNote& note) noexcept {
  return layer.span && inside(note.beat, layer.span->first, layer.span->second);
}

// An upper bound on what SoundingNotes draws: it counts stored notes that trimming silences,
// treats a shortened last window as full, and ignores the budget.
std::size_t expanded_len(const Layer& layer) noexcept {
  const std::size_t repeats = repeat_count(layer);
  if (repeats == 0) return layer.notes.size();
  const auto copied = static_cast<std::size_t>(
      std::count_if(layer.notes.begin(), layer.notes.end(), [&](const LoopNote& n) { return repeats_note(layer, n); }));
  return layer.notes.size() + repeats * copied;
}

std::size_t repeat_budget(std::span<const Layer> layers) noexcept {
  std::size_t total = 0;
  for (const Layer& l : layers) total += l.notes.size();
  // Compared before subtracting because the unsigned difference would wrap once the stored notes
  // exceed the limit.
  return total > max_notes ? 0 : max_notes - total;
}

SoundingNotes::iterator::iterator(const Layer& layer, std::size_t& budget) noexcept
    : layer_(&layer), budget_(&budget), windows_(layer), done_(false) {
  // Finds the first note at once, so a new iterator is either readable or already done.
  find();
}

void SoundingNotes::iterator::find() noexcept {
  const std::vector<LoopNote>& notes = layer_->notes;
  while (k_ < windows_.size()) {
    if (k_ == 0) {
      while (next_ < notes.size()) {
        // next_ moves on before the test, so the following call resumes after the note returned
        // here.
        const LoopNote& n = notes[next_++];
        if (sounds(*layer_, n)) {
          current_ = SoundingNote{0, n};
          return;
        }
      }
    } else {
      const Window w = windows_[k_];
      while (next_ < notes.size()) {
        const LoopNote& n = notes[next_++];
        if (!repeats_note(*layer_, n)) continue;
        const double h = n.beat + w.offset;
        // A shortened last window can end before this copy starts, and such a copy must not use up
        // budget.
        if (!inside(h, w.range.first, w.range.second)) continue;
        if (*budget_ == 0) continue;
        --*budget_;
        current_ = SoundingNote{k_, n};
        current_.note.beat = h;
        // A copy is cut at its window's end: with span 0..4, a note at 3 lasting 2 repeats at 7
        // and lasts 1.
        current_.note.duration = std::min(n.duration, w.range.second - h);
        if (n.raw) current_.note.raw = *n.raw + w.offset;
        return;
      }
    }
    ++k_;
    next_ = 0;
  }
  done_ = true;
}

std::vector<TrackNote> song_notes(std::span<const Layer> layers) {
  std::size_t budget = repeat_budget(layers);
  std::vector<TrackNote> out;
  for (const Layer& l : layers) {
    if (l.audio) continue;
    // Group 0 counts as ungrouped. Inside a real group, an unset active flag leaves the layer out.
    if (l.group && *l.group != 0 && l.active != true) continue;
    const auto track = static_cast<std::uint64_t>(l.track);
    for (const SoundingNote& s : sounding_notes(l, budget)) out.push_back(TrackNote{track, s.note});
  }
  return out;
}

std::optional<double> visible_end(const Layer& layer) noexcept {
  if (!layer.span) return std::nullopt;
  const Instances windows(layer);
  // There is at least one window, so the index cannot wrap below zero.
  return windows[windows.size() - 1].range.second;
}

double settled_loop_end(std::span<const Layer> layers, double end, double bar) noexcept {
  if (layers.empty() || !layers[0].span) return end;
  const Span span = *layers[0].span;
  for (const Layer& l : layers) {
    if (!l.span || *l.span != span) return end;
  }
  // An unset flag counts as sounding here. Inactive layers must still share the span, but their
  // audio and notes do not block the snap.
  const auto sounding = [](const Layer& l) { return l.active != false; };
  for (const Layer& l : layers) {
    if (sounding(l) && l.audio) return end;
  }
  if (!(bar > 0.0) || !std::isfinite(bar) || !std::isfinite(end)) return end;
  const double snapped = std::floor(end / bar) * bar;
  const double over = end - snapped;
  // Only a small overshoot past the bar line snaps back.
  if (!std::isfinite(snapped) || !(over > epsilon && over < 0.249999999) || !valid_loop(span, snapped)) return end;
  const auto [s, e] = span;
  const double length = e - s;
  for (const Layer& l : layers) {
    if (!sounding(l) || l.notes.empty()) continue;
    for (const LoopNote& n : l.notes) {
      if (!repeats_note(l, n)) continue;
      const double first = n.beat - s + e;
      // Finds q, the first repeat start at or after the snapped end. With span 0..4, end 8.1 and
      // bar 4, a note at 0 gives q = 8, before 8.1, so the end stays; a note at 1 gives 9, which
      // allows the snap to 8.
      const double t = std::ceil((snapped - epsilon - first) / length);
      const double q = first + std::max(t, 0.0) * length;
      // A repeat would start in the part that snapping removes.
      if (end - epsilon > q) return end;
    }
  }
  return snapped;
}

namespace detail {

// Expects one track per cover, at the same index, and at least one range in each cover.
void cut_covers(std::vector<AudioCover>& covers, std::span<const double> tracks) {
  std::vector<Span> windows;
  windows.reserve(covers.size());
  for (const AudioCover& c : covers) windows.push_back(c.ranges.front());
  std::vector<Span> pieces;
  for (std::size_t i = 0; i < covers.size(); ++i) {
    for (std::size_t j = i + 1; j < covers.size(); ++j) {
      if (tracks[j] != tracks[i]) continue;
      const auto [a, z] = windows[j];
      pieces.clear();
      for (const auto& [x, y] : covers[i].ranges) {
        if (!(z > x && a < y)) {
          pieces.push_back({x, y});
          continue;
        }
        // Cutting 0..8 by 2..5 leaves 0..2 and 5..8. Leftovers no longer than epsilon vanish, so a
        // fully covered entry stays in the list with no ranges.
        if (a - x > epsilon) pieces.push_back({x, a});
        if (y - z > epsilon) pieces.push_back({z, y});
      }
      covers[i].ranges.swap(pieces);
    }
  }
}

}  // namespace detail

void tidy_except(std::vector<Layer>& layers, std::span<const double> except) {
  std::map<double, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const auto& g = layers[i].group;
    if (!g || *g == 0 || std::find(except.begin(), except.end(), *g) != except.end()) continue;
    groups[*g].push_back(i);
  }
  for (const auto& [g, members] : groups) {
    if (members.size() == 1) {
      Layer& l = layers[members[0]];
      l.group.reset();
      l.take.reset();
      l.active.reset();
      continue;
    }
    std::size_t chosen = members.back();
    // Members are in layer order, so the last active one overwrites earlier choices.
    for (const std::size_t m : members) {
      if (layers[m].active == true) chosen = m;
    }
    for (const std::size_t m : members) layers[m].active = m == chosen;
  }
}

std::size_t used_tracks(const std::vector<TrackKind>& kinds, const std::vector<Layer>& layers,
                        const std::optional<SongSound>& sound) noexcept {
  std::size_t used = 0;
  for (const Layer& l : layers) used = std::max(used, static_cast<std::size_t>(l.track) + 1);
  // Here i is the index plus one, which is the count needed to include that track and lets the
  // unsigned loop stop at 0.
  for (std::size_t i = kinds.size(); i > 0; --i) {
    if (kinds[i - 1] == TrackKind::Audio) {
      used = std::max(used, i);
      break;
    }
  }
  if (sound) {
    for (std::size_t i = sound->tracks.size(); i > 0; --i) {
      if (sound->tracks[i - 1].shapes_sound()) {
        used = std::max(used, i);
        break;
      }
    }
  }
  return used;
}

std::size_t inferred_tracks(const std::vector<TrackKind>& kinds, const std::vector<Layer>& layers,
                            const std::optional<SongSound>& sound) noexcept {
  return std::max<std::size_t>(2, used_tracks(kinds, layers, sound));
}

std::optional<std::string> track_name(std::string_view text) {
  std::string joined;
  std::string piece;
  std::size_t scalars = 0;
  const auto flush = [&] {
    if (piece.empty()) return;
    if (!joined.empty()) joined += ' ';
    joined += piece;
    piece.clear();
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = unicode::next_scalar(text, pos);
    if (!c) {
      ++pos;
      c = U'\uFFFD';
    }
    // White space is tested before control characters, so a control that counts as white space
    // separates words, while others vanish without splitting the word.
    if (unicode::is_white_space(*c)) {
      flush();
    } else if (*c >= 0x20 && !(*c >= 0x7F && *c <= 0x9F)) {
      unicode::append_utf8(piece, *c);
    }
  }
  // The last word has no white space after it to trigger a flush.
  flush();
  // The first 24 characters, without trailing white space.
  pos = 0;
  // Counts scalars, not bytes, so the cut never splits a multi-byte character.
  while (pos < joined.size() && scalars < 24) {
    if (!unicode::next_scalar(joined, pos)) ++pos;
    ++scalars;
  }
  joined.resize(pos);
  // The cut can fall just after a joining space: a 23-letter word followed by another keeps 23
  // letters.
  joined = std::string(unicode::trim_end(joined));
  if (joined.empty()) return std::nullopt;
  return joined;
}

std::optional<std::vector<std::optional<std::string>>> read_names(const json::Value& value, std::size_t capacity) {
  if (!json::is_array(value)) return std::nullopt;
  std::vector<std::optional<std::string>> names(capacity);
  bool any = false;
  // The result has exactly capacity entries: surplus input is ignored, and missing or unusable
  // names stay empty at their own index.
  for (std::size_t i = 0; i < capacity && i < value.size(); ++i) {
    if (const auto s = json::as_str(value[i])) {
      names[i] = track_name(*s);
      any = any || names[i].has_value();
    }
  }
  if (!any) return std::nullopt;
  return names;
}

}  // namespace vorn_core::loop_format
