// What the page's health reads of the session's published status, in plain
// fields of its own: the layers above read it without the audio host's
// records, and this is the one place they are read for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorn_native_audio::device {
struct AudioPressure;
}

namespace vorn_native_window::session {
struct Status;
}

namespace vorn_native_window::view {

struct AudioPressure {
  std::uint64_t overruns = 0;
  std::uint64_t late_notes = 0;
  std::uint64_t input_overruns = 0;  // 0 without audio input
  double callback_share = 0;         // of one buffer period
  // Output callbacks whose work outlasted their buffer, every one of them.
  std::uint64_t late_callbacks = 0;
  friend bool operator==(const AudioPressure&, const AudioPressure&) = default;
};

// The device session's figures, read once where the session publishes.
AudioPressure own(const vorn_native_audio::device::AudioPressure& pressure);

// A view absent here is one the status lacks.
struct HealthStatus {
  std::optional<std::string> error;
  bool running = false;
  bool done = false;
  bool storage_loading = false;
  // The audio host's view, by whether it has initialized or restored its
  // music settings; none when the status carries no host view.
  std::optional<bool> host_settings_initialized;
  // The output record's availability; none when the status carries none.
  std::optional<bool> output_available;
  // The output guard muted the sound and sound has not been turned on since.
  bool output_muted = false;
  bool monitor = false;
  bool hard_muted = false;
  bool midi_out_enabled = false;
  bool link_audio_enabled = false;
  std::optional<AudioPressure> audio_pressure;  // none before the first status
};

HealthStatus health_status(const session::Status& status);

}  // namespace vorn_native_window::view
