// The looper's whole working state and the synchronous answers it gives of
// itself: the play schedule, snapshots and bounded undo, track bookkeeping,
// the entry rules of the transport and the read-outs the publication uses.
//
// Single-threaded: the state lives in one shared cell (operation::Shared)
// that a step uses only between two host requests; every function here runs
// inside such a use and never waits. The held-key table has a cell of its
// own so a step may walk it across requests. `events` is a shared immutable
// list: a walk keeps the list it took while `rebuild` makes the next one
// (reusing the storage when no walk holds it).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/src/saturate.h"
#include "base/src/track_index.h"
#include "core/src/drum_machine/model.h"
#include "core/src/loop_format/record.h"
#include "core/src/looper/document.h"
#include "core/src/looper/records.h"
#include "core/src/operation/shared.h"

namespace vorn_core::looper {

inline constexpr double neg_inf = -std::numeric_limits<double>::infinity();
inline constexpr std::size_t max_undo_steps = 100;
inline constexpr std::size_t max_undo_notes = 200000;

// A note start or end of the play schedule, in beats from the window start.
struct Event {
  double beat = 0;
  double midi = 0;
  double velocity = 0;
  vorn_base::TrackIndex track{};
  double voice = 0;
  bool on = false;
  friend bool operator==(const Event&, const Event&) = default;
};

struct ClipEvent {
  std::string id;
  double start = 0;
  double end = 0;
  vorn_base::TrackIndex track{};
  double origin = 0;
  friend bool operator==(const ClipEvent&, const ClipEvent&) = default;
};

// Voices and MIDI numbers as keys: equal as doubles, and NaN equals NaN.
inline bool same_key(double a, double b) noexcept { return a == b || (a != a && b != b); }

// A sounding voice's key: its track × 128 + its MIDI number.
inline double voice_key(vorn_base::TrackIndex track, double midi) noexcept {
  return static_cast<double>(track.value) * 128 + midi;
}
inline double voice_midi(double voice) noexcept { return voice - std::trunc(voice / 128) * 128; }
inline vorn_base::TrackIndex voice_track(double voice) noexcept {
  return vorn_base::TrackIndex{vorn_base::to_u64(std::floor(voice / 128))};
}

// An insertion-ordered table with one entry per key; each entry keeps the
// serial it was appended with, so a walk by serial survives removals.
template <class V>
struct Ordered {
  struct Entry {
    double key = 0;
    std::uint64_t serial = 0;
    V value{};
  };
  std::vector<Entry> entries;
  std::uint64_t serial = 0;

  V* find(double key) {
    for (Entry& e : entries)
      if (same_key(e.key, key)) return &e.value;
    return nullptr;
  }
  const V* find(double key) const {
    for (const Entry& e : entries)
      if (same_key(e.key, key)) return &e.value;
    return nullptr;
  }
  // The first entry appended after `serial`.
  const Entry* after(std::uint64_t last) const {
    for (const Entry& e : entries)
      if (e.serial > last) return &e;
    return nullptr;
  }
  void set(double key, V value) {
    if (V* v = find(key)) {
      *v = std::move(value);
      return;
    }
    entries.push_back(Entry{key, ++serial, std::move(value)});
  }
  void remove(double key) {
    for (auto it = entries.begin(); it != entries.end(); ++it)
      if (same_key(it->key, key)) {
        entries.erase(it);
        return;
      }
  }
  bool empty() const noexcept { return entries.empty(); }
  void clear() { entries.clear(); }
};

struct HeldKey {
  std::uint64_t count = 0;
  bool sounding = false;
  friend bool operator==(const HeldKey&, const HeldKey&) = default;
};
using HeldTable = Ordered<HeldKey>;

// A future change of the held table, with the values it replaced.
struct Pending {
  double time = 0;
  double voice = 0;
  std::uint64_t count = 0;
  bool sounding = false;
};

// A drum hit sent to the host, with its host time. `key` packs its lane (the
// low byte), pattern slot, step and strike (`drum_adapter::sent`); with the
// pattern repeat it names one hit of one step of one pass.
struct SentHit {
  double time = 0;
  std::uint64_t key = 0;
  std::uint64_t repeat = 0;
};

// The drum hits sent in the last second, in time order, in a ring that
// grows to the most a second has held and is reused from then on: dropping
// the oldest only moves the head. Its owner drops them (`drop_until`), so
// through one window of rising hits (`add_new`) it may hold a few older.
//
// A window's hits mostly share a few times, one hit a lane each, so the
// newest entries of one time (the tail group) keep a mask of their lanes: a
// hit of a lane not in it skips the group in `holds`. The mask may name more
// lanes than the group holds, never fewer.
class RecentHits {
 public:
  bool empty() const noexcept { return count_ == 0; }
  std::size_t size() const noexcept { return count_; }

