// What the Link session asks of the looper, answered by the session's own
// audio host: the loop's published tempo and mode, its beat at a moment of
// `mono_ns`, starts at a moment of the shared timeline, tempo changes and
// commands struck at their gesture's time, and the audio tap Link Audio sends from.
//
// Control thread only, made for each call into the Link session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "native-audio/src/control/host.h"
#include "native-window/src/link/audio.h"
#include "native-window/src/link/hooks.h"

namespace vorn_native_window::session {

class LoopHooks final : public link::Hooks {
 public:
  explicit LoopHooks(vorn_native_audio::control::Host& host) noexcept : host_(host) {}

  double local_tempo() override;
  std::string mode() override;
  bool has_state() override;
  std::optional<double> playing_beat(std::uint64_t mono_ns) override { return host_.link_playing_beat(mono_ns); }
  bool waiting() override { return host_.link_waiting(); }
  double start_lead() override { return host_.link_start_lead(); }
  vorn_base::Result<> play_at(std::uint64_t mono_ns) override { return host_.link_play(mono_ns); }
  void adjust_phase(double beats) override { host_.link_adjust_phase(beats); }
  vorn_base::Result<> set_loop_tempo(double bpm) override { return host_.set_loop_tempo(bpm); }
  vorn_base::Result<> loop_command(const vorn_core::looper::Command& command,
                                   std::optional<std::uint64_t> gesture) override;
  vorn_base::Result<std::unique_ptr<link::audio::Source>> enable_audio_tap() override {
    return link::audio::tap_source(host_.enable_audio_tap());
  }
  void disable_audio_tap() override { host_.disable_audio_tap(); }

 private:
  const vorn_core::looper::Publication* publication() const;

  vorn_native_audio::control::Host& host_;
};

// The loop's tempo, 120 without a loop.
double loop_tempo(const vorn_native_audio::control::Host& host);

}  // namespace vorn_native_window::session
