// Recall: an always-on memory of what the live player played recently, and
// the review of a phrase cut from it.
//
// `Memory`, `Review` and `Preview` belong to the audio host and are used on
// the control thread only. `Memory::event` runs for every live note: its
// strikes live in a fixed ring made at construction, so it never allocates.
// A `Phrase` is immutable once made and shared (atomically counted) with the
// MIDI export, which may write it on a worker thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/result.h"
#include "core/src/looper/edit_records.h"
#include "core/src/looper/records.h"
#include "core/src/recall/records.h"
#include "core/src/session/midi.h"

namespace vorn_core::recall {

inline constexpr std::size_t max_strikes = 8192;
inline constexpr double min_length = 0.02;  // s
inline constexpr double memory_span = 180;  // s
inline constexpr std::size_t max_marks = 512;

struct Strike {
  double start = 0;
  double end = 0;
  double beat = -1;  // the looper's beat at the note-on, -1 when none
  float velocity = 0;
  std::uint8_t midi = 0;
  friend bool operator==(const Strike&, const Strike&) = default;
};

class Memory {
 public:
  Memory();

  void event(bool on, std::uint8_t pitch, bool beat_present, double velocity, double time, double beat) noexcept;
  // Stored and held notes, ordered by start, at most 8192 (the latest-starting).
  std::vector<Strike> freeze(double now) const;
  void release() noexcept;
  void clear() noexcept;

  std::size_t stored() const noexcept { return count_; }
  const Strike& oldest() const noexcept { return ring_[head_]; }

 private:
  std::array<Strike, 128> held_{};
  std::array<bool, 128> holding_{};
  std::unique_ptr<Strike[]> ring_;
  std::size_t head_ = 0;  // oldest
  std::size_t count_ = 0;
};

struct Phrase {
  std::vector<Strike> notes;  // by start, relative to the origin
  double seconds = 0;
  double at = 0;

  // Nothing when no strike ends after the cut.
  static std::shared_ptr<const Phrase> select(const std::vector<Strike>& strikes, RecallRange range);
  static std::vector<Mark> marks(const Phrase& phrase);
  static session::Bytes midi(const Phrase& phrase, std::string_view track_name, double tempo);
};

struct Preview {
  struct Event {
    double time = 0;
    bool on = false;
    std::uint8_t pitch = 0;
    float velocity = 0;
    friend bool operator==(const Event&, const Event&) = default;
  };
  std::array<bool, 128> sounding{};
  std::vector<Event> events;  // in playing order
  double started = 0;
};

inline constexpr const char* nothing_to_open = "Play a few notes first, then open Recall.";
inline constexpr const char* nothing_in_range = "Play a few notes first.";

// Builds the view of a new phrase; shared by every `Review<Choice>`.
RecallView view_of(const Phrase& phrase, std::uint32_t token, RecallRange range, std::string instrument,
                   std::optional<std::uint64_t> track);
looper::region_clip::ClipRegion region_of(const Phrase& phrase, double bpm);
Preview preview_of(const Phrase& phrase, double now);

template <typename Choice>
class Review {
 public:
  static vorn_base::Result<Review> create(std::vector<Strike> strikes, Choice choice, std::string instrument,
                                          std::uint32_t token, std::optional<std::uint64_t> track, double bpm,
                                          std::uint64_t looper) {
    auto phrase = Phrase::select(strikes, RecallRange::Fifteen);
    if (!phrase) return std::unexpected(std::string(nothing_to_open));
    Review r;
    r.view_ = view_of(*phrase, token, RecallRange::Fifteen, std::move(instrument), track);
    r.strikes_ = std::move(strikes);
    r.choice_ = std::move(choice);
    r.phrase_ = std::move(phrase);
    r.looper_ = looper;
    r.bpm_ = bpm;
    return r;
  }

  // Unchanged on failure.
  vorn_base::Result<void> select(RecallRange range) {
    auto phrase = Phrase::select(strikes_, range);
    if (!phrase) return std::unexpected(std::string(nothing_in_range));
    view_ = view_of(*phrase, view_.token, range, std::move(view_.instrument), view_.track);
    phrase_ = std::move(phrase);
    return {};
  }

  looper::region_clip::ClipRegion region() const { return region_of(*phrase_, bpm_); }
  Preview preview(double now) const { return preview_of(*phrase_, now); }

  const RecallView& view() const noexcept { return view_; }
  const std::vector<Strike>& strikes() const noexcept { return strikes_; }
  const Choice& choice() const noexcept { return choice_; }
  const std::shared_ptr<const Phrase>& phrase() const noexcept { return phrase_; }
  std::uint64_t looper() const noexcept { return looper_; }
  double bpm() const noexcept { return bpm_; }

 private:
  Review() = default;
  RecallView view_;
  std::vector<Strike> strikes_;
  Choice choice_{};
  std::shared_ptr<const Phrase> phrase_;
  std::uint64_t looper_ = 0;
  double bpm_ = 0;
};

// The loop track a kept phrase goes to: the armed track when it fits, else
// the first fitting one in use, else the next unused one.
std::optional<std::uint64_t> destination(const looper::Publication& publication, const std::array<double, 6>& quantize,
                                         const std::vector<std::optional<std::string>>& instruments,
                                         std::string_view chosen);

}  // namespace vorn_core::recall