  // Whether a hit of the same step and repeat was sent within `tolerance` of
  // `hit`'s time. Hits are kept in time order, so the search stops at the
  // first one sent earlier than that.
  bool holds(const SentHit& hit, double tolerance) const noexcept {
    const double earliest = hit.time - tolerance;
    std::size_t i = count_;
    // Every entry of the tail group would be passed over: none has the lane.
    if (i > group_ && !(at(group_).time < earliest) && !has_lane(hit.key)) i = group_;
    while (i > 0) {
      const SentHit& e = at(--i);
      if (e.time < earliest) return false;
      if (e.key == hit.key && e.repeat == hit.repeat && std::abs(e.time - hit.time) <= tolerance) return true;
    }
    return false;
  }
  // Drops the hits sent at or before `time`.
  void drop_until(double time) noexcept {
    std::size_t dropped = 0;
    while (dropped < count_ && at(dropped).time <= time) ++dropped;
    if (dropped == 0) return;
    head_ = (head_ + dropped) & mask();
    count_ -= dropped;
    group_ = group_ > dropped ? group_ - dropped : 0;
  }
  // Adds a hit after every hit not sent later.
  void add(const SentHit& hit) {
    if (count_ == ring_.size()) grow();
    if (count_ == 0 || !(hit.time < at(count_ - 1).time)) {
      if (count_ == 0 || !(hit.time == at(count_ - 1).time)) {
        group_ = count_;
        lanes_ = {};
      }
      at(count_++) = hit;
      mark_lane(hit.key);
      return;
    }
    // Earlier than the tail group, so it goes before it.
    std::size_t i = count_++;
    for (; i > 0 && hit.time < at(i - 1).time; --i) at(i) = at(i - 1);
    at(i) = hit;
    ++group_;
  }
  // `add` unless `holds`; drops nothing. True when the hit was added. A hit
  // not earlier than the newest, the common case, is appended without
  // `add`'s search.
  bool add_new(const SentHit& hit, double tolerance) {
    if (holds(hit, tolerance)) return false;
    if (count_ == 0 || count_ == ring_.size() || hit.time < at(count_ - 1).time) {
      add(hit);
      return true;
    }
    if (!(hit.time == at(count_ - 1).time)) {
      group_ = count_;
      lanes_ = {};
    }
    // Member by member: a copy of the whole record reads back the caller's
    // fresh stores in one wide load, which stalls.
    SentHit& e = at(count_++);
    e.time = hit.time;
    e.key = hit.key;
    e.repeat = hit.repeat;
    mark_lane(hit.key);
    return true;
  }
  // `holds`, then for a hit not held `drop_until(hit.time - keep)` and `add`.
  bool admit(const SentHit& hit, double tolerance, double keep) {
    if (holds(hit, tolerance)) return false;
    drop_until(hit.time - keep);
    add(hit);
    return true;
  }
  // Takes back one hit as `admit` or `add_new` took it; none when it is not held.
  void take_back(const SentHit& hit) noexcept {
    for (std::size_t i = count_; i > 0; --i) {
      const SentHit& e = at(i - 1);
      if (e.time == hit.time && e.key == hit.key && e.repeat == hit.repeat) {
        for (std::size_t j = i - 1; j + 1 < count_; ++j) at(j) = at(j + 1);
        --count_;
        regroup();
        return;
      }
    }
  }
  // Takes back the hits not sent at or before `time`.
  void keep_until(double time) noexcept {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count_; ++i)
      if (at(i).time <= time) at(kept++) = at(i);
    count_ = kept;
    regroup();
  }

