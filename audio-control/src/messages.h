// What the control thread asks of a live voice, what a voice's run asks of
// its host in return, and the answers the host gives. Plain values: each
// effect and each answer is one small named record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "audio-render/src/commands/voice_command.h"

namespace vorn_audio_control::session {

using TimerId = std::uint32_t;

struct VoiceRequest {
  enum class Kind : std::uint8_t { Start, Release, Stop, Value, Signal, TimerDue };
  Kind kind = Kind::Start;
  // Release: the time in seconds, none for now. Value, Signal, TimerDue: the number.
  std::optional<double> number;

  static VoiceRequest start() noexcept { return {Kind::Start, std::nullopt}; }
  static VoiceRequest release(std::optional<double> at = std::nullopt) noexcept { return {Kind::Release, at}; }
  static VoiceRequest stop() noexcept { return {Kind::Stop, std::nullopt}; }
  static VoiceRequest value(double v) noexcept { return {Kind::Value, v}; }
  static VoiceRequest signal(double v) noexcept { return {Kind::Signal, v}; }
  static VoiceRequest timer_due(double v = 0.0) noexcept { return {Kind::TimerDue, v}; }
};

// Each effect names the answer it waits for; `reply::Done` where it only
// waits for the host to have carried it out. None may reach back into the
// session for the voice being run.
namespace effect {

// Queue one renderer command, a release or a change to the sound: `Done`,
// or `Full` when the queue is full.
struct Command {
  std::variant<vorn_audio_render::voice::Release, vorn_audio_render::voice::Render> command;

  // As the renderer's queue takes it.
  vorn_audio_render::voice::Command queued() const {
    return std::visit([](const auto& c) { return vorn_audio_render::voice::Command(c); }, command);
  }
};
// The renderer's frame clock over its rate, in seconds: `Time`.
struct Now {};
// Drop the voice's piano samples still on their way: `Done`, or `Failed`
// with the sample cache's error name.
struct CancelPendingSources {
  std::uint32_t voice_id = 0;
};
// End the organ key of the slot at a time in seconds.
struct OrganRelease {
  std::uint32_t slot = 0;
  std::uint32_t generation = 0;
  double time = 0.0;
};
struct OrganStop {
  std::uint32_t slot = 0;
  std::uint32_t generation = 0;
  double time = 0.0;
};
// The renderer's latest tine level of the slot: `Gain`.
struct RhodesGain {
  std::uint32_t slot = 0;
  std::uint32_t generation = 0;
};
// `Timer` with the new timer's id, or `Failed` with the host's error text.
struct StartTimer {
  std::uint32_t voice_id = 0;
  double delay_ms = 0.0;
};
struct ClearTimer {
  TimerId id = 0;
  std::uint32_t voice_id = 0;
};
// The organ key of the slot is given back.
struct ForgetOrganKey {
  std::uint32_t slot = 0;
  std::uint32_t generation = 0;
};
// The voice has played its last: the host forgets its timers.
struct Ended {
  std::uint32_t voice_id = 0;
};

}  // namespace effect

using VoiceEffect = std::variant<effect::Command, effect::Now, effect::CancelPendingSources, effect::OrganRelease,
                                 effect::OrganStop, effect::RhodesGain, effect::StartTimer, effect::ClearTimer,
                                 effect::ForgetOrganKey, effect::Ended>;

namespace reply {

struct Done {};
struct Full {};
struct Failed {
  std::string text;
};
struct Time {
  double seconds = 0.0;
};
struct Gain {
  std::optional<float> level;
};
struct Timer {
  TimerId id = 0;
};

}  // namespace reply

using VoiceReply = std::variant<reply::Done, reply::Full, reply::Failed, reply::Time, reply::Gain, reply::Timer>;

}  // namespace vorn_audio_control::session
