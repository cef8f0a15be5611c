// The chord-button performer: turns plate gestures and key presses into timed
// note events. The player holds quality and extension plates (on screen or on
// the keyboard's low octave) and presses keys; each press sounds a chord built
// on the key, played one of six ways, and changing plates or settings re-voices
// what sounds.
//
// A plain single-threaded state machine without a clock or output of its own:
// the host passes a `ChordClock` with every call and plays the `Out` events the
// call appends to the caller's list, in order. Calls whose gesture the performer
// may decline return whether it took it; a declined gesture appends nothing and
// the host treats the key as an ordinary note. Strikes, re-voicing and settings
// allocate; `tick` appends into a list with room and allocates nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "core/src/chords/chord.h"
#include "core/src/chords/records.h"

namespace vorn_core::chords {

struct ChordClock {
  std::optional<double> beat;  // the transport's beat at `now`, when a grid runs
  bool gesture_valid = false;
  double gesture = 0.0;  // the gesture's time on the host's gesture clock
  double now = 0.0;      // audio time, seconds
  double lead = 0.0;     // how far ahead of `now` a new note can still be placed
  double tempo = 120.0;  // beats per minute
};

struct On {
  std::uint8_t note = 0;
  std::uint32_t id = 0;
  double velocity = 0.0;
  double at = 0.0;
  double played = 0.0;
  friend bool operator==(const On&, const On&) = default;
};
struct Off {
  std::uint8_t note = 0;
  std::uint32_t id = 0;
  double at = 0.0;
  double played = 0.0;
  friend bool operator==(const Off&, const Off&) = default;
};
// The chord is over: drop what of it is scheduled, release its notes now
// unless another chord holds them.
struct End {
  std::uint32_t id = 0;
  friend bool operator==(const End&, const End&) = default;
};
// Release the plain note the host played itself, unless a chord holds it.
struct Release {
  std::uint8_t note = 0;
  friend bool operator==(const Release&, const Release&) = default;
};
using Out = std::variant<On, Off, End, Release>;
using Outs = std::vector<Out>;

// One struck chord.
struct Active {
  std::vector<std::uint8_t> notes;  // ascending, no repeats
  std::optional<Chord> chord;       // none when the key sounds alone
  std::optional<std::uint32_t> link;  // the replaced chord still fading under its Offs
  double velocity = 0.0;
  double next = 0.0;  // audio time of the next cycling step
  std::uint64_t step = 0;
  double struck = 0.0;
  double start = 0.0;
  double last_on = 0.0;
  std::uint32_t id = 0;
  bool skip = false;  // `skip_note` sounds as the host's plain note
  std::uint8_t skip_note = 0;
  bool keep = false;  // struck by a key press
  Performance mode = Performance::Chord;
  std::uint8_t key = 0;
};

// The most cycling steps one chord takes in one call: a valid clock needs at
// most 8 (0.12 s over the shortest step, 18.75 ms, and one snap to the grid),
// and a broken one (a lead of -∞, a tempo that no longer moves the step) must
// not keep the call from returning.
inline constexpr int max_steps_per_tick = 16;

class Performer {
 public:
  Performer() = default;

  void configure(const Settings& settings, const ChordClock& clock, Outs& out);
  bool press(std::uint8_t key, const ChordClock& clock, double velocity, Outs& out);
  bool release(std::uint8_t key, const ChordClock& clock, Outs& out);
  void plate(std::uint8_t button, bool down, bool tap, const ChordClock& clock, Outs& out);
  void low(std::uint8_t key, bool down, const ChordClock& clock, Outs& out);
  bool low_end(std::uint8_t key, const ChordClock& clock, Outs& out);
  bool low_key(std::uint8_t key) const noexcept;
  bool low_held(std::uint8_t key) const noexcept;
  void tick(const ChordClock& clock, Outs& out);
  bool cycling() const noexcept;
  Face face() const;
  void release_all(Outs& out);

  const Settings& settings() const noexcept { return settings_; }
  const std::vector<Active>& active() const noexcept { return active_; }
  std::uint64_t revision() const noexcept { return revision_; }
  std::uint16_t latched() const noexcept { return latched_; }

 private:
  friend struct PerformerProbe;  // tests reach the id counter
  struct Pending {
    double velocity;
    double time;
    std::uint8_t key;
  };

  std::uint16_t lit() const noexcept;
  std::uint8_t kind_lit() const noexcept;
  bool quiet() const noexcept;
  void idle_check(const ChordClock& clock);
  void settle_idle(const ChordClock& clock);
  Spec spec_at(double now) const;
  std::vector<std::uint8_t> spread(const std::vector<std::uint8_t>& base, Performance mode) const;
  void strike(std::uint8_t key, const std::optional<Chord>& chord, const ChordClock& clock, double velocity,
              double delay, bool keep, bool skip, std::uint8_t skip_note, std::optional<std::uint32_t> link,
              Outs& out);
  void revoice(bool by_plate, const ChordClock& clock, Outs& out);
  static void end(const Active& a, Outs& out);
  double next_random();

  Settings settings_;
  std::vector<Active> active_;
  std::vector<Pending> pending_;
  std::vector<std::uint8_t> superseded_;
  std::array<std::uint8_t, 8> held_{};
  std::uint64_t rng_ = 0x9E3779B97F4A7C15ULL;
  std::uint64_t revision_ = 0;
  std::array<std::uint64_t, 4> stamps_{};
  std::uint64_t presses_ = 0;
  double idle_since_ = 0.0;
  std::int32_t voicing_ = 0;
  std::uint32_t last_id_ = 0;
  std::uint16_t latched_ = 0;
  std::uint16_t low_held_ = 0;
  std::uint16_t low_released_ = 0;
  std::uint8_t last_kind_ = no_kind;
};

}  // namespace vorn_core::chords