 private:
  std::size_t mask() const noexcept { return ring_.size() - 1; }
  // The i-th oldest hit.
  SentHit& at(std::size_t i) noexcept { return ring_[(head_ + i) & mask()]; }
  const SentHit& at(std::size_t i) const noexcept { return ring_[(head_ + i) & mask()]; }
  // The tail group and its lanes after hits were taken out.
  void regroup() noexcept {
    lanes_ = {};
    group_ = count_;
    if (count_ == 0) return;
    const double last = at(count_ - 1).time;
    do {
      --group_;
      mark_lane(at(group_).key);
    } while (group_ > 0 && at(group_ - 1).time == last);
  }
  void grow() {
    std::vector<SentHit> next(std::max<std::size_t>(64, 2 * ring_.size()));
    for (std::size_t i = 0; i < count_; ++i) next[i] = at(i);
    ring_ = std::move(next);
    head_ = 0;
  }
  // A hit's lane is the low byte of its key.
  bool has_lane(std::uint64_t key) const noexcept { return (lanes_[(key >> 6) & 3] >> (key & 63)) & 1; }
  void mark_lane(std::uint64_t key) noexcept { lanes_[(key >> 6) & 3] |= std::uint64_t{1} << (key & 63); }

  std::vector<SentHit> ring_;  // a power of two long, or empty
  std::size_t head_ = 0;       // where the oldest hit is
  std::size_t count_ = 0;
  std::size_t group_ = 0;  // the tail group's first hit, counted from the oldest
  std::array<std::uint64_t, 4> lanes_{};
};

// A live pad hit just recorded, at its unwrapped beat.
struct PadHit {
  double beat = 0;
  std::uint8_t lane = 0;
  std::uint16_t slot = 0;
  std::uint8_t step = 0;
};

struct Schedule {
  std::vector<std::pair<double, std::uint64_t>> sounding;  // voices started and not ended now
  std::uint64_t sounding_serial = 0;
  std::vector<Pending> pending;
  std::vector<std::uint64_t> epochs_seen;
  RecentHits recent_hits;
  std::vector<drum_machine::Hit> window_hits;  // storage for a window's hits, kept between windows
  std::vector<Effect::DrumHit> request_hits;  // what a drum hits request views, kept likewise
  std::vector<SentHit> request_sent;           // each requested hit as `recent_hits` holds it
  double hits_until_before = neg_inf;          // `hits_until` before the request was gathered
  operation::Shared<HeldTable> held = operation::Shared<HeldTable>::make();
  double horizon = 0;
  double next_click = 0;
  double last_click = neg_inf;
  double clips_until = neg_inf;
  double hits_until = neg_inf;
};

enum class Launch : std::uint8_t { Unprepared, Prepared, None };

// A change of the selected pattern waiting for its beat: `pattern` plays
// until `at`, then the selected one starts afresh there.
struct DrumSwitch {
  enum class Kind : std::uint8_t { Idle, Queued, QueuedAfterSwitch, Switched };
  enum class Event : std::uint8_t { Stop, Tick, Shift };
  Kind kind = Kind::Idle;
  double origin = 0;  // Switched: where the selected pattern began; QueuedAfterSwitch: where `pattern` began
  double at = 0;
  std::uint16_t pattern = 0;
  bool refit = false;  // queued in a drums-only loop: the length is fitted again when it happens

  // Tick takes the playhead, Shift the distance; true when a queued switch
  // with `refit` happened.
  bool step(Event e, double value = 0) noexcept;
  void queue(bool refit_length, std::uint16_t old, std::uint16_t selected, double beat) noexcept;
  bool queued() const noexcept { return kind == Kind::Queued || kind == Kind::QueuedAfterSwitch; }
};

