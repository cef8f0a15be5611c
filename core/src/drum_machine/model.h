// The drum machine: the step sequencer a loop or song holds. Twelve kit voices,
// up to 128 patterns of twelve lanes, a song chain of pattern slots, a strip and
// the user samples on pads.
//
// Everything here is a plain value with no thread and no lock: the looper
// changes and queries it on the control thread, and every other user works on
// a deep copy. Reading, writing, playback and edits allocate; nothing here is
// meant for the audio thread.
//
// Invariants every operation keeps (the document reader establishes them,
// `apply`, `record_hit` and `store` keep them):
// 1. exactly 12 voices; every pattern has exactly 12 lanes;
// 2. patterns sorted by unique slot, a lane's steps by unique `at`, accents
//    ascending and unique;
// 3. every value within its range;
// 4. a voice's `sample`, when present, indexes `samples`.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/src/json.h"

namespace vorn_core::drum_machine {

inline constexpr std::size_t voice_count = 12;
inline constexpr std::size_t lane_count = 12;
inline constexpr std::uint16_t slot_count = 128;
inline constexpr std::uint8_t max_length = 64;
inline constexpr std::size_t max_chain = 1024;
inline constexpr std::uint32_t default_seed = 24301;
inline constexpr double default_accent = 0.25;
inline constexpr const char* default_kit = "vorn-kit-basement";

// The timing ranges the reader, the edits and pad recording hold steps, lanes
// and patterns to. How far playback can move a hit from its step follows from
// them, and the looper sizes its look-around on that.
inline constexpr double step_beats = 0.25;  // a lane's step at rate 1
inline constexpr std::array<double, 4> lane_rates{0.5, 0.75, 1.5, 2.0};  // rate 1 is no rate
inline constexpr double min_lane_rate = lane_rates.front();
static_assert(std::is_sorted(lane_rates.begin(), lane_rates.end()) && min_lane_rate < 1.0);
inline constexpr std::int16_t max_nudge = 230;  // either way
inline constexpr double nudge_steps = 240.0;    // a nudge counts 240ths of its lane's step
inline constexpr double min_swing = 50.0;       // straight
inline constexpr double max_swing = 75.0;
inline constexpr double flam_lead = 1.0 / 24.0;  // a flam's grace note sounds this long before its step

// A step's own ranges. The reader, the edits, the agent's step edits and the
// tool server's schema all read these, so a change here reaches every one.
inline constexpr std::uint8_t last_voice = voice_count - 1;
inline constexpr std::uint8_t last_step = max_length - 1;
inline constexpr std::uint8_t max_probability = 100;  // percent
inline constexpr std::uint8_t min_ratchet = 1;
inline constexpr std::uint8_t max_ratchet = 8;

constexpr bool is_lane_rate(double r) noexcept {
  return std::find(lane_rates.begin(), lane_rates.end(), r) != lane_rates.end();
}

enum class Mode : std::uint8_t { Pattern, Song };
enum class Quantize : std::uint8_t { Off, Sixteenth, ThirtySecond, Triplet };

// A step's trig condition; `a` and `b` count only for the two ratio kinds.
struct Condition {
  enum class Kind : std::uint8_t { Always, Ratio, NotRatio, Fill, NotFill, First, NotFirst };
  Kind kind = Kind::Always;
  std::uint8_t a = 0;
  std::uint8_t b = 0;

  bool is_always() const noexcept { return kind == Kind::Always; }
  bool is_ratio() const noexcept { return kind == Kind::Ratio || kind == Kind::NotRatio; }
  // 2 <= b <= 8 and 1 <= a <= b; every other kind is always usable.
  bool usable() const noexcept { return !is_ratio() || (b >= 2 && b <= 8 && a >= 1 && a <= b); }
  friend bool operator==(const Condition& x, const Condition& y) noexcept {
    return x.kind == y.kind && (!x.is_ratio() || (x.a == y.a && x.b == y.b));
  }
};

struct Locks {
  std::optional<double> tune;   // -24 … 24
  std::optional<double> decay;  // 0 … 1
  std::optional<double> tone;
  std::optional<double> drive;
  std::optional<double> level;
  std::optional<double> pan;  // -1 … 1

  bool is_empty() const noexcept { return !tune && !decay && !tone && !drive && !level && !pan; }
  friend bool operator==(const Locks&, const Locks&) = default;
};

struct Step {
  std::uint8_t at = 0;        // 0 … 63, in the lane's steps
  double velocity = 0.8;      // 0 … 1
  std::uint8_t probability = max_probability;
  std::uint8_t ratchet = min_ratchet;  // min_ratchet … max_ratchet
  std::int16_t nudge = 0;     // -max_nudge … max_nudge, in nudge_steps of the lane's step
  Condition condition;
  Locks locks;
  bool flam = false;

