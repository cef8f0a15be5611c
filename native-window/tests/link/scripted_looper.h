// A looper behind the Link hooks that a test sets and reads: its tempo, mode
// and beat, an audio tap that hands out the packets of `script`, and a log
// of what the session asked of it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "native-audio/src/audio_input/clock.h"
#include "native-window/src/link/hooks.h"
#include "native-window/tests/link/scripted_source.h"

namespace vorn_native_window::link {

// Stands in for the looper behind the session's hooks: queries answer from fields a test sets, and
// requests are appended to records it reads afterwards. A command changes the mode only if the
// test scripted the mode it leaves, so a test decides whether a start takes effect at once, stays
// pending or changes nothing. There is no locking, so fields should be touched only from the
// thread that drives the session.
struct ScriptedLooper final : Hooks {
  double tempo = 120.0;
  std::string looper_mode = "empty";
  // When false, the tempo reads 120 and the mode "empty" whatever the fields hold. The beat and
  // the waiting flag are still answered from their own fields.
  bool state = true;
  std::function<std::optional<double>(std::uint64_t)> beat = [](std::uint64_t) { return std::nullopt; };
  bool launch_pending = false;
  double lead = 0.0;
  // The mode a command leaves, by command kind index; none keeps it.
  std::optional<std::string> after_play, after_stop, after_play_at;
  // Unset leaves launch_pending as the test had it; a value overwrites it when play_at is called.
  std::optional<bool> pending_after_play_at;
  std::optional<std::string> refuse;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::optional<std::string> refuse_tap;

  std::vector<std::string> log;
  std::vector<double> tempos, phases;
  // The second time is read on entry to play_at, so the difference is how far ahead the start was
  // asked for.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> starts;  // (at, mono_ns when asked)
  std::vector<std::optional<std::uint64_t>> gestures;
  int taps_enabled = 0;
  int taps_disabled = 0;

  double local_tempo() override { return state ? tempo : 120.0; }
  std::string mode() override { return state ? looper_mode : "empty"; }
  bool has_state() override { return state; }
  std::optional<double> playing_beat(std::uint64_t at) override { return beat(at); }
  bool waiting() override { return launch_pending; }
  double start_lead() override { return lead; }
  vorn_base::Result<> play_at(std::uint64_t at) override {
    starts.emplace_back(at, vorn_native_audio::audio_input::clock::mono_ns());
    log.push_back("play_at");
    if (after_play_at) looper_mode = *after_play_at;
    if (pending_after_play_at) launch_pending = *pending_after_play_at;
    return {};
  }
  void adjust_phase(double beats) override { phases.push_back(beats); }
  vorn_base::Result<> set_loop_tempo(double bpm) override {
    tempos.push_back(bpm);
    // Stored as well as recorded, so later tempo queries return the applied value.
    tempo = bpm;
    return {};
  }
  vorn_base::Result<> loop_command(const vorn_core::looper::Command& command,
                                   std::optional<std::uint64_t> gesture) override {
    // A refused command returns before anything is recorded, so it leaves no gesture, log entry or
    // mode change.
    if (refuse) return std::unexpected(*refuse);
    gestures.push_back(gesture);
    if (std::holds_alternative<vorn_core::looper::Command::Play>(command.kind)) {
      log.push_back("Play");
      if (after_play) looper_mode = *after_play;
    } else if (std::holds_alternative<vorn_core::looper::Command::Stop>(command.kind)) {
      log.push_back("Stop");
      if (after_stop) looper_mode = *after_stop;
    } else {
      log.push_back("other");
    }
    return {};
  }
  vorn_base::Result<std::unique_ptr<audio::Source>> enable_audio_tap() override {
    if (refuse_tap) return std::unexpected(*refuse_tap);
    ++taps_enabled;
    // Sources from repeated calls share one script, so a new tap continues with the packets not
    // yet taken.
    return std::make_unique<ScriptedSource>(script);
  }
  void disable_audio_tap() override { ++taps_disabled; }
};

}  // namespace vorn_native_window::link
