// What the control thread asks of a live voice, what a voice's operation asks
// of the outside in return, and the answers it is given. Plain values.
#pragma once

#include <cstdint>
#include <optional>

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

struct VoiceEffect {
  enum class Kind : std::uint8_t {
    CancelPendingSources = 0,
    Now = 1,
    OrganReleaseAt = 2,
    OrganStopAt = 3,
    RhodesGain = 4,
    Command = 5,
    ClearTimer = 6,
    StartTimer = 7,
    ForgetOrganKey = 8,
    Ended = 9,
    Done = 10,
    Refused = 11,
    InvalidReply = 12,
    Stale = 13,
  };
  Kind kind = Kind::Done;
  std::uint32_t slot = 0;        // OrganReleaseAt, OrganStopAt, RhodesGain, ForgetOrganKey
  std::uint32_t generation = 0;  // as slot
  double time = 0.0;             // OrganReleaseAt, OrganStopAt (seconds)
  double delay_ms = 0.0;         // StartTimer
  std::optional<TimerId> timer;  // ClearTimer
  vorn_audio_render::voice::Command command{};  // Command

  static VoiceEffect of(Kind k) noexcept {
    VoiceEffect e;
    e.kind = k;
    return e;
  }

  // Filling an effect in place: the steps of a run reuse one record.
  void set(Kind k) noexcept { kind = k; }
  void set_at(Kind k, std::uint32_t s, std::uint32_t g, double t = 0.0) noexcept {
    kind = k;
    slot = s;
    generation = g;
    time = t;
  }
  void set_command(const vorn_audio_render::voice::Command& c) noexcept {
    kind = Kind::Command;
    command = c;
  }
  void set_render(std::uint32_t s, std::uint32_t g, const vorn_dsp::RenderCommand& c) noexcept {
    set_command(vorn_audio_render::voice::Render{{s, g}, c});
  }
};

struct VoiceReply {
  enum class Kind : std::uint8_t { None, Number, Timer, Gain, Cancel };
  Kind kind = Kind::None;
  double number = 0.0;
  TimerId timer = 0;
  std::optional<float> gain;

  static VoiceReply none() noexcept { return {}; }
  static VoiceReply of_number(double v) noexcept { return {Kind::Number, v, 0, std::nullopt}; }
  static VoiceReply of_timer(TimerId id) noexcept { return {Kind::Timer, 0.0, id, std::nullopt}; }
  static VoiceReply of_gain(std::optional<float> g) noexcept { return {Kind::Gain, 0.0, 0, g}; }
  static VoiceReply cancel() noexcept { return {Kind::Cancel, 0.0, 0, std::nullopt}; }
};

}  // namespace vorn_audio_control::session
