// The portable logic of a MIDI keyboard: which keys are down, which notes the
// sustain pedal keeps sounding, the pedal and the pitch wheel. Each command
// runs as a cooperative operation that posts one effect at a time to its host
// (policy functions to look up and call, notifications, note releases) and
// resumes with the host's answer. It owns no device and no voice.
//
// Single-threaded: `MidiInput` is a handle to one shared state, and copies see
// the same state; no step keeps the state in use across a wait for the host,
// so the host may read it while it answers. Each operation allocates its body
// when it starts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/held_notes/held_notes.h"
#include "core/src/operation/shared.h"
#include "core/src/operation/task.h"
#include "core/src/take/field_value.h"

namespace vorn_core::midi_input {

using take::FieldValue;
using Table = held_notes::HeldNotes<FieldValue, FieldValue>;

// The strict equality of two dynamic values: references by id alone, numbers
// by IEEE comparison, everything else structurally.
bool strict(const FieldValue& a, const FieldValue& b);

// An object value with members in the given order.
FieldValue object(std::vector<std::pair<std::string, FieldValue>> members);

struct State {
  Table held;      // raw key -> the note the policy chose to sound
  Table pedalled;  // sounding note -> itself, kept by the pedal
  double wheel = 0.0;
  bool sustain = false;
  std::uint64_t releases = 0;
};

struct Handle {
  double status = 0.0;
  double data1 = 0.0;
  double data2 = 0.0;
};
struct Panic {
  bool lift_pedal = false;
};
struct Observe {
  double status = 0.0;
  double data1 = 0.0;
  double data2 = 0.0;
};
struct Clear {};
using Command = std::variant<Handle, Panic, Observe, Clear>;

enum class PolicyFunction : std::uint8_t { Ensure, Normalize, On, KeyUp, Bend, Pedal, Control };
// "ensure", "normalize", "on", "keyUp", "bend", "pedal", "control".
const char* name(PolicyFunction f) noexcept;

struct Get {
  FieldValue target;
  std::string key;
};
struct Policy {
  PolicyFunction function;
};
struct Invoke {
  FieldValue function;
  std::vector<FieldValue> arguments;
};
struct KeyPressed {
  FieldValue key;
  FieldValue value;
};
struct KeyLifted {
  FieldValue key;
};
struct NotePedalled {
  FieldValue value;
};
struct NoteUnpedalled {
  FieldValue value;
};
struct TableCleared {
  bool pedalled = false;
};
struct WheelBend {
  std::vector<FieldValue> notes;
  FieldValue function;
  FieldValue semitones;
  bool wheel_moved = false;
};
struct NoteRelease {
  FieldValue value;
  std::uint64_t number = 0;
};
using Effect = std::variant<Get, Policy, Invoke, KeyPressed, KeyLifted, NotePedalled, NoteUnpedalled, TableCleared,
                            WheelBend, NoteRelease>;

struct Unit {};
struct Value {
  FieldValue value;
};
struct Thrown {
  FieldValue value;
};
using Answer = std::variant<Unit, Value, Thrown>;

struct Failure {
  enum class Kind : std::uint8_t { Host, InvalidReply, Exhausted };
  Kind kind = Kind::InvalidReply;
  FieldValue thrown;  // Host only
  friend bool operator==(const Failure&, const Failure&) = default;
};
// "Host(Text([...]))", "InvalidReply", "Exhausted".
std::string text_form(const Failure& failure);

using Mailbox = operation::Mailbox<Effect, Answer>;
using Await = operation::AwaitEffect<Effect, Answer>;
using Done = std::expected<void, Failure>;

struct Step {
  enum class Kind : std::uint8_t { Effect, Finished, Failed, Idle };
  Kind kind = Kind::Idle;
  std::optional<midi_input::Effect> effect;
  std::optional<Failure> failure;
};

class Operation {
 public:
  // Hands in the answer to the previous effect (none on the first call) and
  // runs the command until its next effect or its end; `Idle` once finished
  // or while it waits for an answer that was not given.
  Step advance(std::optional<Answer> answer);

 private:
  friend class MidiInput;
  explicit Operation(operation::Body<Done, Effect, Answer> body) : body_(std::move(body)) {}
  operation::Body<Done, Effect, Answer> body_;
};

// The worker's view of a table: tickets rise along it, so walking with the
// ticket `after` gave visits each entry once in press order, skipping entries
// removed meanwhile and visiting ones added.
struct Ordered {
  static std::optional<Table::Entry> after(const Table& table, held_notes::Ticket ticket);
  static std::expected<void, Failure> insert(Table& table, FieldValue key, FieldValue value);
  static std::optional<FieldValue> remove(Table& table, const FieldValue& key);
};

class MidiInput {
 public:
  MidiInput();
  static MidiInput create() { return MidiInput(); }

  Operation start(Command command) const;

  std::vector<std::pair<FieldValue, FieldValue>> held() const;
  std::vector<FieldValue> pedalled() const;
  double wheel() const;
  bool sustain() const;

  const operation::Shared<State>& state() const noexcept { return state_; }

 private:
  operation::Shared<State> state_;
};

template <class H>
concept Host = requires(H& h, Effect e) {
  { h.effect(std::move(e)) } -> std::same_as<Answer>;
};

// Starts the command and answers every effect through the host at once.
template <Host H>
Done run(const MidiInput& input, Command command, H& host) {
  Operation op = input.start(std::move(command));
  Step step = op.advance(std::nullopt);
  while (step.kind == Step::Kind::Effect) step = op.advance(host.effect(std::move(*step.effect)));
  if (step.kind == Step::Kind::Finished) return {};
  if (step.kind == Step::Kind::Failed) return std::unexpected(std::move(*step.failure));
  return std::unexpected(Failure{Failure::Kind::InvalidReply, {}});
}

}  // namespace vorn_core::midi_input
