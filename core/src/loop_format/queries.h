// Questions every consumer of a loop asks the same way, so that playback,
// export and editing agree: how a layer's loop repeats are laid out and which
// notes they sound, how many notes a loop may still gain, a volume lane's
// level at a beat, the track count in use, where a looped layer visibly ends,
// which parts of audio clips stay audible, and the one rule by which a loop
// end snaps back to a bar line; with the take-group normalization and the
// cleaning of track names.
//
// Pure. The window and note queries, `sounding_notes` and `volume_at`
// allocate nothing; the functions that return text or lists allocate those.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/json.h"
#include "core/src/loop_format/record.h"

namespace vorn_core::loop_format {

// The tolerance of every window test, in beats.
inline constexpr double epsilon = 1e-9;
inline constexpr double max_beat = 4096.0;
inline constexpr double max_repeats = 256.0;
inline constexpr std::size_t max_notes = 65536;

// The loop rule: the span repeats up to the loop end, at most 256 times.
bool valid_loop(const Span& span, double loop_end) noexcept;
// R: how many repeat copies of its span a layer plays; 0 unless it loops.
std::size_t repeat_count(const Layer& layer) noexcept;

// One repeat window: copy k sits `offset` = k * L after the span and sounds
// within `range`.
struct Window {
  double offset = 0;
  Span range{0, 0};
  friend bool operator==(const Window&, const Window&) = default;
};

// The windows k = 0..=R of a layer: (0, [0, 4096]) without a span, (0, span)
// without a loop.
class Instances {
 public:
  Instances() = default;
  explicit Instances(const Layer& layer) noexcept;
  std::size_t size() const noexcept { return count_; }
  Window operator[](std::size_t k) const noexcept;

  class iterator {
   public:
    using value_type = Window;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const Instances* of, std::size_t k) noexcept : of_(of), k_(k) {}
    Window operator*() const noexcept { return (*of_)[k_]; }
    iterator& operator++() noexcept {
      ++k_;
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator was = *this;
      ++k_;
      return was;
    }
    friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.k_ == b.k_; }

   private:
    const Instances* of_ = nullptr;
    std::size_t k_ = 0;
  };
  iterator begin() const noexcept { return {this, 0}; }
  iterator end() const noexcept { return {this, count_}; }

 private:
  Span span_{0, max_beat};
  double length_ = 0;  // L, the span's length
  double loop_end_ = 0;
  bool loops_ = false;
  std::size_t count_ = 1;
};

inline Instances instances(const Layer& layer) noexcept { return Instances(layer); }

// Audible in its layer: a trimmed layer sounds only notes that start (or were
// played) inside its span.
bool sounds(const Layer& layer, const LoopNote& note) noexcept;
// Copied into the repeats: the note starts inside the span.
bool repeats_note(const Layer& layer, const LoopNote& note) noexcept;
// How many notes the layer yields with its repeats.
std::size_t expanded_len(const Layer& layer) noexcept;
// How many repeat copies the loop may still produce under the note limit.
std::size_t repeat_budget(std::span<const Layer> layers) noexcept;

// One note as it sounds: the note itself in window 0, a copy in window k.
struct SoundingNote {
  std::size_t k = 0;
  LoopNote note;
  friend bool operator==(const SoundingNote&, const SoundingNote&) = default;
};

// The notes a layer sounds, window by window, drawn lazily: each copy in a
// repeat window takes one unit of `budget` as it is drawn, and a copy drawn
// while the budget is 0 is dropped. One budget may be shared by the layers
// of a loop so that all their repeats stay under the note limit. The layer
// and the budget must outlive the sequence; it never allocates.
class SoundingNotes {
 public:
  SoundingNotes(const Layer& layer, std::size_t& budget) noexcept : layer_(&layer), budget_(&budget) {}

  class iterator {
   public:
    using value_type = SoundingNote;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    const SoundingNote& operator*() const noexcept { return current_; }
    const SoundingNote* operator->() const noexcept { return &current_; }
    iterator& operator++() noexcept {
      find();
      return *this;
    }
    void operator++(int) noexcept { find(); }
    friend bool operator==(const iterator& i, std::default_sentinel_t) noexcept { return i.done_; }

