// The control-side program of one modal voice.
//
// The voice session keeps one VoiceControl per modal voice and runs each of its
// requests (release, stop, bend, level, end) as a resumable operation:
// `advance` is called with the answer to the last effect and returns the next
// effect, until the operation finishes. Effects ask the driver for the time, a
// mode count or the next active mode, to queue a render command, or to start or
// clear a timer. VoiceControl itself touches neither the renderer nor a clock,
// so the same program runs live and offline.
//
// Lives on the control thread of the voice session; not shared between threads.
// The effect codes (the variant's alternative index) and event kinds are a
// contract with the driver.
#pragma once

#include <bit>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <variant>

namespace vorn_dsp::voice_control {

using TimerId = std::uint32_t;

// How a voice's envelope ends.
enum class EndKind : std::uint8_t { Release = 0, Stop = 1 };

constexpr std::string_view name(EndKind k) noexcept { return k == EndKind::Release ? "Release" : "Stop"; }

struct Fade {
  double start = 0.0;
  double end = 0.0;
  double level = 0.0;
};

struct VoiceControl {
  std::optional<Fade> fade;      // the release ramp last committed to the renderer
  std::optional<TimerId> timer;  // the end timer last started
  double onset = 0.0;
  double attack = 0.0;
  double peak = 0.0;
  double release = 0.0;
  bool release_curve = false;  // the voice's release shape (release_shape.h)
  bool returns_lease = false;
  bool reports_end = true;
  double bend = 0.0;                         // semitones, clamped to [-2, 2]
  std::map<std::uint32_t, double> mode_cents;  // base pitch offset per mode number
  std::uint32_t timer_count = 0;
  bool begun = false;
  std::uint8_t phase = 0;  // 0 held, 1 release requested, 2 released or stopped, 3 ended
};

struct ControlRequest {
  enum class Kind : std::uint8_t { Begin, Release, Stop, Bend, Level, End };
  Kind kind = Kind::Begin;
  std::optional<double> value;  // release time, bend semitones or level

  static ControlRequest begin() { return {Kind::Begin, std::nullopt}; }
  static ControlRequest release(std::optional<double> at = std::nullopt) { return {Kind::Release, at}; }
  static ControlRequest stop() { return {Kind::Stop, std::nullopt}; }
  static ControlRequest bend(double semitones) { return {Kind::Bend, semitones}; }
  static ControlRequest level(double level) { return {Kind::Level, level}; }
  static ControlRequest end() { return {Kind::End, std::nullopt}; }
};

enum class EventKind : std::uint32_t {
  Resume = 0,
  Time = 1,
  Count = 2,
  NextMode = 3,
  Flag = 4,
  TimerStarted = 5,
  Acknowledged = 6,
};

// The driver's answer: a kind, a u32 argument and a 64-bit value that holds a
// float or an integer depending on the kind. Kinds are raw numbers so that an
// unknown one can arrive and be refused.
struct ControlEvent {
  std::uint32_t kind = 0;
  std::uint32_t argument = 0;
  std::uint64_t value = 0;

  double as_f64() const noexcept { return std::bit_cast<double>(value); }

  static ControlEvent resume() { return {0, 0, 0}; }
  static ControlEvent time(double seconds) { return {1, 0, std::bit_cast<std::uint64_t>(seconds)}; }
  static ControlEvent count(std::uint64_t n) { return {2, 0, n}; }
  static ControlEvent next_mode(std::uint32_t mode) { return {3, mode, 1}; }
  static ControlEvent no_next_mode() { return {3, 0, 2}; }
  static ControlEvent flag(bool yes, std::uint64_t value) { return {4, yes ? 1u : 0u, value}; }
  static ControlEvent timer_started(TimerId id) { return {5, id, 0}; }
  static ControlEvent acknowledged() { return {6, 0, 0}; }
};

namespace effect {
struct NeedTime {};
struct Begun { double onset, attack, peak; };
struct Envelope { double request_time, start_time, start_level, seconds; EndKind end; };
struct NeedModeCount {};
struct NeedNextMode { std::uint8_t loop_kind; std::uint64_t index; };
struct NeedDetune { std::uint32_t mode; };
struct ModePitch { std::uint32_t mode; double base_cents, bend, target_cents, time, seconds; };
struct NeedLevelPart {};
struct LevelTarget { std::uint32_t part; double level, time, seconds; };
struct ModeEndAt { std::uint32_t mode; double end_time; };
struct ClearTimer { std::uint32_t tag; TimerId id; };  // tag 0: no timer, 1: timer id
struct StartTimer { std::uint32_t number; double delay_ms, due_time; };
struct EndModeNow { std::uint32_t mode; };
struct NeedPartCount {};
struct NeedPartFlag { std::uint64_t index; };
struct EndPart { std::uint32_t value; };
struct ReturnLease {};
struct Ended {};
struct Done {};
struct Refused {};
struct Unexpected {};
}  // namespace effect

// The alternative index is the effect's code (0 NeedTime ... 20 Unexpected).
using ControlEffect =
    std::variant<effect::NeedTime, effect::Begun, effect::Envelope, effect::NeedModeCount, effect::NeedNextMode,
                 effect::NeedDetune, effect::ModePitch, effect::NeedLevelPart, effect::LevelTarget,
                 effect::ModeEndAt, effect::ClearTimer, effect::StartTimer, effect::EndModeNow,
                 effect::NeedPartCount, effect::NeedPartFlag, effect::EndPart, effect::ReturnLease,
                 effect::Ended, effect::Done, effect::Refused, effect::Unexpected>;

constexpr std::uint8_t code(const ControlEffect& e) noexcept { return static_cast<std::uint8_t>(e.index()); }

// One running request. Owned by the voice session while the request runs.
struct ControlOperation {
  static constexpr std::uint8_t finished = 21;

  explicit ControlOperation(ControlRequest r) : request(r) {}

  ControlRequest request;
  std::uint8_t state = 0;
  // Whether the last effect given out waits for the host's acknowledgement.
  bool awaiting = false;
  bool stop = false;
  std::uint8_t loop_kind = 0;  // 0 bend, 1 release or stop, 2 end
  std::uint32_t mode = 0;
  // Working values: the envelope's start, length and level, then the mode end
  // and timer due times; the loop's index and count.
  double s = 0.0;
  double seconds = 0.0;
  double level = 0.0;
  double e1 = 0.0;
  double e2 = 0.0;
  double base = 0.0;
  double target = 0.0;
  std::uint64_t index = 0;
  std::uint64_t count = 0;
  std::uint32_t part = 0;
  bool releasing = false;
};

// Runs the operation until its next effect.
ControlEffect advance(VoiceControl& control, ControlOperation& op, const ControlEvent& event);

// Prepares the pitch target of a mode already in `mode_cents` and asks for the time.
ControlEffect target_bend(VoiceControl& control, ControlOperation& op, std::uint32_t mode);

}  // namespace vorn_dsp::voice_control
