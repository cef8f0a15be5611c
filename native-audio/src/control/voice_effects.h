// The audio host's answers to a voice's run: what the voice session
// (`vorn_audio_control::session`) asks while a request runs on a live voice.
// Made afresh for every voice command; it borrows the host for that one run.
//
// Control thread only. Queuing a command allocates nothing; starting a timer
// may grow the host's timer table.
#pragma once

#include <cstdint>
#include <optional>

#include "audio-control/src/messages.h"
#include "base/src/result.h"

namespace vorn_native_audio::control {

class Host;

class VoiceEffects {
 public:
  explicit VoiceEffects(Host& host) noexcept : host_(host) {}

  vorn_audio_control::session::VoiceReply answer(const vorn_audio_control::session::VoiceEffect& effect);

  // The renderer's latest tine level of the slot, absent when it holds
  // another voice or published none yet; logged either way.
  std::optional<float> rhodes_gain(std::uint32_t slot, std::uint32_t generation);
  vorn_base::Result<std::uint32_t> start_timer(std::uint32_t voice, double delay_ms);
  void clear_timer(std::uint32_t id, std::uint32_t voice);
  // The voice played its last: its timers and its place among the ringing go.
  void ended(std::uint32_t voice);

 private:
  Host& host_;
};

// velocity × 127, rounded half away from zero, within 1..127.
std::uint8_t velocity_byte(double velocity) noexcept;

}  // namespace vorn_native_audio::control