// Where a stretch of loop time lies in the drum machine's own time.
struct DrumPlayback {
  bool looping = false;
  double start = 0;
  double end = 0;
  std::uint64_t pass = 0;
  bool switched = false;
  double origin = 0;
  std::uint8_t switch_kind = 2;  // 0 Queued, 1 QueuedAfterSwitch, 2 none
  double old_origin = 0;
  double switch_at = 0;
  std::uint16_t old_pattern = 0;
  double bar = 4;
  bool fill = false;
};

struct Saved {
  std::optional<loop_format::Span> cycle;
  std::optional<std::size_t> removed_track;
  std::optional<std::size_t> second_target;
  std::vector<loop_format::Layer> layers;
  std::vector<double> quantize;
  std::vector<loop_format::TrackKind> kinds;
  std::vector<Strip> strips;
  std::vector<std::optional<std::string>> names;
  loop_format::SongRacks racks;
  std::vector<std::uint64_t> epochs;
  double length = 0;
  Boxed<drum_machine::DrumMachine> drums;
  std::size_t tracks = 1;
  std::size_t armed = 0;
  bool end_set = false;
  bool with_cycle = true;
};

struct History {
  Saved saved;
  std::string label;
  std::size_t notes = 0;
};

struct State {
  explicit State(const Settings& settings);

  Settings settings;

  // The loop.
  std::vector<loop_format::Layer> layers;
  double length = 0;
  bool end_set = false;
  std::optional<loop_format::Span> cycle;
  bool looping = true;
  std::vector<bool> muted;
  std::vector<bool> soloed;
  std::vector<double> quantize;
  std::vector<std::optional<InstrumentId>> instruments;
  std::vector<std::optional<std::string>> names;
  std::vector<loop_format::TrackKind> kinds;
  std::optional<loop_format::SongSound> sound;
  loop_format::SongRacks racks;
  std::optional<drum_machine::DrumMachine> drums;

  // The play schedule.
  std::shared_ptr<const std::vector<Event>> events = std::make_shared<const std::vector<Event>>();
  std::vector<ClipEvent> clip_events;
  std::optional<std::vector<Region>> region_cache;
  double region_bar = 0;  // the bar length the cached regions were made with
  std::uint64_t next_key = 1;
  std::array<std::uint64_t, 2> revisions{};

  // Undo.
  std::vector<History> undo;
  std::vector<History> redo;
  std::uint8_t batch = 2;  // 2 none open, 0 open and unchanged, 1 open with its step filed
  bool batch_changed = false;
  std::optional<std::uint64_t> rack_mark;  // the gesture of the last rack edit
  std::optional<std::uint64_t> drum_mark;

  // Tracks.
  std::size_t track_count = 6;
  std::size_t in_use = 1;  // tracks shown and played
  bool growing_tracks = true;
  std::size_t armed = 0;
  std::optional<std::size_t> second_target;
  std::vector<std::uint64_t> epochs;
  std::uint64_t next_epoch = 7;
  double next_group = 1;
  double next_note = 1;

  // Transport and clock.
  Transport transport;
  Launch launch = Launch::None;
  double launch_time = 0;
  double launch_beat = 0;
  double position = 0;
  double tick_time = 0;
  double rate_trim = 0;
  std::optional<std::uint32_t> timer;

  // Playback.
  Schedule schedule;
  double last_sixteenth = -1;
  std::vector<PadHit> recorded_hits;
  DrumSwitch drum_switch;
  bool fill = false;

  // Recording.
  std::vector<loop_format::LoopNote> pass_notes;
  Ordered<Input> inputs;
  std::optional<loop_format::Span> punch;

  bool disposed = false;
  bool live_mixer = false;

  // ---- Schedule ----
  void rebuild();
  void invalidate();

