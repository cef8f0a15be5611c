/*
 * Turns each click command into a chain of coroutines and drives it to an answer. Controller::run
 * feeds host replies into Operation::advance, which resumes the body; execute and run_command pick
 * the command's coroutine, and every host request goes through ask. Typed helpers above ask check
 * the kind of reply, so a mismatch ends the command with Error::Reply. Operations of one
 * controller share its State, which holds the tap list, light tokens and disposed flag. Commands
 * that build on others await them through child, inside the same operation.
 */
#include "core/src/click_controller/click_controller.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace vorn_core::click_controller {

using operation::Shared;
using operation::Task;

namespace {

// The outcome of a single host question: the unwrapped value, or the error that ends the command.
template <class T>
using Step_ = std::expected<T, Error>;

// Lives in execute's coroutine frame; the helpers and commands below borrow it by reference, so it
// must outlast all of them.
struct Worker {
  Shared<State> state;
  Shared<Mailbox> mailbox;
};

std::unexpected<Error> wrong() { return std::unexpected(Error::Reply); }

Response unit() { return reply::Unit{}; }

// Widens a host reply to the larger Response variant. It compiles because each Reply alternative
// is also a Response alternative.
Response as_response(Reply r) {
  return std::visit([](auto v) -> Response { return v; }, r);
}

// The one place where a command suspends for the host. The effect is moved out of the caller's
// variable, so that variable must be filled again before another ask.
Task<Reply> ask(Worker& w, Effect& effect) {
  operation::AwaitEffect<Effect, Reply> await_(std::move(effect), w.mailbox);
  Reply r = co_await await_;
  co_return r;
}

// Accepts only a Ref reply. A host object that does not exist must therefore arrive as handle 0,
// since Null or Undefined is refused here; callers that can do without the object test for 0
// themselves.
Task<Step_<HostRef>> ref(Worker& w, Effect& effect) {
  Reply r = co_await ask(w, effect);
  if (auto* x = std::get_if<reply::Ref>(&r)) co_return x->value;
  co_return wrong();
}

Task<Step_<double>> number(Worker& w, Effect& effect) {
  Reply r = co_await ask(w, effect);
  if (auto* x = std::get_if<reply::Number>(&r)) co_return x->value;
  co_return wrong();
}

Task<Step_<bool>> boolean(Worker& w, Effect& effect) {
  Reply r = co_await ask(w, effect);
  if (auto* x = std::get_if<reply::Bool>(&r)) co_return x->value;
  co_return wrong();
}

// An effect whose reply is not read.
Task<Reply> tell(Worker& w, Effect effect) {
  // The reply is handed back unchecked, so a host may answer these effects with any kind.
  Reply r = co_await ask(w, effect);
  co_return r;
}

Task<Step_<HostRef>> get(Worker& w, Object object) {
  Effect e = effect::Get{object};
  co_return co_await ref(w, e);
}

Task<Step_<HostRef>> find(Worker& w, Element element) {
  Effect e = effect::Find{element};
  co_return co_await ref(w, e);
}

Task<Step_<HostRef>> capture(Worker& w, Method method) {
  Effect e = effect::Capture{method};
  co_return co_await ref(w, e);
}

Task<Step_<bool>> read_bool(Worker& w, HostRef object, Field field) {
  Effect e = effect::Read{object, field};
  co_return co_await boolean(w, e);
}

Task<Step_<double>> read_number(Worker& w, HostRef object, Field field) {
  Effect e = effect::Read{object, field};
  co_return co_await number(w, e);
}

// Fetches the settings handle anew on each call, so a command sees the switch as it stands at that
// moment, including a change it has just posted itself.
Task<Step_<bool>> enabled(Worker& w) {
  Step_<HostRef> s = co_await get(w, Object::Settings);
  if (!s) co_return wrong();
  co_return co_await read_bool(w, *s, Field::Enabled);
}

// Declared ahead of its body because commands and run_command call each other through child.
Task<Result> run_command(Worker& w, Command command);

Task<Result> child(Worker& w, Command command) {
  Result r = co_await run_command(w, std::move(command));
  co_return r;
}

// Beats per bar for the click. Falls back to 4 when there is no transport grid, or when the grid's
// value is 0 or NaN.
Task<Result> meter(Worker& w) {
  VORN_CO_TRY(grid, co_await get(w, Object::TransportGrid));
  if (grid == 0) co_return reply::Number{4};
  VORN_CO_TRY(x, co_await read_number(w, grid, Field::GridMeter));
  if (x == 0 || std::isnan(x)) co_return reply::Number{4};
  co_return reply::Number{x};
}

Task<Result> tracks_running(Worker& w) {
  VORN_CO_TRY(looper, co_await get(w, Object::Looper));
  if (looper == 0) co_return reply::Bool{false};
  Effect e = effect::Read{looper, Field::LoopBeat};
  Reply r = co_await ask(w, e);
  // Only Null and Undefined mean that nothing is looping. A loop standing at beat 0 answers Number
  // 0 and still counts as running.
  const bool none = std::holds_alternative<reply::Null>(r) || std::holds_alternative<reply::Undefined>(r);
  co_return reply::Bool{!none};
}

Task<Step_<bool>> running(Worker& w) {
  VORN_CO_TRY(r, co_await child(w, command::TracksRunning{}));
  // The get cannot throw: tracks_running returns a Bool on each of its successful paths.
  co_return std::get<reply::Bool>(r).value;
}

// Flashes the beat light: adds the tick mark, then schedules its removal under a fresh token. Does
// nothing when the light is missing or the click is off.
Task<Result> tick(Worker& w, HostRef tick_ref) {
  VORN_CO_TRY(light, co_await find(w, Element::Led));
  if (light == 0) co_return unit();
  VORN_CO_TRY(on, co_await enabled(w));
  if (!on) co_return unit();
  co_await tell(w, effect::AddTick{light});
  VORN_CO_TRY(timer, co_await capture(w, Method{Method::Kind::SetTimer, 0}));
  VORN_CO_TRY(accent, co_await read_bool(w, tick_ref, Field::TickAccent));
  std::uint32_t token = 0;
  {
    // The inner block ends the borrow of the shared state before the next co_await.
    // Operation::advance borrows the same state on each step, so a borrow must not stay open
    // across a suspension.
    auto s = w.state.use();
    // Refuses rather than wrapping, since a wrapped counter could hand out a token that is still
    // in lights. Tokens run from 1 to 4294967295; 0 is not issued.
    if (s->tokens == std::numeric_limits<std::uint32_t>::max()) co_return std::unexpected(Error::TimerExhausted);
    token = ++s->tokens;
    s->lights.insert(token);
  }
  // An accented beat stays lit for 110 ms, a plain one for 60 ms. The token comes back in
  // LedElapsed, which takes it out of lights.
  co_await tell(w, effect::ScheduleLed{token, light, accent ? 110.0 : 60.0, timer});
  co_return unit();
}

Task<Result> loop_click(Worker& w, command::LoopClick c) {
  // Posted before the enabled test, so the loop's beat is reported even while the click is off.
  co_await tell(w, effect::LoopBeat{c.when, c.beat});
  VORN_CO_TRY(on, co_await enabled(w));
  if (!on && !c.count) co_return unit();
  VORN_CO_TRY(context, co_await get(w, Object::Context));
  if (context == 0) co_return unit();
  Effect free = effect::MetroRead{MetroField::Free};
  VORN_CO_TRY(is_free, co_await boolean(w, free));
  // A metronome that reports itself as free is stopped before the loop's click is placed, so the
  // two do not sound together.
  if (is_free) co_await tell(w, effect::MetroStop{});
  co_await tell(w, effect::MetroAt{c.when, c.accent});
  co_return unit();
}

// The current position in beats, or Null when the click is off, there is no audio context, or
// neither loop nor metronome is running. A running loop takes precedence over the metronome.
Task<Result> beat(Worker& w) {
  VORN_CO_TRY(context, co_await get(w, Object::Context));
  VORN_CO_TRY(on, co_await enabled(w));
  if (!on || context == 0) co_return reply::Null{};
  VORN_CO_TRY(loop_running, co_await running(w));
  if (loop_running) {
    VORN_CO_TRY(looper, co_await get(w, Object::Looper));
    Effect e = effect::Read{looper, Field::LoopBeat};
    Reply r = co_await ask(w, e);
    // The loop's answer is passed on as it came, whether number, Null or another kind; only Unit,
    // which carries no answer, is refused.
    if (std::holds_alternative<reply::Unit>(r)) co_return wrong();
    co_return as_response(r);
  }
  Effect metro_running = effect::MetroRead{MetroField::Running};
  VORN_CO_TRY(metro_on, co_await boolean(w, metro_running));
  if (!metro_on) co_return reply::Null{};
  Effect ask_beat = effect::MetroRead{MetroField::Beat};
  VORN_CO_TRY(b, co_await number(w, ask_beat));
  Effect ask_next = effect::MetroRead{MetroField::Next};
  VORN_CO_TRY(n, co_await number(w, ask_next));
  VORN_CO_TRY(now, co_await read_number(w, context, Field::CurrentTime));
  // The host's own clamp is applied to the stored tempo, so the beat is worked out from the
  // limited tempo and not from the raw setting.
  VORN_CO_TRY(clamp, co_await capture(w, Method{Method::Kind::ClampTempo, 0}));
  VORN_CO_TRY(settings, co_await get(w, Object::Settings));
  VORN_CO_TRY(bpm, co_await read_number(w, settings, Field::Bpm));
  Effect invoke = effect::Invoke{clamp, Invocation{Invocation::Kind::Number, bpm}};
  VORN_CO_TRY(tempo, co_await number(w, invoke));
  // Steps back from beat b by the time left until n, converted to beats. With b = 3, n = 10.25 s,
  // now = 10 s and a tempo of 120: 3 - 0.25 * 120 / 60 = 2.5.
  double at = b - (n - now) * tempo / 60.0;
  // Before the first beat the difference is negative; the answer is held at 0. The test includes
  // equality, so -0 also becomes 0.
  if (at <= 0) at = 0;
  co_return reply::Number{at};
}

Task<Result> click_state(Worker& w) {
  VORN_CO_TRY(on, co_await enabled(w));
  if (!on) co_return reply::State{0};
  VORN_CO_TRY(loop_running, co_await running(w));
  // A running loop already counts as sounding, so the metronome is not asked.
  if (loop_running) co_return reply::State{2};
  Effect e = effect::MetroRead{MetroField::Running};
  VORN_CO_TRY(metro_on, co_await boolean(w, e));
  co_return reply::State{static_cast<std::uint8_t>(metro_on ? 2 : 1)};
}

// Starts the metronome only if the click is on, unlike the Start command, which posts MetroStart
// without looking at the setting.
Task<Result> started(Worker& w) {
  VORN_CO_TRY(on, co_await enabled(w));
  if (on) co_await tell(w, effect::MetroStart{false});
  co_return unit();
}

// Brings the published flag and both buttons in line with the stored setting. It reads the setting
// itself, so callers must post SetEnabled before they run it.
Task<Result> sync(Worker& w) {
  VORN_CO_TRY(on, co_await enabled(w));
  co_await tell(w, effect::PublishEnabled{on});
  const std::array<Element, 2> buttons{Element::Toggle, Element::Rail};
  for (const Element element : buttons) {
    VORN_CO_TRY(button, co_await find(w, element));
    // A button that is not on the page is skipped; the other one is still updated.
    if (button == 0) continue;
    co_await tell(w, effect::Toggle{button, on});
    co_await tell(w, effect::Pressed{button, on});
  }
  co_return unit();
}

Task<Result> set(Worker& w, bool on) {
  VORN_CO_TRY(settings, co_await get(w, Object::Settings));
  co_await tell(w, effect::SetEnabled{settings, on});
  co_await tell(w, effect::Save{});
  if (on) {
    co_await tell(w, effect::EnsureAudio{});
    co_await tell(w, effect::MetroStart{false});
  } else {
    co_await tell(w, effect::MetroQuiet{});
  }
  // Must come after SetEnabled, because Sync reads the setting back; run earlier it would show the
  // old state.
  VORN_CO_CHECK(co_await child(w, command::Sync{}));
  co_return unit();
}

// Switches off only when the click is on and sounding (state 2). From state 1, on but silent, a
// tap starts the sound instead of turning the click off.
Task<Result> tap(Worker& w) {
  VORN_CO_TRY(state, co_await child(w, command::State{}));
  if (std::get<reply::State>(state).value == 2) {
    VORN_CO_CHECK(co_await child(w, command::Set{false}));
    co_return unit();
  }
  VORN_CO_TRY(settings, co_await get(w, Object::Settings));
  co_await tell(w, effect::SetEnabled{settings, true});
  co_await tell(w, effect::Save{});
  co_await tell(w, effect::EnsureAudio{});
  VORN_CO_TRY(loop_running, co_await running(w));
  // With a loop running the metronome is left alone, as the loop supplies the clicks through
  // LoopClick. Otherwise it starts with free set to true, where Set passes false.
  if (!loop_running) co_await tell(w, effect::MetroStart{true});
  VORN_CO_CHECK(co_await child(w, command::Sync{}));
  co_return unit();
}

// Shows the stored tempo in up to four places. Number, display and the ShowBpm call get it
// rounded; the toggle's beat style gets the length of a beat instead. Missing elements are
// skipped, but ShowBpm is called regardless.
Task<Result> show_tempo(Worker& w) {
  VORN_CO_TRY(settings, co_await get(w, Object::Settings));
  VORN_CO_TRY(number_element, co_await find(w, Element::BpmNumber));
  if (number_element != 0) {
    VORN_CO_TRY(bpm, co_await read_number(w, settings, Field::Bpm));
    co_await tell(w, effect::Text{number_element, round_half_up(bpm)});
  }
  VORN_CO_TRY(display, co_await find(w, Element::BpmDisplay));
  if (display != 0) {
    VORN_CO_TRY(m, co_await capture(w, Method{Method::Kind::DisplayValue, display}));
    VORN_CO_TRY(bpm, co_await read_number(w, settings, Field::Bpm));
    co_await tell(w, effect::Invoke{m, Invocation{Invocation::Kind::Display, round_half_up(bpm)}});
  }
  {
    VORN_CO_TRY(m, co_await capture(w, Method{Method::Kind::ShowBpm, 0}));
    VORN_CO_TRY(bpm, co_await read_number(w, settings, Field::Bpm));
    co_await tell(w, effect::Invoke{m, Invocation{Invocation::Kind::Number, round_half_up(bpm)}});
  }
  VORN_CO_TRY(toggle, co_await find(w, Element::Toggle));
  if (toggle == 0) co_return unit();
  VORN_CO_TRY(style, co_await capture(w, Method{Method::Kind::BeatStyle, toggle}));
  VORN_CO_TRY(clamp, co_await capture(w, Method{Method::Kind::ClampTempo, 0}));
  VORN_CO_TRY(bpm, co_await read_number(w, settings, Field::Bpm));
  Effect invoke = effect::Invoke{clamp, Invocation{Invocation::Kind::Number, bpm}};
  VORN_CO_TRY(tempo, co_await number(w, invoke));
  // Uses the clamped, unrounded tempo so that the animation keeps exact time: a tempo of 120 gives
  // 0.5 seconds per beat.
  co_await tell(w, effect::Invoke{style, Invocation{Invocation::Kind::Seconds, 60.0 / tempo}});
  co_return unit();
}

// Stores what the host's clamp returns, not the wanted value, then saves and refreshes the
// display. ShowTempo reads the setting back, so SetBpm has to come first.
Task<Result> set_tempo(Worker& w, double wanted) {
  VORN_CO_TRY(settings, co_await get(w, Object::Settings));
  VORN_CO_TRY(clamp, co_await capture(w, Method{Method::Kind::ClampTempo, 0}));
  Effect invoke = effect::Invoke{clamp, Invocation{Invocation::Kind::Number, wanted}};
  VORN_CO_TRY(tempo, co_await number(w, invoke));
  co_await tell(w, effect::SetBpm{settings, tempo});
  co_await tell(w, effect::Save{});
  VORN_CO_CHECK(co_await child(w, command::ShowTempo{}));
  co_return unit();
}

// The tap list after a tap at `t`, and the tempo it gives when it holds two
// taps or more.
std::optional<double> take_tap(State& s, double t) {
  // A pause of more than 2.5 seconds starts a new series, so an old tap does not drag the average
  // down. A gap of exactly 2500 ms still continues the series.
  if (!s.taps.empty() && t - s.taps.back() > 2500) s.taps.clear();
  s.taps.push_back(t);
  // Dropping the oldest at six keeps five taps, so the mean covers the last four gaps at most.
  if (s.taps.size() == 6) s.taps.erase(s.taps.begin());
  if (s.taps.size() < 2) return std::nullopt;
  // The gaps between first and last tap add up to their difference. Taps at 0, 500 and 1010 ms
  // give 1010 / 2 = 505, and 60000 / 505 = 118.8 rounds to 119.
  const double mean = (s.taps.back() - s.taps.front()) / static_cast<double>(s.taps.size() - 1);
  return round_half_up(60000.0 / mean);
}

Task<Result> tap_tempo(Worker& w) {
  Effect now = effect::Now{};
  VORN_CO_TRY(t, co_await number(w, now));
  // The borrow of the state ends with this statement, before set_tempo suspends.
  const std::optional<double> bpm = take_tap(*w.state.use(), t);
  // A first tap is recorded but changes no tempo.
  if (!bpm) co_return unit();
  co_return co_await set_tempo(w, *bpm);
}

// Collects the loop's cancel handle and then timing values 0, 1 and 2, which fill lookahead,
// latency and tick in that order.
Task<Result> loop_timing(Worker& w) {
  Effect cancel = effect::CaptureLoopCancel{};
  VORN_CO_TRY(r, co_await ref(w, cancel));
  std::array<double, 3> values{};
  for (std::uint8_t i = 0; i < 3; ++i) {
    Effect e = effect::Timing{i};
    VORN_CO_TRY(v, co_await number(w, e));
    values[i] = v;
  }
  co_return reply::LoopTiming{r, values[0], values[1], values[2]};
}

// Returns the stored count-in setting untouched, Null and Undefined included; only a Unit reply is
// an error.
Task<Result> count_in(Worker& w) {
  VORN_CO_TRY(settings, co_await get(w, Object::Settings));
  Effect e = effect::Read{settings, Field::CountIn};
  Reply r = co_await ask(w, e);
  if (std::holds_alternative<reply::Unit>(r)) co_return wrong();
  co_return as_response(r);
}

// Dispatches on the position in the Command variant. Reordering or inserting an alternative there
// means renumbering these cases and those in keeps_response.
Task<Result> run_command(Worker& w, Command command) {
  switch (command.index()) {
    case 0:
      co_return co_await meter(w);
    case 1:
      co_return co_await tracks_running(w);
    case 2:
      co_return co_await tick(w, std::get<command::Tick>(command).tick);
    case 3:
      co_return co_await loop_click(w, std::get<command::LoopClick>(command));
    case 4:
      co_return co_await beat(w);
    case 5:
      co_return co_await click_state(w);
    case 6:
      co_await tell(w, effect::MetroStart{false});
      co_return unit();
    case 7:
      co_await tell(w, effect::MetroStop{});
      co_return unit();
    case 8:
      co_return co_await sync(w);
    case 9:
      co_return co_await set(w, std::get<command::Set>(command).on);
    case 10:
      co_return co_await tap(w);
    case 11:
      co_return co_await show_tempo(w);
    case 12:
      co_return co_await tap_tempo(w);
    case 13:
      co_return co_await set_tempo(w, std::get<command::SetTempo>(command).tempo);
    case 14:
      co_return co_await started(w);
    case 15:
      co_return co_await loop_timing(w);
    case 16:
      co_return co_await count_in(w);
    // Position 17, LedElapsed. Erasing a token that is no longer in lights has no effect, and the
    // tick mark is removed either way.
    default: {
      const auto elapsed = std::get<command::LedElapsed>(command);
      w.state.use()->lights.erase(elapsed.token);
      co_await tell(w, effect::RemoveTick{elapsed.led});
      co_return unit();
    }
  }
}

// Takes the worker and command by value so that both are kept in the coroutine frame; references
// to a caller's temporaries would dangle after the first suspension.
Task<Result> execute(Worker w, Command command) {
  Result r = co_await run_command(w, std::move(command));
  co_return r;
}

// True for the commands that ask a question: Meter, TracksRunning, Beat, State, LoopTiming and
// CountIn. The rest finish with Unit, whatever their coroutine returned.
bool keeps_response(const Command& c) {
  switch (c.index()) {
    case 0: case 1: case 4: case 5: case 15: case 16:
      return true;
    default:
      return false;
  }
}

// The shortest text that reads back to the same double, with ".0" added when it would look like an
// integer: 120 gives "120.0", while 1e+20 stays as it is.
std::string f64(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  std::array<char, 32> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), x);
  std::string s(buf.data(), end);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string flag(bool b) { return b ? "true" : "false"; }

}  // namespace

