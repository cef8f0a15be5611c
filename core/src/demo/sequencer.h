// The demo score player: performs a whole score through the live engine with
// no player at the keys, and reports its progress. It has no clock or timer of
// its own: each command is an operation the host advances, answering each
// effect (the audio time, a timer's id) with the next call. Scheduling is
// windowed: every 25 ms tick hands out the events of the next 0.1 s with their
// exact times, and remembers the notes not yet due, so that a stop cancels
// them and rewinds the score.
//
// Single-threaded, driven by the host's control thread. The score is shared
// and read-only while it plays; books of sounding and queued notes grow with
// the score's polyphony and window, not with its length.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <tuple>
#include <variant>
#include <vector>

namespace vorn_core::demo {

struct ScoreEvent {
  double beat = 0.0;
  double pitch = 0.0;
  double velocity = 0.0;  // 0..1
  bool on = false;        // true starts the pitch, false ends it
};

struct Score {
  std::optional<double> beats_per_bar;  // absent or 0: no beat grid
  std::vector<ScoreEvent> events;       // in time order
  double tempo = 120.0;                 // beats per minute
};

enum class State : std::uint8_t { Idle, Loading, Playing, Finished };
enum class Error : std::uint8_t {
  EmptyScore,    // a tick found no score, or the score has no events
  InvalidTempo,  // a tempo of 0, below 0 or not a number would never end
};
const char* name(State state) noexcept;
const char* name(Error error) noexcept;

// Commands.
struct Stop {
  bool finished = false;
};
struct Load {};
struct Play {
  std::shared_ptr<const Score> score;
};
struct Tick {};
struct Halt {};  // a stop, not finished, without a report
using Command = std::variant<Stop, Load, Play, Tick, Halt>;

// Effects.
struct NoteOn {
  double at = 0.0;
  double pitch = 0.0;
  double velocity = 0.0;
  friend bool operator==(const NoteOn&, const NoteOn&) = default;
};
struct NoteOff {
  std::optional<double> at;  // none: at once
  double pitch = 0.0;
  friend bool operator==(const NoteOff&, const NoteOff&) = default;
};
struct Clock {
  friend bool operator==(Clock, Clock) = default;
};
struct CancelTimer {
  std::uint32_t id = 0;
  friend bool operator==(CancelTimer, CancelTimer) = default;
};
// Drop this sequencer's notes scheduled at or after `time`.
struct CancelFrom {
  double time = 0.0;
  friend bool operator==(CancelFrom, CancelFrom) = default;
};
struct Report {
  double position = 0.0;  // seconds
  double duration = 0.0;  // seconds
  State state = State::Idle;
  friend bool operator==(const Report&, const Report&) = default;
};
struct Timer {
  double period = 0.0;  // milliseconds
  friend bool operator==(Timer, Timer) = default;
};
struct Fail {
  Error error = Error::EmptyScore;
  friend bool operator==(Fail, Fail) = default;
};
struct Done {
  friend bool operator==(Done, Done) = default;
};
using Effect = std::variant<NoteOn, NoteOff, Clock, CancelTimer, CancelFrom, Report, Timer, Fail, Done>;

// Answers.
struct Now {
  double time = 0.0;
};
struct TimerId {
  std::uint32_t id = 0;
};
using Answer = std::variant<std::monostate, Now, TimerId>;

class Operation {
 public:
  // The generation a `Load` recorded.
  std::optional<std::uint32_t> loaded() const noexcept { return loaded_; }

 private:
  friend class Sequencer;
  struct Step {
    enum class Kind : std::uint8_t {
      Stop, StopQueued, StopRewind, StopRelease, StopReport,
      Load,
      Play, PlayStart, PlayClock, PlayTimer, PlayArmed,
      Tick, TickClock, TickSchedule, TickNoteOn, TickReport,
    };
    Kind kind;
    bool finished = false;  // for the stop steps
    double time = 0.0;      // the tick's clock
    std::size_t event = 0;  // for TickNoteOn
  };
  void push_front(Step s) { steps_.push_front(s); }
  void prepend(Step first, Step second) {
    steps_.push_front(second);
    steps_.push_front(first);
  }

  std::deque<Step> steps_;
  std::shared_ptr<const Score> score_;  // the score a Play brings
  std::optional<std::uint32_t> loaded_;
  bool silent_ = false;
};

class Sequencer {
 public:
  static Operation begin(Command command);
  // The next effect, or `Done` when the operation is over.
  Effect advance(Operation& op, Answer answer);
  // (start, tempo, beats per bar) while playing a score with a bar length.
  std::optional<std::tuple<double, double, double>> beat_grid() const;

  State state() const noexcept { return state_; }
  std::size_t next_event() const noexcept { return next_event_; }
  std::size_t sounding() const noexcept { return sounding_.size(); }

 private:
  struct Sounding {
    double pitch;
    double velocity;
    std::uint64_t serial;
  };
  struct Queued {
    bool had_previous;
    double previous;
    double at;
    double pitch;
    std::size_t event;
  };

  std::optional<Effect> run(Operation& op, Operation::Step step, Answer& answer);
  Effect report(double position);
  double duration() const;
  Sounding* find(double pitch);
  void sound(double pitch, double velocity);
  void silence(double pitch);
  void queue(double at, double tick_time, double pitch, std::size_t event, const Sounding* before);

  std::vector<Sounding> sounding_;
  std::deque<Queued> queued_;
  std::uint32_t timer_armed_ = 0;
  std::uint32_t timer_id_ = 0;
  double lead_ = 0.1;       // seconds
  double interval_ = 25.0;  // milliseconds
  std::shared_ptr<const Score> score_;
  std::size_t next_event_ = 0;
  double start_ = 0.0;
  double last_clock_ = 0.0;
  double last_second_ = -1.0;
  std::uint64_t serial_ = 0;
  std::uint32_t generation_ = 0;
  State state_ = State::Idle;
};

}  // namespace vorn_core::demo
