// The click (metronome) and its count-in: whether the click is on, starting,
// stopping and silencing the metronome, tap and typed tempo, the loop's clicks,
// the meter, count-in and click-state questions, the current click beat and
// the beat light.
//
// It owns no device and no clock: each command runs as a cooperative
// operation that posts one `Effect` at a time to a host with a page-like
// vocabulary and resumes with its `Reply`; a child command is an awaited
// sub-task. Single-threaded: the shared `State` is borrowed only inside one
// step, and each operation allocates its body when it starts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/src/result.h"
#include "core/src/operation/shared.h"
#include "core/src/operation/task.h"

namespace vorn_core::click_controller {

// A handle to a host object; 0 is none.
using HostRef = std::uint32_t;

namespace command {
struct Meter {};
struct TracksRunning {};
struct Tick {
  HostRef tick = 0;
};
struct LoopClick {
  double when = 0;  // context seconds
  bool accent = false;
  double beat = 0;
  bool count = false;  // a count-in click: sounds with the click off
};
struct Beat {};
struct State {};
struct Start {};
struct Stop {};
struct Sync {};
struct Set {
  bool on = false;
};
struct Tap {};
struct ShowTempo {};
struct TapTempo {};
struct SetTempo {
  double tempo = 0;
};
struct Started {};
struct LoopTiming {};
struct CountIn {};
struct LedElapsed {
  std::uint32_t token = 0;
  HostRef led = 0;
};
}  // namespace command
using Command = std::variant<command::Meter, command::TracksRunning, command::Tick, command::LoopClick,
                             command::Beat, command::State, command::Start, command::Stop, command::Sync,
                             command::Set, command::Tap, command::ShowTempo, command::TapTempo, command::SetTempo,
                             command::Started, command::LoopTiming, command::CountIn, command::LedElapsed>;
static_assert(std::variant_size_v<Command> == 18);

enum class Object : std::uint8_t { Settings, Context, Looper, TransportGrid };
enum class Field : std::uint8_t { Enabled, Bpm, CountIn, CurrentTime, LoopBeat, GridMeter, TickAccent };
enum class MetroField : std::uint8_t { Free, Running, Beat, Next };
enum class Element : std::uint8_t { Led, Toggle, Rail, BpmNumber, BpmDisplay };

struct Method {
  enum class Kind : std::uint8_t { ClampTempo, ShowBpm, DisplayValue, BeatStyle, SetTimer };
  Kind kind = Kind::ClampTempo;
  HostRef element = 0;  // DisplayValue and BeatStyle
  friend bool operator==(const Method&, const Method&) = default;
};

struct Invocation {
  enum class Kind : std::uint8_t { Number, Display, Seconds };
  Kind kind = Kind::Number;
  double value = 0;
  friend bool operator==(const Invocation&, const Invocation&) = default;
};

// Effects, numbered by their place: `Get` 0 … `Timing` 24.
namespace effect {
#define VORN_CLICK_EQ(Name) friend bool operator==(const Name&, const Name&) = default
struct Get {
  Object object = Object::Settings;
  VORN_CLICK_EQ(Get);
};
struct Read {
  HostRef object = 0;
  Field field = Field::Enabled;
  VORN_CLICK_EQ(Read);
};
struct SetEnabled {
  HostRef settings = 0;
  bool on = false;
  VORN_CLICK_EQ(SetEnabled);
};
struct SetBpm {
  HostRef settings = 0;
  double bpm = 0;
  VORN_CLICK_EQ(SetBpm);
};
struct Save {
  VORN_CLICK_EQ(Save);
};
struct EnsureAudio {
  VORN_CLICK_EQ(EnsureAudio);
};
struct MetroStart {
  bool free = false;
  VORN_CLICK_EQ(MetroStart);
};
struct MetroStop {
  VORN_CLICK_EQ(MetroStop);
};
struct MetroQuiet {
  VORN_CLICK_EQ(MetroQuiet);
};
struct MetroRead {
  MetroField field = MetroField::Free;
  VORN_CLICK_EQ(MetroRead);
};
struct MetroAt {
  double when = 0;
  bool accent = false;
  VORN_CLICK_EQ(MetroAt);
};
struct LoopBeat {
  double when = 0;
  double beat = 0;
  VORN_CLICK_EQ(LoopBeat);
};
struct PublishEnabled {
  bool on = false;
  VORN_CLICK_EQ(PublishEnabled);
};
struct Find {
  Element element = Element::Led;
  VORN_CLICK_EQ(Find);
};
struct Toggle {
  HostRef button = 0;
  bool on = false;
  VORN_CLICK_EQ(Toggle);
};
struct Pressed {
  HostRef button = 0;
  bool on = false;
  VORN_CLICK_EQ(Pressed);
};
struct Text {
  HostRef element = 0;
  double value = 0;
  VORN_CLICK_EQ(Text);
};
struct Capture {
  Method method;
  VORN_CLICK_EQ(Capture);
};
struct Invoke {
  HostRef call = 0;
  Invocation args;
  VORN_CLICK_EQ(Invoke);
};
struct Now {
  VORN_CLICK_EQ(Now);
};
struct AddTick {
  HostRef element = 0;
  VORN_CLICK_EQ(AddTick);
};
struct RemoveTick {
  HostRef element = 0;
  VORN_CLICK_EQ(RemoveTick);
};
struct ScheduleLed {
  std::uint32_t token = 0;
  HostRef led = 0;
  double milliseconds = 0;
  HostRef call = 0;
  VORN_CLICK_EQ(ScheduleLed);
};
struct CaptureLoopCancel {
  VORN_CLICK_EQ(CaptureLoopCancel);
};
struct Timing {
  std::uint8_t index = 0;
  VORN_CLICK_EQ(Timing);
};
#undef VORN_CLICK_EQ
}  // namespace effect
using Effect = std::variant<effect::Get, effect::Read, effect::SetEnabled, effect::SetBpm, effect::Save,
                            effect::EnsureAudio, effect::MetroStart, effect::MetroStop, effect::MetroQuiet,
                            effect::MetroRead, effect::MetroAt, effect::LoopBeat, effect::PublishEnabled,
                            effect::Find, effect::Toggle, effect::Pressed, effect::Text, effect::Capture,
                            effect::Invoke, effect::Now, effect::AddTick, effect::RemoveTick, effect::ScheduleLed,
                            effect::CaptureLoopCancel, effect::Timing>;
static_assert(std::variant_size_v<Effect> == 25);
// The debug form hosts print: "Toggle { button: 3, on: true }", "Save".
std::string debug_text(const Effect& effect);

namespace reply {
struct Unit {
  friend bool operator==(Unit, Unit) = default;
};
struct Number {
  double value = 0;
  friend bool operator==(Number, Number) = default;
};
struct Bool {
  bool value = false;
  friend bool operator==(Bool, Bool) = default;
};
struct Ref {
  HostRef value = 0;
  friend bool operator==(Ref, Ref) = default;
};
struct Null {
  friend bool operator==(Null, Null) = default;
};
struct Undefined {
  friend bool operator==(Undefined, Undefined) = default;
};
// Responses only.
struct State {
  std::uint8_t value = 0;  // 0 off; 1 on, silent; 2 on and sounding
  friend bool operator==(State, State) = default;
};
struct LoopTiming {
  HostRef cancel = 0;
  double lookahead = 0, latency = 0, tick = 0;  // the three `Timing` values
  friend bool operator==(LoopTiming, LoopTiming) = default;
};
}  // namespace reply
using Reply = std::variant<reply::Unit, reply::Number, reply::Bool, reply::Ref, reply::Null, reply::Undefined>;
using Response = std::variant<reply::Unit, reply::Number, reply::Bool, reply::Ref, reply::Null, reply::Undefined,
                              reply::State, reply::LoopTiming>;

enum class Error : std::uint8_t { Reply, Disposed, TimerExhausted };
// "Reply", "Disposed", "TimerExhausted".
const char* name(Error error) noexcept;

// A run's failure: the host's own text, or the controller's error.
struct RunError {
  std::variant<std::string, Error> what;
  friend bool operator==(const RunError&, const RunError&) = default;
};
// Host("text") or Model(Reply).
std::string debug_text(const RunError& error);

struct State {
  std::vector<double> taps;  // milliseconds, at most 5
  std::set<std::uint32_t> lights;
  std::uint32_t tokens = 0;
  bool disposed = false;
};

class Host {
 public:
  virtual ~Host() = default;
  // A reply, or the host's failure text.
  virtual std::expected<Reply, std::string> apply(const Effect& effect) = 0;
};

using Mailbox = operation::Mailbox<Effect, Reply>;
using Result = vorn_base::Result<Response, Error>;

class Operation {
 public:
  struct Finished {
    Response response;
  };
  using Step = std::variant<Effect, Finished, Error>;

  // The first call starts the command (its reply is not read); each later one
  // hands in the host's reply to the last effect.
  Step advance(Reply reply);

 private:
  friend class Controller;
  Operation(operation::Body<Result, Effect, Reply> body, operation::Shared<State> state, bool keep)
      : body_(std::move(body)), state_(std::move(state)), keep_(keep) {}
  operation::Body<Result, Effect, Reply> body_;
  operation::Shared<State> state_;
  bool keep_ = false;
  bool started_ = false;
};

class Controller {
 public:
  Controller();
  Operation operation(Command command) const;
  std::expected<Response, RunError> run(Command command, Host& host) const;
  const operation::Shared<State>& state() const noexcept { return state_; }

 private:
  operation::Shared<State> state_;
};

// Nearest whole number with halves up; -0.5 to 0 give -0; magnitudes from
// 2^52, infinities and NaN pass unchanged.
double round_half_up(double x) noexcept;

}  // namespace vorn_core::click_controller