double round_half_up(double x) noexcept {
  // Doubles of this size have no fractional part, so there is nothing to round.
  if (!std::isfinite(x) || std::fabs(x) >= 4503599627370496.0) return x;
  // x - floor(x) is exact below 2^52, where x + 0.5 may round up.
  const double f = std::floor(x);
  // Halves go towards positive infinity: 2.5 gives 3, and -2.5 has floor -3 and remainder 0.5, so
  // it gives -2.
  const double fixed = x - f >= 0.5 ? f + 1 : f;
  // For x = -0.3 the floor is -1 and adding 1 gives +0; this restores the sign.
  if (fixed == 0 && x < 0) return -0.0;
  return fixed;
}

const char* name(Error error) noexcept {
  switch (error) {
    case Error::Reply:
      return "Reply";
    case Error::Disposed:
      return "Disposed";
    case Error::TimerExhausted:
      return "TimerExhausted";
  }
  return "Reply";
}

std::string debug_text(const RunError& error) {
  if (const auto* text = std::get_if<std::string>(&error.what)) {
    std::string out = "Host(\"";
    for (char c : *text) {
      // Quotes and backslashes get a backslash so the end of the host's text stays clear; other
      // characters, line breaks included, pass unchanged.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\")";
  }
  return std::string("Model(") + name(std::get<Error>(error.what)) + ")";
}

std::string debug_text(const Effect& e) {
  using namespace effect;
  // These name tables are indexed by enum value, so their order must follow the enums in the
  // header.
  static constexpr std::array<const char*, 4> objects{"Settings", "Context", "Looper", "TransportGrid"};
  static constexpr std::array<const char*, 7> fields{"Enabled", "Bpm", "CountIn", "CurrentTime", "LoopBeat",
                                                     "GridMeter", "TickAccent"};
  static constexpr std::array<const char*, 4> metro{"Free", "Running", "Beat", "Next"};
  static constexpr std::array<const char*, 5> elements{"Led", "Toggle", "Rail", "BpmNumber", "BpmDisplay"};
  static constexpr std::array<const char*, 5> methods{"ClampTempo", "ShowBpm", "DisplayValue", "BeatStyle",
                                                      "SetTimer"};
  static constexpr std::array<const char*, 3> invocations{"Number", "Display", "Seconds"};
  auto id = [](HostRef r) { return std::to_string(r); };
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Get>) return std::string("Get(") + objects[static_cast<int>(x.object)] + ")";
        else if constexpr (std::is_same_v<T, Read>)
          return "Read { object: " + id(x.object) + ", field: " + fields[static_cast<int>(x.field)] + " }";
        else if constexpr (std::is_same_v<T, SetEnabled>)
          return "SetEnabled { settings: " + id(x.settings) + ", on: " + flag(x.on) + " }";
        else if constexpr (std::is_same_v<T, SetBpm>)
          return "SetBpm { settings: " + id(x.settings) + ", bpm: " + f64(x.bpm) + " }";
        else if constexpr (std::is_same_v<T, Save>) return "Save";
        else if constexpr (std::is_same_v<T, EnsureAudio>) return "EnsureAudio";
        else if constexpr (std::is_same_v<T, MetroStart>) return "MetroStart { free: " + flag(x.free) + " }";
        else if constexpr (std::is_same_v<T, MetroStop>) return "MetroStop";
        else if constexpr (std::is_same_v<T, MetroQuiet>) return "MetroQuiet";
        else if constexpr (std::is_same_v<T, MetroRead>)
          return std::string("MetroRead(") + metro[static_cast<int>(x.field)] + ")";
        else if constexpr (std::is_same_v<T, MetroAt>)
          return "MetroAt { when: " + f64(x.when) + ", accent: " + flag(x.accent) + " }";
        else if constexpr (std::is_same_v<T, LoopBeat>)
          return "LoopBeat { when: " + f64(x.when) + ", beat: " + f64(x.beat) + " }";
        else if constexpr (std::is_same_v<T, PublishEnabled>) return "PublishEnabled(" + flag(x.on) + ")";
        else if constexpr (std::is_same_v<T, Find>)
          return std::string("Find(") + elements[static_cast<int>(x.element)] + ")";
        else if constexpr (std::is_same_v<T, Toggle>)
          return "Toggle { button: " + id(x.button) + ", on: " + flag(x.on) + " }";
        else if constexpr (std::is_same_v<T, Pressed>)
          return "Pressed { button: " + id(x.button) + ", on: " + flag(x.on) + " }";
        else if constexpr (std::is_same_v<T, Text>)
          return "Text { element: " + id(x.element) + ", value: " + f64(x.value) + " }";
        else if constexpr (std::is_same_v<T, Capture>) {
          std::string m = methods[static_cast<int>(x.method.kind)];
          // Only these two kinds are tied to an element, so only they print its handle.
          if (x.method.kind == Method::Kind::DisplayValue || x.method.kind == Method::Kind::BeatStyle)
            m += "(" + id(x.method.element) + ")";
          return "Capture(" + m + ")";
        } else if constexpr (std::is_same_v<T, Invoke>)
          return "Invoke { call: " + id(x.call) + ", args: " + invocations[static_cast<int>(x.args.kind)] + "(" +
                 f64(x.args.value) + ") }";
        else if constexpr (std::is_same_v<T, Now>) return "Now";
        else if constexpr (std::is_same_v<T, AddTick>) return "AddTick(" + id(x.element) + ")";
        else if constexpr (std::is_same_v<T, RemoveTick>) return "RemoveTick(" + id(x.element) + ")";
        else if constexpr (std::is_same_v<T, ScheduleLed>)
          return "ScheduleLed { token: " + std::to_string(x.token) + ", led: " + id(x.led) +
                 ", milliseconds: " + f64(x.milliseconds) + ", call: " + id(x.call) + " }";
        else if constexpr (std::is_same_v<T, CaptureLoopCancel>) return "CaptureLoopCancel";
        else return "Timing(" + std::to_string(x.index) + ")";
      },
      e);
}

