// The looper's read-only view of one loop or song once the loop reader has
// accepted it, with the four questions playback, export and persistence ask
// of it (where the pattern part, the MIDI and the music end, and whether
// anything plays), the tidying of loop ends against the bar, and the gate
// through which the looper accepts a document from its host.
//
// Plain values: a copy is deep (sound, drums and racks sit behind their own
// allocation so that a document without them stays small). Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/src/track_index.h"
#include "core/src/drum_machine/model.h"
#include "core/src/loop_format/record.h"

namespace vorn_core::looper {

// A track's instrument id, as UTF-16 code units so that any id the page
// sends survives exactly.
using InstrumentId = std::u16string;

InstrumentId instrument_id(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string instrument_text(const InstrumentId& id);

// A deep-copying owner of a value kept behind its own allocation.
template <class T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(std::optional<T> v) : p_(v ? std::make_unique<T>(std::move(*v)) : nullptr) {}  // NOLINT
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  explicit operator bool() const noexcept { return p_ != nullptr; }
  T& operator*() const noexcept { return *p_; }
  T* operator->() const noexcept { return p_.get(); }
  T* get() const noexcept { return p_.get(); }
  std::optional<T> take() {
    if (!p_) return std::nullopt;
    std::optional<T> v(std::move(*p_));
    p_.reset();
    return v;
  }
  std::optional<T> copy() const { return p_ ? std::optional<T>(*p_) : std::nullopt; }
  friend bool operator==(const Boxed& a, const Boxed& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

struct Document {
  std::uint8_t version = 2;
  double length = 0;
  bool end_set = false;
  std::optional<loop_format::Span> cycle;
  std::vector<loop_format::Layer> layers;
  std::vector<bool> muted;
  std::vector<bool> soloed;
  std::vector<double> quantize;
  std::vector<std::optional<InstrumentId>> instruments;
  std::vector<loop_format::TrackKind> kinds;
  Boxed<loop_format::SongSound> sound;
  Boxed<drum_machine::DrumMachine> drums;
  std::optional<std::size_t> tracks;
  std::vector<std::optional<std::string>> names;
  Boxed<loop_format::SongRacks> racks;

  Document() = default;
  // Moves the record over; it must already have passed the loop reader.
  explicit Document(loop_format::LoopData loop);
  // The record again, as the loop writers take it.
  loop_format::LoopData to_loop() const;

  double pattern_end(double bar) const;
  double midi_end(double bar) const;
  double music_end(double bar, bool audible) const;
  bool playable() const;
  bool settle_loop_ends(double bar);

  friend bool operator==(const Document&, const Document&) = default;
};

// The latest beat at which a layer sounds.
double layer_reach(const loop_format::Layer& layer);

// The document as the loop reader would have produced it, or none when the
// reader refuses it.
std::optional<Document> validate_document(Document document, std::size_t tracks, bool audio);

// ceil(x / unit - 1e-6) * unit, never below one unit.
double round_up(double x, double unit);
// A layer's stored track number as an index: truncated, saturating, NaN and
// negatives 0. The one place a stored track becomes a `TrackIndex`.
vorn_base::TrackIndex track_index(double track) noexcept;

}  // namespace vorn_core::looper