  // Tolerant: absent when the value has no usable "at".
  static std::optional<Step> read(const vorn_base::json::Value& value);
  friend bool operator==(const Step&, const Step&) = default;
};

struct Lane {
  std::optional<std::uint8_t> length;  // 1 … 64
  std::optional<double> rate;          // one of lane_rates; 1 is absent
  std::optional<double> swing;         // min_swing … max_swing
  std::vector<Step> steps;             // sorted by unique `at`

  bool is_empty() const noexcept { return !length && !rate && !swing && steps.empty(); }
  // Inserts at the sorted place, or replaces the step with the same `at`.
  void put(const Step& step);
  Step* step_mut(std::uint8_t at) noexcept;
  const Step* step(std::uint8_t at) const noexcept;
  std::optional<Step> remove(std::uint8_t at);

  friend bool operator==(const Lane&, const Lane&) = default;
};

struct Pattern {
  std::uint16_t slot = 0;
  std::optional<std::string> name;  // cleaned, at most 24 characters
  std::uint8_t length = 16;         // 1 … 64 steps
  double swing = 50.0;              // min_swing … max_swing
  std::vector<std::uint8_t> accents;  // ascending, unique, 0 … 63
  std::vector<Lane> lanes = std::vector<Lane>(lane_count);

  // A blank pattern for the slot.
  static Pattern make(std::uint16_t slot);
  // Tolerant: absent when the value is not an object or has no usable "slot".
  static std::optional<Pattern> read(const vorn_base::json::Value& value);
  bool is_blank() const noexcept;

  friend bool operator==(const Pattern&, const Pattern&) = default;
};

// A user sample on a pad, known by the SHA-256 of its audio. Made only through
// `make`, so the hash is 64 lower-case hex digits and the name clean.
struct PadSample {
  std::string hash;
  std::string name;

  static std::optional<PadSample> make(std::string_view hash, std::string_view name);
  // The hash's first 16 hex digits as a number; 0 for a malformed hash.
  std::uint64_t key() const noexcept;

  friend bool operator==(const PadSample&, const PadSample&) = default;
};

// How a pad sounds, as a voice, a kit's voice and a pad's start each carry
// it, with the defaults of a fresh pad.
struct Sound {
  double level = 0.8;
  double pan = 0.0;
  double tune = 0.0;
  double decay = 0.5;
  double tone = 0.5;
  double drive = 0.0;

  friend bool operator==(const Sound&, const Sound&) = default;
};

struct Voice : Sound {
  bool mute = false;
  bool solo = false;
  std::uint8_t choke = 0;  // 0 … 8; 0 is none
  std::optional<std::uint8_t> sample;

  // The default voice at a pad index: the hats (4 and 5) share choke group 1.
  static Voice at(std::size_t index) noexcept;
  // Tolerant: each key by itself; a value out of range is replaced by the
  // default, never clamped.
  static Voice read(const vorn_base::json::Value& value, std::size_t index);

  friend bool operator==(const Voice&, const Voice&) = default;
};

struct KitSource {
  enum class Kind : std::uint8_t { Stock, Saved };
  Kind kind = Kind::Stock;
  std::string id;  // Saved only, 1 … 128 bytes
  std::string sound_hash;

  friend bool operator==(const KitSource& x, const KitSource& y) noexcept {
    return x.kind == y.kind && x.sound_hash == y.sound_hash && (x.kind == Kind::Stock || x.id == y.id);
  }
};

struct DrumStrip {
  double level = 0.0;  // dB, -60 … 6
  double pan = 0.0;
  bool mute = false;
  bool solo = false;

  bool is_default() const noexcept { return level == 0.0 && pan == 0.0 && !mute && !solo; }
  friend bool operator==(const DrumStrip&, const DrumStrip&) = default;
};

struct KitVoice : Sound {
  std::uint8_t choke = 0;
  std::optional<PadSample> sample;

  friend bool operator==(const KitVoice&, const KitVoice&) = default;
};

// A kit sound saved or exchanged whole: each voice carries its own sample.
struct KitSound {
  std::string kit;
  std::vector<KitVoice> voices;

  // Tolerant reader of stored kit sounds: absent only for a value that is not
  // an object; always twelve voices.
  static std::optional<KitSound> read(const vorn_base::json::Value& value);
  friend bool operator==(const KitSound&, const KitSound&) = default;
};

// What the drum host needs to start one pad.
struct PadSound : Sound {
  std::optional<std::uint64_t> sample;
  std::uint8_t choke = 0;

  friend bool operator==(const PadSound&, const PadSound&) = default;
};

// The transport facts one drum query needs; beats on the caller's timeline.
struct Playback {
  struct Cycle {
    double start = 0.0;
    double end = 0.0;
  };
  // Pattern mode: `previous` plays until `at`, from where `selected` plays.
  struct Switch {
    std::uint16_t previous = 0;
    double at = 0.0;
    std::optional<double> since;
  };
  std::optional<Cycle> cycle;
  std::uint64_t passes = 0;
  std::optional<double> restart;  // counts only without a pending switch
  std::optional<Switch> pending;
  double bar = 4.0;
  bool fill = false;
};

// One stretch of the timeline in which one pattern plays.
struct PatternRun {
  double start = 0.0;
  double end = 0.0;
  double origin = 0.0;
  std::uint16_t slot = 0;
  bool restarted = false;