Operation::Step Operation::advance(Reply reply) {
  // Checked before each resume, so an operation already under way also stops at its next step once
  // the state is disposed.
  if (state_.use()->disposed) return Error::Disposed;
  std::optional<Reply> given;
  // On the first call no effect is waiting for an answer, so the body is resumed with nothing.
  if (started_) given = std::move(reply);
  started_ = true;
  auto r = body_.resume(std::move(given));
  if (auto* p = std::get_if<operation::Posted<Effect>>(&r)) return std::move(p->effect);
  if (auto* c = std::get_if<operation::Completed<Result>>(&r)) {
    if (!c->value) return c->value.error();
    // A failure has already been returned above; only a successful response is replaced by Unit
    // when the command does not keep its answer.
    return Finished{keep_ ? std::move(*c->value) : unit()};
  }
  return Error::Reply;
}

Controller::Controller() : state_(Shared<State>::make()) {}

Operation Controller::operation(Command command) const {
  Shared<State> state = state_;
  // Must be worked out before the command is moved into the body.
  const bool keep = keeps_response(command);
  return Operation(operation::Body<Result, Effect, Reply>([&](const Shared<Mailbox>& mailbox) {
                     return execute(Worker{std::move(state), mailbox}, std::move(command));
                   }),
                   state_, keep);
}

// Answers effects until the operation finishes or fails. A host failure ends the run at once: the
// operation is dropped without being resumed, and effects already applied are not undone.
std::expected<Response, RunError> Controller::run(Command command, Host& host) const {
  Operation op = operation(std::move(command));
  Reply reply = reply::Unit{};
  for (;;) {
    Operation::Step s = op.advance(std::move(reply));
    if (auto* e = std::get_if<Effect>(&s)) {
      auto answer = host.apply(*e);
      if (!answer) return std::unexpected(RunError{std::move(answer).error()});
      reply = std::move(*answer);
      continue;
    }
    if (auto* f = std::get_if<Operation::Finished>(&s)) return std::move(f->response);
    return std::unexpected(RunError{std::get<Error>(s)});
  }
}

}  // namespace vorn_core::click_controller
