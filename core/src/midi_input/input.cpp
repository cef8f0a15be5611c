/*
 * Runs each keyboard command as a coroutine that changes the shared `State` and asks the host for
 * the rest. `MidiInput::start` wraps `execute`, which picks a step such as `key_down` or `pedal`;
 * these reach the host through `ask`, which posts one effect and suspends until
 * `Operation::advance` brings the answer. `unit` and `value` check the answer's shape and turn a
 * thrown value into a `Failure`, which ends the command. The small brace blocks end a `use()`
 * borrow before the next `co_await`, and must keep doing so.
 */
#include "base/src/result.h"
#include "core/src/midi_input/input.h"

#include <cmath>
#include <limits>

#include "base/src/saturate.h"
#include "core/src/midi_input/packet.h"
#include "core/src/store/wire.h"

namespace vorn_core::midi_input {

using operation::Shared;
using operation::Task;
template <class T>
using Result = vorn_base::Result<T, Failure>;

namespace {

Failure host_failure(FieldValue thrown) { return Failure{Failure::Kind::Host, std::move(thrown)}; }
Failure invalid_reply() { return Failure{Failure::Kind::InvalidReply, {}}; }
Failure exhausted() { return Failure{Failure::Kind::Exhausted, {}}; }

FieldValue number(double v) { return FieldValue(v); }
// Keys and pedalled notes are kept with negative zero as zero.
FieldValue unsigned_zero(FieldValue v) { return held_notes::KeyRules<FieldValue>::stored(std::move(v)); }
FieldValue midi_text() { return FieldValue::text("midi"); }

// Event objects are built outside the coroutines: g++ 12 cannot keep a
// string literal's array in a coroutine frame.
FieldValue note_event(double key, double velocity) {
  return object({{"source", midi_text()}, {"note", number(key)}, {"velocity", number(velocity)}});
}
FieldValue key_event(FieldValue note) { return object({{"source", midi_text()}, {"midi", std::move(note)}}); }
FieldValue pedal_event(double amount) { return object({{"source", midi_text()}, {"value", number(amount)}}); }
FieldValue control_event(bool program, double number_, double amount, std::uint32_t channel) {
  return object({{"source", midi_text()},
                 {"type", FieldValue::text(program ? "program" : "cc")},
                 {"number", number(number_)},
                 {"value", number(amount)},
                 {"channel", number(static_cast<double>(channel))}});
}
std::string midi_key() { return "midi"; }

// `execute` holds this by value in its own frame, and the other steps borrow it by reference while
// `execute` waits for them.
struct Worker {
  Shared<State> state;
  Shared<Mailbox> mailbox;
};

// g++ 12 mishandles temporaries that live across a suspension inside one
// full expression (destroying some twice), so the steps take their inputs by
// reference to the caller's named locals, which the awaited step finishes with
// before the caller resumes.
Task<Answer> ask(Worker& w, Effect& effect) {
  // The effect is moved out of the caller's local, which is spent afterwards.
  Await await(std::move(effect), w.mailbox);
  co_return co_await await;
}

// For effects that are mere notifications: a `Value` answer is as wrong here as a `Unit` answer is
// in `value`.
Task<Done> unit(Worker& w, Effect& effect) {
  Answer a = co_await ask(w, effect);
  if (std::holds_alternative<Unit>(a)) co_return Done{};
  if (auto* t = std::get_if<Thrown>(&a)) co_return std::unexpected(host_failure(std::move(t->value)));
  co_return std::unexpected(invalid_reply());
}

Task<Result<FieldValue>> value(Worker& w, Effect& effect) {
  Answer a = co_await ask(w, effect);
  if (auto* v = std::get_if<Value>(&a)) co_return std::move(v->value);
  if (auto* t = std::get_if<Thrown>(&a)) co_return std::unexpected(host_failure(std::move(t->value)));
  co_return std::unexpected(invalid_reply());
}

// The function is looked up anew for each use and not cached, so the host may answer differently
// from one call to the next.
Task<Result<FieldValue>> policy(Worker& w, PolicyFunction function) {
  Effect e = Policy{function};
  co_return co_await value(w, e);
}

// The target is copied into the effect, so `key_down` can read the same event several times.
Task<Result<FieldValue>> get(Worker& w, const FieldValue& target) {
  Effect e = Get{target, midi_key()};
  co_return co_await value(w, e);
}

Task<Result<FieldValue>> invoke(Worker& w, FieldValue& function, std::vector<FieldValue>& arguments) {
  Effect e = Invoke{std::move(function), std::move(arguments)};
  co_return co_await value(w, e);
}

// Costs the host two effects, a `Policy` and then an `Invoke`; the call's result is dropped, but a
// thrown value still fails the command.
Task<Done> bus(Worker& w, PolicyFunction function, FieldValue& argument) {
  VORN_CO_TRY(f, co_await policy(w, function));
  std::vector<FieldValue> args;
  args.push_back(std::move(argument));
  VORN_CO_TRY(result, co_await invoke(w, f, args));
  (void)result;
  co_return Done{};
}

Task<Done> release(Worker& w, FieldValue& note) {
  std::uint64_t n = 0;
  {
    auto s = w.state.use();
    // Release numbers run on across commands, starting at 1. At the maximum the command fails
    // rather than wrap round and repeat a number.
    if (s->releases == std::numeric_limits<std::uint64_t>::max()) co_return std::unexpected(exhausted());
    n = ++s->releases;
  }
  Effect e = NoteRelease{std::move(note), n};
  co_return co_await unit(w, e);
}

// Empties the table before telling the host, so a host that looks at the state on `TableCleared`
// finds it empty. No note is released here; callers that want silence do that first.
Task<Done> clear(Worker& w, bool pedalled) {
  {
    auto s = w.state.use();
    (pedalled ? s->pedalled : s->held).clear();
  }
  Effect e = TableCleared{pedalled};
  co_return co_await unit(w, e);
}

// The self-comparison is false for NaN, so neither a centred nor a NaN wheel counts.
bool usable_wheel(double wheel) { return wheel != 0.0 && wheel == wheel; }

Task<Done> apply_wheel(Worker& w, double semitones) {
  // Stored before the first wait, so a later `key_down` bends its note by the new amount even if
  // the host fails this command.
  w.state.use()->wheel = semitones;
  VORN_CO_TRY(bend, co_await policy(w, PolicyFunction::Bend));
  std::vector<FieldValue> notes;
  {
    auto s = w.state.use();
    for (const auto& e : s->held.entries()) notes.push_back(e.value);
    for (const auto& e : s->pedalled.entries()) notes.push_back(e.value);
  }
  // Posted even when no note sounds. The final `true` tells a wheel movement from the `false` that
  // `key_down` sends for a single new note.
  Effect e = WheelBend{std::move(notes), std::move(bend), number(semitones), true};
  co_return co_await unit(w, e);
}

Task<Done> key_down(Worker& w, double key, double velocity) {
  VORN_CO_TRY(ensure, co_await policy(w, PolicyFunction::Ensure));
  std::vector<FieldValue> none;
  VORN_CO_TRY(ignored, co_await invoke(w, ensure, none));
  (void)ignored;
  VORN_CO_TRY(normalize, co_await policy(w, PolicyFunction::Normalize));
  std::vector<FieldValue> event;
  event.push_back(note_event(key, velocity));
  VORN_CO_TRY(r, co_await invoke(w, normalize, event));
  VORN_CO_TRY(m, co_await get(w, r));
  {
    auto s = w.state.use();
    // The raw key maps to the note the policy chose, so `key_up` ends the right one. If 60 is
    // normalized to 48, lifting 60 releases 48.
    VORN_CO_CHECK(Ordered::insert(s->held, number(key), m));
  }
  Effect pressed = KeyPressed{unsigned_zero(number(key)), std::move(m)};
  VORN_CO_CHECK(co_await unit(w, pressed));
  VORN_CO_TRY(m2, co_await get(w, r));
  // The note now belongs to a key again, so it leaves the pedal's table. The notice below is
  // posted whether or not an entry was there.
  Ordered::remove(w.state.use()->pedalled, m2);
  Effect unpedalled = NoteUnpedalled{std::move(m2)};
  VORN_CO_CHECK(co_await unit(w, unpedalled));
  // A copy, because `bus` moves its argument away and `r` is read again for the bend.
  FieldValue on = r;
  VORN_CO_CHECK(co_await bus(w, PolicyFunction::On, on));
  const double wheel = w.state.use()->wheel;
  // A note started while the wheel is off centre must be bent at once, since no new wheel message
  // may come. This follows `On`, so the bend comes after the call that announces the note.
  if (usable_wheel(wheel)) {
    VORN_CO_TRY(bend, co_await policy(w, PolicyFunction::Bend));
    VORN_CO_TRY(m3, co_await get(w, r));
    std::vector<FieldValue> notes;
    notes.push_back(std::move(m3));
    Effect e = WheelBend{std::move(notes), std::move(bend), number(wheel), false};
    co_return co_await unit(w, e);
  }
  co_return Done{};
}

Task<Done> key_up(Worker& w, double key) {
  // Removed before any wait. `KeyLifted` is posted even for a key that was not held, for example
  // one already dropped by a panic, and the command then ends.
  std::optional<FieldValue> removed = Ordered::remove(w.state.use()->held, number(key));
  Effect lifted = KeyLifted{number(key)};
  VORN_CO_CHECK(co_await unit(w, lifted));
  if (!removed) co_return Done{};
  // When the policy gave no note, the raw key stands in: key 60 stored with undefined ends note
  // 60.
  FieldValue note = removed->is_undefined() ? number(key) : std::move(*removed);
  if (w.state.use()->sustain) {
    note = unsigned_zero(std::move(note));
    {
      auto s = w.state.use();
      // The pedal takes the note over instead of releasing it; `pedal` or `panic` does that later.
      // The note is its own key here, so `key_down` can remove it by note.
      VORN_CO_CHECK(Ordered::insert(s->pedalled, note, note));
    }
    Effect pedalled = NotePedalled{note};
    VORN_CO_CHECK(co_await unit(w, pedalled));
    FieldValue event = key_event(std::move(note));
    co_return co_await bus(w, PolicyFunction::KeyUp, event);
  }
  co_return co_await release(w, note);
}

Task<Done> pedal(Worker& w, double amount) {
  // 64 is down and 63 is up. The flag changes before the policy is called, so the host already
  // sees the new pedal position.
  const bool down = amount >= 64;
  w.state.use()->sustain = down;
  FieldValue event = pedal_event(amount);
  VORN_CO_CHECK(co_await bus(w, PolicyFunction::Pedal, event));
  if (down) co_return Done{};
  // Walks by ticket and not by iterator, because the table may change while `release` waits for
  // the host.
  held_notes::Ticket ticket = 0;
  for (;;) {
    std::optional<Table::Entry> entry;
    bool still_held = false;
    {
      auto s = w.state.use();
      entry = Ordered::after(s->pedalled, ticket);
      if (!entry) break;
      for (const auto& h : s->held.entries())
        if (held_notes::KeyRules<FieldValue>::same(h.value, entry->value)) still_held = true;
    }
    ticket = entry->ticket;
    // Another key still holds this note. If keys 60 and 61 both sound 48 and only 60 is lifted,
    // pedal up leaves 48 to key 61, whose own lift releases it.
    if (still_held) continue;
    VORN_CO_CHECK(co_await release(w, entry->value));
  }
  co_return co_await clear(w, true);
}

Task<Done> panic(Worker& w, bool lift_pedal) {
  // Releases the held notes first, then the pedalled ones, and empties both tables only after
  // that.
  for (bool pedalled : {false, true}) {
    held_notes::Ticket ticket = 0;
    for (;;) {
      std::optional<Table::Entry> entry;
      {
        auto s = w.state.use();
        entry = Ordered::after(pedalled ? s->pedalled : s->held, ticket);
      }
      if (!entry) break;
      ticket = entry->ticket;
      VORN_CO_CHECK(co_await release(w, entry->value));
    }
  }
  VORN_CO_CHECK(co_await clear(w, false));
  VORN_CO_CHECK(co_await clear(w, true));
  // Resets the flag without calling the `Pedal` policy function.
  if (lift_pedal) w.state.use()->sustain = false;
  co_return Done{};
}

Task<Done> control(Worker& w, bool program, double number_, double amount, std::uint32_t channel) {
  FieldValue event = control_event(program, number_, amount, channel);
  co_return co_await bus(w, PolicyFunction::Control, event);
}

Task<Done> handle(Worker& w, Handle m) {
  if (!std::isfinite(m.status)) co_return Done{};
  const std::uint32_t status = vorn_base::wrap_u32(m.status);
  // Only the low four bits are cut off, so 0x93 gives kind 0x90 and channel 3, while 0x190 matches
  // no case and is ignored.
  const std::uint32_t kind = status & ~0xFU;
  // Passed on by `control` alone; keys, pedal and wheel share one state whatever their channel.
  const std::uint32_t channel = status & 0xFU;
  switch (kind) {
    case 0x80: co_return co_await key_up(w, m.data1);
    case 0x90:
      // Velocity zero is a key up. A negative or NaN velocity meets neither test and does nothing.
      if (m.data2 > 0) co_return co_await key_down(w, m.data1, m.data2);
      if (m.data2 == 0) co_return co_await key_up(w, m.data1);
      co_return Done{};
    case 0xB0:
      if (m.data1 == 120 || m.data1 == 123) co_return co_await panic(w, true);
      if (m.data1 == 64) co_return co_await pedal(w, m.data2);
      // Reset of controllers: the wheel is centred before the pedal is lifted, and each is skipped
      // when already at rest, so a reset at rest posts no effect.
      if (m.data1 == 121) {
        if (usable_wheel(w.state.use()->wheel)) VORN_CO_CHECK(co_await apply_wheel(w, 0.0));
        if (!w.state.use()->sustain) co_return Done{};
        co_return co_await pedal(w, 0.0);
      }
      co_return co_await control(w, false, m.data1, m.data2, channel);
    case 0xC0: co_return co_await control(w, true, m.data1, 0.0, channel);
    case 0xE0: co_return co_await apply_wheel(w, bend_semitones(m.data1, m.data2));
    default: co_return Done{};
  }
}

// Tracks pedal and wheel without posting effects. The note tables stay as they are, even when the
// pedal goes up.
void observe(State& s, const Observe& m) {
  if (!std::isfinite(m.status)) return;
  const std::uint32_t kind = vorn_base::wrap_u32(m.status) & ~0xFU;
  if (kind == 0xB0 && m.data1 == 64) s.sustain = m.data2 >= 64;
  if (kind == 0xB0 && m.data1 == 121) {
    s.wheel = 0.0;
    s.sustain = false;
  }
  if (kind == 0xE0) s.wheel = bend_semitones(m.data1, m.data2);
}

Task<Done> execute(Worker w, Command command) {
  if (auto* h = std::get_if<Handle>(&command)) co_return co_await handle(w, *h);
  if (auto* p = std::get_if<Panic>(&command)) co_return co_await panic(w, p->lift_pedal);
  if (auto* o = std::get_if<Observe>(&command)) {
    observe(*w.state.use(), *o);
    co_return Done{};
  }
  // What is left is `Clear`: both tables are emptied without releasing notes, and pedal and wheel
  // keep their values.
  VORN_CO_CHECK(co_await clear(w, false));
  co_return co_await clear(w, true);
}

}  // namespace

bool strict(const FieldValue& a, const FieldValue& b) { return store::strict_equal(a, b); }

FieldValue object(std::vector<std::pair<std::string, FieldValue>> members) {
  FieldValue::Object out;
  out.reserve(members.size());
  for (auto& [k, v] : members) out.push_back(take::Member{std::move(k), std::move(v)});
  return FieldValue(std::move(out));
}

const char* name(PolicyFunction f) noexcept {
  switch (f) {
    case PolicyFunction::Ensure: return "ensure";
    case PolicyFunction::Normalize: return "normalize";
    case PolicyFunction::On: return "on";
    case PolicyFunction::KeyUp: return "keyUp";
    case PolicyFunction::Bend: return "bend";
    case PolicyFunction::Pedal: return "pedal";
    case PolicyFunction::Control: return "control";
  }
  return "ensure";
}

std::string text_form(const Failure& failure) {
  switch (failure.kind) {
    case Failure::Kind::Host: return "Host(" + take::text_form(failure.thrown) + ")";
    case Failure::Kind::InvalidReply: return "InvalidReply";
    case Failure::Kind::Exhausted: return "Exhausted";
  }
  return "InvalidReply";
}

// A resume that neither posts an effect nor completes falls through to a default `Step`, whose
// kind is `Idle`.
Step Operation::advance(std::optional<Answer> answer) {
  auto r = body_.resume(std::move(answer));
  if (auto* p = std::get_if<operation::Posted<Effect>>(&r)) return Step{Step::Kind::Effect, std::move(p->effect), {}};
  if (auto* c = std::get_if<operation::Completed<Done>>(&r)) {
    if (c->value) return Step{Step::Kind::Finished, {}, {}};
    return Step{Step::Kind::Failed, {}, std::move(c->value).error()};
  }
  return Step{};
}

// Returns a copy, so the caller can keep the entry across a wait even if the table drops it
// meanwhile.
std::optional<Table::Entry> Ordered::after(const Table& table, held_notes::Ticket ticket) {
  for (const auto& e : table.entries())
    if (e.ticket > ticket) return e;
  return std::nullopt;
}

std::expected<void, Failure> Ordered::insert(Table& table, FieldValue key, FieldValue value) {
  if (!table.press(std::move(key), std::move(value))) return std::unexpected(exhausted());
  return {};
}

// An empty result means the key was absent, which `key_up` tells apart from a stored undefined
// value.
std::optional<FieldValue> Ordered::remove(Table& table, const FieldValue& key) { return table.release(key); }

MidiInput::MidiInput() : state_(Shared<State>::make()) {}

// Const although commands change the state: only the handle is copied, and the operation works on
// the same shared state.
Operation MidiInput::start(Command command) const {
  Shared<State> state = state_;
  return Operation(operation::Body<Done, Effect, Answer>([&](const Shared<Mailbox>& mailbox) {
    return execute(Worker{std::move(state), mailbox}, std::move(command));
  }));
}

std::vector<std::pair<FieldValue, FieldValue>> MidiInput::held() const {
  std::vector<std::pair<FieldValue, FieldValue>> out;
  for (const auto& e : state_.use()->held.entries()) out.emplace_back(e.key, e.value);
  return out;
}

std::vector<FieldValue> MidiInput::pedalled() const { return state_.use()->pedalled.values(); }
double MidiInput::wheel() const { return state_.use()->wheel; }
bool MidiInput::sustain() const { return state_.use()->sustain; }

}  // namespace vorn_core::midi_input