  friend bool operator==(const PatternRun&, const PatternRun&) = default;
};

struct Hit {
  double at = 0.0;
  std::uint8_t lane = 0;
  std::uint8_t note = 0;
  double velocity = 0.0;
  double level = 0.0;
  double pan = 0.0;
  double tune = 0.0;
  double decay = 0.0;
  double tone = 0.0;
  double drive = 0.0;
  std::uint8_t choke = 0;
  std::optional<std::uint64_t> sample;
  std::uint16_t slot = 0;
  std::uint8_t step = 0;
  std::uint64_t repeat = 0;
  std::uint8_t strike = 1;  // 0 flam grace note, 1 main hit, 2 … ratchet repeats

  friend bool operator==(const Hit&, const Hit&) = default;
};

// Where a recorded pad hit went.
struct RecordedHit {
  std::uint8_t lane = 0;
  double at = 0.0;
  std::uint16_t slot = 0;
  std::uint8_t step = 0;

  friend bool operator==(const RecordedHit&, const RecordedHit&) = default;
};

// What the drum page shows at one beat.
struct DrumView {
  Mode mode = Mode::Pattern;
  std::uint16_t selected = 0;
  std::optional<std::uint16_t> pattern;
  std::array<std::optional<std::uint8_t>, lane_count> steps{};
  bool fill = false;
  std::optional<std::uint16_t> queued;

  friend bool operator==(const DrumView&, const DrumView&) = default;
};

// A changed machine: the slot the command addressed, chose or created, if any.
struct Changed {
  std::optional<std::uint16_t> slot;
  friend bool operator==(const Changed&, const Changed&) = default;
};

// found(index) or the index the slot would be inserted at.
struct Found {
  bool found = false;
  std::size_t index = 0;
};

inline constexpr std::array<std::uint8_t, lane_count> lane_notes{36, 37, 38, 39, 42, 46, 41, 45, 48, 49, 51, 56};

struct DrumEdit;

struct DrumMachine {
  std::string kit = default_kit;
  Mode mode = Mode::Pattern;
  std::uint16_t selected = 0;
  std::uint32_t seed = default_seed;
  double accent = default_accent;
  std::optional<std::uint8_t> fill_every;  // 2 … 64
  std::vector<Voice> voices = default_voices();
  std::vector<Pattern> patterns;
  std::vector<std::optional<std::uint16_t>> chain;
  DrumStrip strip;
  std::vector<PadSample> samples;
  std::optional<KitSource> kit_source;

  static std::vector<Voice> default_voices();
  // Tolerant: absent only for a value that is not an object; the result keeps
  // every invariant.
  static std::optional<DrumMachine> read(const vorn_base::json::Value& value);

  friend bool operator==(const DrumMachine&, const DrumMachine&) = default;

  // Installs the pattern at its slot, with its lanes made exactly 12.
  void store(Pattern pattern);

  // Playback and queries.
  std::vector<PatternRun> runs(const Playback& playback, double from, double to) const;
  std::vector<Hit> hits_between(const Playback& playback, double from, double to) const;
  // The same hits appended to `hits`, so a caller can keep the storage.
  void hits_between(const Playback& playback, double from, double to, std::vector<Hit>& hits) const;
  double length_beats(double bar) const noexcept;
  std::optional<double> sounding_end(double bar, double end) const noexcept;
  bool has_beat() const noexcept;
  Pattern pattern(std::uint16_t slot) const;

  std::optional<RecordedHit> record_hit(std::size_t lane, Quantize quantize, bool erase, const Playback& playback,
                                        double at, double velocity, double strength);
  DrumView view_at(const Playback& playback, double beat) const;

  // Edits: the machine changes only when a report comes back.
  std::optional<Changed> apply(const DrumEdit& edit);
  Pattern& pattern_mut(std::uint16_t slot);
  Lane* lane_mut(std::uint16_t slot, std::size_t lane);
  bool place_sample(std::size_t voice, std::optional<PadSample> sample);
  void tidy();
  std::optional<std::uint16_t> free_slot() const noexcept;

  // Kits.
  KitSound kit_sound() const;
  std::string kit_hash() const;
  bool kit_changed() const;
};

// Over the slot-sorted pattern list.
Found find(const std::vector<Pattern>& patterns, std::uint16_t slot) noexcept;
bool holds(const std::vector<Pattern>& patterns, std::uint16_t slot) noexcept;

}  // namespace vorn_core::drum_machine
