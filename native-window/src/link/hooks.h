// What the Link session asks of the looper, through the audio host: its
// published tempo and mode, its beat on `mono_ns`, timed starts, phase trims,
// tempo changes and commands, and the audio tap that Link Audio sends from.
// `HostHooks` answers for the audio host as it stands, which has no live
// looper yet: tempo 120, mode "empty", no beat, and looper commands refused
// with the host's own sentence.
//
// Session thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/src/result.h"
#include "core/src/looper/records.h"

namespace vorn_native_audio::control {
class Host;
}

namespace vorn_native_window::link {

namespace audio {
class Source;
}

class Hooks {
 public:
  virtual ~Hooks() = default;
  // The published looper state's tempo (120 without one) and mode ("empty").
  virtual double local_tempo() = 0;
  virtual std::string mode() = 0;
  // Whether the host has a live looper with a published state.
  virtual bool has_state() = 0;
  virtual std::optional<double> playing_beat(std::uint64_t mono_ns) = 0;
  virtual bool waiting() = 0;
  virtual double start_lead() = 0;
  virtual vorn_base::Result<> play_at(std::uint64_t mono_ns) = 0;
  virtual void adjust_phase(double beats) = 0;
  virtual vorn_base::Result<> set_loop_tempo(double bpm) = 0;
  // Runs with the host's gesture time set to `gesture` when given.
  virtual vorn_base::Result<> loop_command(const vorn_core::looper::Command& command,
                                           std::optional<std::uint64_t> gesture) = 0;
  // The host's audio tap as the send's packet source, or the host's refusal.
  virtual vorn_base::Result<std::unique_ptr<audio::Source>> enable_audio_tap() = 0;
  virtual void disable_audio_tap() = 0;
};

class HostHooks final : public Hooks {
 public:
  explicit HostHooks(vorn_native_audio::control::Host& host) noexcept : host_(host) {}
  double local_tempo() override { return 120.0; }
  std::string mode() override { return "empty"; }
  bool has_state() override { return false; }
  std::optional<double> playing_beat(std::uint64_t) override { return std::nullopt; }
  bool waiting() override { return false; }
  double start_lead() override { return 0.0; }
  vorn_base::Result<> play_at(std::uint64_t) override;
  void adjust_phase(double) override {}
  vorn_base::Result<> set_loop_tempo(double) override;
  vorn_base::Result<> loop_command(const vorn_core::looper::Command&, std::optional<std::uint64_t>) override;
  vorn_base::Result<std::unique_ptr<audio::Source>> enable_audio_tap() override;
  void disable_audio_tap() override;

 private:
  vorn_native_audio::control::Host& host_;
};

}  // namespace vorn_native_window::link