   private:
    friend class SoundingNotes;
    iterator(const Layer& layer, std::size_t& budget) noexcept;
    void find() noexcept;

    const Layer* layer_ = nullptr;
    std::size_t* budget_ = nullptr;
    Instances windows_;
    std::size_t k_ = 0;
    std::size_t next_ = 0;  // the next note to test in window k
    SoundingNote current_;
    bool done_ = true;
  };

  iterator begin() const noexcept { return iterator(*layer_, *budget_); }
  std::default_sentinel_t end() const noexcept { return {}; }

 private:
  const Layer* layer_;
  std::size_t* budget_;
};

inline SoundingNotes sounding_notes(const Layer& layer, std::size_t& budget) noexcept {
  return SoundingNotes(layer, budget);
}

struct TrackNote {
  std::uint64_t track = 0;
  LoopNote note;
  friend bool operator==(const TrackNote&, const TrackNote&) = default;
};

// Every note the song sounds, repeats included, for the MIDI export: audio
// layers and inactive takes are left out.
std::vector<TrackNote> song_notes(std::span<const Layer> layers);

// Where a layer visibly ends: its span's end, or its last repeat's; none
// without a span.
std::optional<double> visible_end(const Layer& layer) noexcept;

// A volume lane's level at a beat, linear between points and held beyond
// them; 1 without points. Inline: the automation edits call it once a point.
inline float volume_at(std::span<const std::pair<double, double>> points, double x) noexcept {
  const std::size_t n = points.size();
  if (n == 0) return 1.0f;
  std::size_t base = 0;
  std::size_t size = n;
  while (size > 1) {
    const std::size_t half = size / 2;
    if (x >= points[base + half].first) base += half;
    size -= half;
  }
  const std::size_t b = x >= points[base].first ? base + 1 : base;
  if (b == 0) return static_cast<float>(points[0].second);
  if (b == n) return static_cast<float>(points[n - 1].second);
  const auto [ta, va] = points[b - 1];
  const auto [tb, vb] = points[b];
  return static_cast<float>(va + (x - ta) / (tb - ta) * (vb - va));
}

// A loop end a little past a bar line (by less than a quarter beat) snaps
// back to it, unless that would cut off the start of a repeated note or the
// layers do not all share one span.
double settled_loop_end(std::span<const Layer> layers, double loop_end, double bar) noexcept;

// The audible parts of one layer's repeat window: later windows on the same
// track cut earlier ones.
struct AudioCover {
  std::size_t layer = 0;
  double offset = 0;
  std::vector<Span> ranges;
  friend bool operator==(const AudioCover&, const AudioCover&) = default;
};

// Over the layers `accept(index, layer)` takes, in layer order, window by window.
template <typename Accept>
std::vector<AudioCover> audio_cover(std::span<const Layer> layers, Accept&& accept);

// Take groups: single members lose their group, a group of several has
// exactly one active member (the last active one, else the last).
void tidy_except(std::vector<Layer>& layers, std::span<const double> except);

std::size_t used_tracks(const std::vector<TrackKind>& kinds, const std::vector<Layer>& layers,
                        const std::optional<SongSound>& sound) noexcept;
std::size_t inferred_tracks(const std::vector<TrackKind>& kinds, const std::vector<Layer>& layers,
                            const std::optional<SongSound>& sound) noexcept;

// Whitespace runs become one space, control characters go, at most 24
// characters; none when nothing is left.
std::optional<std::string> track_name(std::string_view text);
std::optional<std::vector<std::optional<std::string>>> read_names(const vorn_base::json::Value& value,
                                                                  std::size_t capacity);

namespace detail {
// Cuts every entry's ranges by the entries after it on the same track.
void cut_covers(std::vector<AudioCover>& covers, std::span<const double> tracks);
}  // namespace detail

template <typename Accept>
std::vector<AudioCover> audio_cover(std::span<const Layer> layers, Accept&& accept) {
  std::vector<AudioCover> covers;
  std::vector<double> tracks;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (!accept(i, layers[i])) continue;
    for (const Window w : instances(layers[i])) {
      covers.push_back(AudioCover{i, w.offset, {w.range}});
      tracks.push_back(layers[i].track);
    }
  }
  detail::cut_covers(covers, tracks);
  return covers;
}

}  // namespace vorn_core::loop_format