  // ---- Snapshots and undo ----
  Saved save() const;
  std::optional<Document> snapshot() const;
  History history(std::string label, Saved saved) const;
  void remember(std::string label, std::optional<Saved> saved = std::nullopt);
  void trim();
  bool settle();
  void step_once(Saved saved);
  std::vector<double> run_groups() const;

  // ---- Recording ----
  // The next note id or take group, checked to stay an exact id.
  double fresh_note_id();
  double fresh_group_id();
  // Whether `count` more ids can be taken and stay exact.
  bool note_ids_left(double count) const noexcept;
  bool group_ids_left(double count) const noexcept;
  bool defines_length() const noexcept;
  bool targets(std::size_t t) const noexcept;
  bool midi_target() const noexcept;
  std::optional<std::size_t> audio_target() const noexcept;
  bool records_audio() const noexcept;
  bool records_audio_on(std::size_t t) const noexcept;
  bool unlooped_overdub() const noexcept;
  void add_layer(std::vector<loop_format::LoopNote> notes, bool take, std::optional<double> end);
  void merge_pass(std::vector<loop_format::LoopNote> notes, std::optional<double> end);
  std::optional<loop_format::Span> recorded_span(const std::vector<loop_format::LoopNote>& notes,
                                                 std::optional<double> end) const;
  void backfill_spans(double bar);
  void record_note(loop_format::LoopNote note);
  bool record_note_before_pass(loop_format::LoopNote note, double start);
  void close_input_at(double end);
  bool add_audio_layer(bool take, double end, double lap);
  // Where lap `lap` of the pass's audio take begins on the window.
  double audio_at(double lap) const noexcept;
  // The lap's audio would begin before the earliest beat a loop stores.
  bool audio_out_of_reach() const noexcept;
  // Notes of the layers, the pass and the keys held in it.
  std::size_t notes_in_loop() const noexcept;

  // ---- Drums ----
  DrumPlayback drum_playback(double bar, double shift, double pass) const;
  void rebase_drums(double delta);
  void remember_drum(std::optional<std::uint64_t> gesture);

  // ---- Tracks and spans ----
  std::size_t tracks_in_use() const;
  void keep_tracks_in_use();
  void use_tracks(std::size_t n);
  void reset_track(std::size_t t);
  void trim_controls(loop_format::SongSound& sound) const;
  loop_format::Span layer_bounds(std::size_t row, double bar) const;
  double extent(std::size_t row, double x) const;
  double span(double x) const;
  double real(double x) const;
  std::vector<std::pair<std::vector<std::size_t>, loop_format::Span>> materialize(const std::vector<std::size_t>& members);
  std::vector<std::size_t> group_members(std::size_t row) const;
  // Widens a spanned layer to hold one of its notes (capped at 4096); the
  // loop end stays only while it holds for the wider span.
  void include_note_in_span(std::size_t row, std::size_t note);

  // ---- Transport ----
  void enter(Transport next);
  void enter_playing();
  void enter_stopped();
  Phase published_phase() const;
  Mode mode() const;
  bool content() const noexcept { return !layers.empty() || drums.has_value(); }
  bool has_pass() const noexcept { return transport.has_pass(); }
  bool waiting() const noexcept;
  // The pass counts in and its start lies ahead of the playhead.
  bool counting_in() const noexcept;
  bool solo_active() const noexcept;

  // ---- Window: the cycle while looping with a cycle, else the loop ----
  double window_length() const noexcept;
  double window_origin() const noexcept;
  double wrap(double beat) const noexcept;  // origin + the beat wrapped in the window

  // ---- Read-outs ----
  std::vector<TrackInfo> track_info() const;
  std::vector<Strip> strips() const;
  bool playable() const noexcept { return !layers.empty() || (drums && drums->has_beat()); }

 private:
  std::size_t needed_tracks(const std::optional<loop_format::SongSound>& with) const;
};

// The number of notes a snapshot holds, drum steps included.
std::size_t note_count(const Saved& saved);
// A number from the page as a track index below `count`: finite, whole, not
// negative.
std::optional<std::size_t> slot(double number, std::size_t count) noexcept;

}  // namespace vorn_core::looper
