// The output device session: the open output together with the audio host
// that plays through it. The session controller opens one per session on
// `vorn-control`, calls `pump` once per control tick, forwards the page's
// device requests (buffer, sound on or off, output choice, test sound,
// window-close fade) and ends it with `finish`, which proves what happened
// in a JSON report.
//
// Threads: only `vorn-control` calls a session. The renderer lives with the
// output worker (`vorn-output`) and the stream callback; the session reaches
// it only through the renderer's shared atomics, the window-close fade and
// the worker's own operations. Dropping a session without `finish` closes
// the worker and then recovers the host's voice side; both results are
// dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio-render/src/renderer/shared.h"
#include "base/src/frame.h"
#include "base/src/json.h"
#include "base/src/result.h"
#include "core/src/demo/sequencer.h"
#include "native-audio/src/device/device_glue.h"
#include "native-audio/src/device/output_worker.h"
#include "native-audio/src/device/session_host.h"
#include "native-audio/src/lifecycle/lifecycle.h"
#include "native-audio/src/render/renderer.h"
#include "platform/src/audio/device.h"
#include "platform/src/audio_input/device.h"
#include "platform/src/clock.h"

namespace vorn_native_audio::device {

inline constexpr std::string_view no_default_output = "No default output device.";
inline constexpr std::string_view outside_bounds = "Device configuration is outside this audition host's supported bounds.";
inline constexpr std::string_view missing_duration = "Missing finite capture duration.";
inline constexpr std::string_view worker_stopped = "The audio output worker stopped unexpectedly.";
inline constexpr std::string_view stream_fault = "The audio device layer reported a device stream error.";
inline constexpr std::string_view undrained = "Device closed before resource drain completed.";
inline constexpr std::string_view never_called = "Device never called its output callback.";
inline constexpr std::string_view silent_proof = "Silent device proof emitted a nonzero sample.";
inline constexpr std::string_view nonfinite_capture = "PCM capture contains nonfinite samples.";

struct AudioPressure {
  std::uint64_t overruns = 0;
  std::uint64_t late_notes = 0;
  std::uint64_t input_overruns = 0;
  double callback_share = 0.0;
  // Output callbacks whose work outlasted their buffer, every one of them.
  std::uint64_t late_callbacks = 0;
};

// The output guard's mutes: how many, the last one's time, and why sound is
// off now when the latch still holds (only turning sound on clears it).
struct OutputMutes {
  std::uint64_t count = 0;
  std::optional<double> last_at_seconds;  // since the session opened
  std::optional<std::uint64_t> last_at_frame;
  std::optional<std::string> latched;     // "Sound muted after a long audio delay", ...
  friend bool operator==(const OutputMutes&, const OutputMutes&) = default;
};

// Why a tick did not go through. A `Final` one ends the session: the worker
// is gone, the renderer faulted, or a full recording reached its end. A
// `Notice` is shown and ticking goes on.
struct TickError {
  enum class Severity : std::uint8_t { Notice, Final };
  Severity severity = Severity::Notice;
  std::string message;
};

// What `finish` hands back.
struct Finished {
  std::vector<vorn_base::Frame> frames;
  vorn_base::json::Value report;
  std::uint32_t sample_rate = 0;
};

// How a session opens; `layer` is the platform's device layer and `inputs`
// its audio input layer unless a test gives its own.
struct OpenOptions {
  std::shared_ptr<vorn_platform::audio::Backend> layer;
  std::shared_ptr<vorn_platform::audio_input::Backend> inputs;
  // The clock the output callback measures itself with; the monotonic one
  // unless a test makes callbacks late. It outlives the session.
  const vorn_platform::Clock* callback_clock = nullptr;
};

class DeviceSession {
 public:
  // The session of the desktop app: an interactive host, made by `make`.
  static vorn_base::Result<std::unique_ptr<DeviceSession>> open_interactive(
      bool audible, bool hard_mute, std::optional<double> capture_seconds, lifecycle::Lifecycle lifecycle,
      MakeHost make, const OpenOptions& options = {});
  // A finite audition of `seconds`, playing `score` when one is given.
  static vorn_base::Result<std::unique_ptr<DeviceSession>> open(
      bool audible, std::shared_ptr<const vorn_core::demo::Score> score, double seconds, MakeHost make,
      const OpenOptions& options = {});

  DeviceSession(const DeviceSession&) = delete;
  DeviceSession& operator=(const DeviceSession&) = delete;
  ~DeviceSession();

  // One control tick.
  std::expected<void, TickError> pump();
  double elapsed() const noexcept;

  vorn_base::Result<> set_buffer(std::uint32_t frames, output_worker::ReplyChannel reply);
  // The monitor as it now is: on only when asked, allowed and playing.
  bool set_monitor(bool on);
  bool monitor_enabled() const noexcept;
  output_worker::State output_status() const;
  vorn_base::Result<> select_output(std::optional<std::string> device, output_worker::ReplyChannel reply);
  AudioPressure audio_pressure() const;
  OutputMutes output_mutes() const;
  vorn_base::Result<> test_output_sound();
  void fade_for_window_close();
  bool window_close_drained();

  // Closes the output side and proves what happened; never fails.
  Finished finish(std::optional<std::string> error) &&;

  // The host `make` made, for as long as the session lives.
  SessionHost& host() noexcept { return *host_; }
  const std::string& device_name() const noexcept { return device_name_; }
  const std::string& sample_format_text() const noexcept { return sample_format_text_; }
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }
  std::uint16_t channels() const noexcept { return channels_; }
  bool available() const noexcept { return available_; }
  bool audible_opt_in() const noexcept { return audible_opt_in_; }
  bool hard_mute() const noexcept { return hard_mute_; }
  const std::shared_ptr<render::WindowCloseFade>& window_close_fade() const noexcept { return window_close_fade_; }
  const std::shared_ptr<vorn_audio_render::Shared>& shared() const noexcept { return context_.shared; }

 private:
  struct Mode {
    bool interactive = true;
    bool audible = false;
    bool hard_mute = true;
    std::optional<double> capture_seconds;
    std::shared_ptr<const vorn_core::demo::Score> score;
  };
  DeviceSession() = default;
  static vorn_base::Result<std::unique_ptr<DeviceSession>> open_mode(const Mode& mode, lifecycle::Lifecycle lifecycle,
                                                                    const MakeHost& make, const OpenOptions& options);
  // The music stops once when the output goes away; what refuses is told.
  std::optional<std::string> stop_music();
  std::uint64_t input_overruns() const noexcept {
    return input_ ? input_->overruns.load(std::memory_order_relaxed) : 0;
  }

  std::unique_ptr<SessionHost> host_;
  std::unique_ptr<DeviceWorker> worker_;
  DeviceGlue::Context context_;
  // Kept for the audio tracks, which take the renderer's input side once hosted.
  std::optional<render::TrackPort> track_port_;
  // The audio tracks' capture state, for its overrun count; none without them.
  std::shared_ptr<const audio_input::capture::InputShared> input_;
  std::string device_name_;
  std::string sample_format_text_;
  std::uint64_t started_ns_ = 0;
  std::shared_ptr<render::WindowCloseFade> window_close_fade_;
  std::shared_ptr<vorn_audio_render::track_workers::workgroup::TrackWorkgroupControl> workgroup_binding_;
  std::uint32_t sample_rate_ = 0;
  std::uint16_t channels_ = 0;
  bool available_ = false;
  bool audible_opt_in_ = false;
  bool hard_mute_ = true;
  bool finished_ = false;
};

}  // namespace vorn_native_audio::device
