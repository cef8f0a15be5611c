/*
 * Names a set of pitches by folding them to pitch classes and trying each class as the root
 * against a table of interval shapes. A root that is also the bass wins at once; otherwise the
 * earliest matching table row wins and the bass follows a slash. When no chord fits,
 * `sounding_name` falls back to a single note.
 */
#include "core/src/music/names.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <vector>

#include "core/src/chords/chord.h"
#include "core/src/session/number_text.h"

namespace vorn_core::music {

namespace {

// Intervals are semitones above the root, ascending from 0. Only the first `count` are in use; the
// rest of the array is zero.
struct Shape {
  std::array<int, 5> intervals;
  std::size_t count;
  const char* suffix;
};

// Row order is priority: when the bass is not a root, the lowest matching row gives the name.
constexpr std::array<Shape, 22> shapes{{
    {{0, 4, 7}, 3, ""},          {{0, 3, 7}, 3, "m"},         {{0, 3, 6}, 3, "dim"},
    {{0, 4, 8}, 3, "aug"},       {{0, 5, 7}, 3, "sus4"},      {{0, 2, 7}, 3, "sus2"},
    {{0, 4, 10}, 3, "7"},        {{0, 3, 10}, 3, "m7"},       {{0, 4, 11}, 3, "maj7"},
    {{0, 4, 7, 10}, 4, "7"},     {{0, 4, 7, 11}, 4, "maj7"},  {{0, 3, 7, 10}, 4, "m7"},
    {{0, 3, 7, 11}, 4, "mMaj7"}, {{0, 3, 6, 10}, 4, "m7♭5"},  {{0, 3, 6, 9}, 4, "dim7"},
    {{0, 4, 7, 9}, 4, "6"},      {{0, 3, 7, 9}, 4, "m6"},     {{0, 2, 4, 7}, 4, "add9"},
    {{0, 2, 3, 7}, 4, "madd9"},  {{0, 2, 4, 7, 10}, 5, "9"},  {{0, 2, 4, 7, 11}, 5, "maj9"},
    {{0, 2, 3, 7, 10}, 5, "m9"},
}};

// fmod keeps the sign, so 12 is added and the result folded again: -1 gives 11, and 60 gives 12,
// then 0. An infinite pitch gives NaN, which `whole_class` refuses.
double pitch_class(double p) { return std::fmod(std::fmod(p, 12.0) + 12.0, 12.0); }

bool whole_class(double pc) { return std::isfinite(pc) && pc == std::floor(pc) && pc >= 0.0 && pc <= 11.0; }

// The first row with exactly these intervals, or the table's size.
std::size_t row_of(const std::vector<double>& intervals) {
  for (std::size_t r = 0; r < shapes.size(); ++r) {
    const Shape& s = shapes[r];
    if (s.count != intervals.size()) continue;
    bool same = true;
    // Exact comparison of doubles works because the caller has already refused classes that are
    // not whole.
    for (std::size_t i = 0; i < s.count && same; ++i) same = intervals[i] == s.intervals[i];
    if (same) return r;
  }
  return shapes.size();
}

std::string name_of(double pc) { return chords::sharp_name(static_cast<int>(pc)); }

}  // namespace

std::optional<std::string> note_name(double p) {
  const double pc = pitch_class(p);
  if (!whole_class(pc)) return std::nullopt;
  // For 59, floor(4.92) - 1 is 3, so the name is B3.
  return name_of(pc) + session::number_text(std::floor(p / 12.0) - 1.0);
}

std::optional<std::string> chord_name_with_bass(std::span<const double> pitches) {
  if (pitches.empty()) return std::nullopt;
  double lowest = pitches.front();
  for (const double p : pitches) {
    if (std::isnan(p)) return std::nullopt;
    lowest = std::min(lowest, p);
  }
  const double bass = pitch_class(lowest);
  std::vector<double> classes;
  for (const double p : pitches) {
    const double pc = pitch_class(p);
    if (std::find(classes.begin(), classes.end(), pc) == classes.end()) classes.push_back(pc);
  }
  // Octave doublings count once: 60, 64, 72 has two classes and so no chord.
  if (classes.size() < 3) return std::nullopt;
  // A pitch class between two keys has no name to give, so the set has none.
  if (!std::all_of(classes.begin(), classes.end(), whole_class)) return std::nullopt;
  std::size_t best_row = shapes.size();
  double best_root = 0.0;
  std::vector<double> intervals;
  for (const double c : classes) {
    intervals.clear();
    for (const double x : classes) intervals.push_back(pitch_class(x - c));
    std::sort(intervals.begin(), intervals.end());
    const std::size_t row = row_of(intervals);
    if (row == shapes.size()) continue;
    // 57, 60, 64, 67 fits both Am7 and C6; with A lowest it is Am7. The same classes with C lowest
    // give C6.
    if (c == bass) return name_of(c) + shapes[row].suffix;
    // C, F, G over a low G fits sus4 from C (row 4) and sus2 from F (row 5), so Csus4/G is chosen.
    if (row < best_row) {
      best_row = row;
      best_root = c;
    }
  }
  if (best_row == shapes.size()) return std::nullopt;
  return name_of(best_root) + shapes[best_row].suffix + "/" + name_of(bass);
}

std::optional<std::string> sounding_name(std::span<const double> pitches) {
  if (pitches.empty()) return std::string();
  if (pitches.size() >= 3) {
    if (auto name = chord_name_with_bass(pitches)) return name;
  }
  // The last pitch in the caller's order, which need not be the highest. Three or more pitches
  // with no chord name end here too.
  return note_name(pitches.back());
}

}  // namespace vorn_core::music
