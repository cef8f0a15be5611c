// The device renderer: the engine renderer made ready for any output device.
//
// It splits a device buffer of any length into engine calls of at most 4,096
// frames, adds the render side of the six audio tracks (monitored live input
// and clip playback on the track buses), publishes the output clock anchor
// at the start of every buffer and drives the window-close fade.
//
// Threads: `with_mix` runs on a host thread and allocates everything. The
// session takes the `TrackPort` and the notice ports out before the renderer
// moves to the output callback; there `output_to_device_at` and
// `TrackRender::prepare` take no lock, allocate nothing and make no system
// call beyond reading the monotonic clock. The anchor is a sequence-counter
// cell with this renderer as its one writer; the routes, the fade state and
// the input side's words are single atomics written elsewhere.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio-render/src/click/click.h"
#include "audio-render/src/port/port.h"
#include "audio-render/src/renderer/renderer.h"
#include "audio-render/src/track_workers/workgroup/audio_workgroup.h"
#include "base/src/frame.h"
#include "base/src/realtime.h"
#include "base/src/result.h"
#include "dsp/mixer/src/mixer.h"
#include "native-audio/src/audio_input/track_rings.h"
#include "native-audio/src/audio_send/tap.h"
#include "native-audio/src/render/track_port.h"

namespace vorn_native_audio::render {

// The longest engine call a device buffer is cut into.
inline constexpr std::size_t chunk_frames = 4096;
// A monitor gain change glides over this long.
inline constexpr double ramp_seconds = 0.02;

// Shared by the device session and the renderer: 0 none, 1 the mix is being
// muted for a window close, 2 a whole buffer went out fully muted.
struct WindowCloseFade {
  static constexpr std::uint8_t none = 0;
  static constexpr std::uint8_t requested = 1;
  static constexpr std::uint8_t silent = 2;
  std::atomic<std::uint8_t> state{none};
};

// When the buffer's first frame is heard and when the callback ran, in
// `mono_ns` nanoseconds.
struct Timing {
  std::uint64_t playback_ns = 0;
  std::uint64_t callback_ns = 0;
};

// One monitor gain glide; at rest `remaining` is 0 and `current` is `target`.
struct Ramp {
  float current = 1.0f;
  float target = 1.0f;
  float step = 0.0f;
  std::uint32_t remaining = 0;
};

// The render side of the six track buses; output callback only.
class TrackRender {
 public:
  TrackRender(audio_input::resample::MonitorResampler monitor, audio_input::clips::ClipPlayer clips,
              std::shared_ptr<Routes> routes, std::shared_ptr<audio_input::capture::InputShared> input,
              std::shared_ptr<vorn_audio_render::Shared> shared,
              std::shared_ptr<audio_input::clock::AnchorCell> anchor, std::uint32_t sample_rate);

  // Fills the buses for the next `frames` (at most 4,096) frames: clip audio,
  // then each routed track's monitored input at its gliding gain. Which buses
  // carry audio.
  std::array<bool, track_buses> prepare(std::size_t frames) noexcept VORN_NONBLOCKING;

  // Bus `i`'s first `frames` frames as `prepare` left them.
  vorn_base::ConstFrames bus(std::size_t i, std::size_t frames) const noexcept {
    return {buses_.data() + i * chunk_frames, frames};
  }
  const Ramp& ramp(std::size_t i) const noexcept { return ramps_[i]; }
  audio_input::clock::AnchorCell& anchor() noexcept { return *anchor_; }

  // The Link audio render gate, none until the send tap is attached.
  std::optional<audio_send::RenderGate> gate;

 private:
  void add_monitor(std::size_t bus, std::uint8_t route, float gain, std::size_t frames) noexcept;

  audio_input::resample::MonitorResampler monitor_;
  audio_input::clips::ClipPlayer clips_;
  std::shared_ptr<Routes> routes_;
  std::shared_ptr<audio_input::capture::InputShared> input_;
  std::shared_ptr<vorn_audio_render::Shared> shared_;
  std::shared_ptr<audio_input::clock::AnchorCell> anchor_;
  std::vector<vorn_base::Frame> buses_;
  std::vector<vorn_base::Frame> monitor_frames_;
  std::array<Ramp, track_buses> ramps_{};
  std::uint32_t ramp_frames_ = 1;
};

// How the engine's mix is built.
struct Mix {
  vorn_dsp::mixer::MixOptions routing{};
  bool pads = true;
  bool limiter = true;
};

class Renderer {
 public:
  // Prepares the engine at `sample_rate` with the host's entropy as its noise
  // source, and the audio tracks' render and control sides; the engine's
  // refusal is the answer.
  static vorn_base::Result<Renderer> with_mix(std::uint32_t sample_rate, const Mix& mix);

  Renderer(Renderer&&) noexcept = default;
  Renderer& operator=(Renderer&&) noexcept = default;
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // One device buffer of interleaved samples, with the instants the device
  // reported (both taken as now when it reported none).
  void output_to_device_at(std::span<float> samples, std::size_t channels,
                           std::optional<Timing> timing) noexcept VORN_NONBLOCKING;
  void output_to_device_at(std::span<std::int16_t> samples, std::size_t channels,
                           std::optional<Timing> timing) noexcept VORN_NONBLOCKING;
  void output_to_device_at(std::span<std::uint16_t> samples, std::size_t channels,
                           std::optional<Timing> timing) noexcept VORN_NONBLOCKING;

  // Binds the engine's track workers to the device's workgroup (none: unbinds
  // them); how many joined, 0 without workers.
  std::size_t set_track_workgroup(vorn_audio_render::track_workers::workgroup::Handle group);

  vorn_audio_render::Renderer& engine() noexcept { return engine_; }
  TrackRender& track_render() noexcept { return track_render_; }
  vorn_audio_render::Shared& shared() noexcept { return engine_.shared(); }
  const std::shared_ptr<WindowCloseFade>& window_close_fade() const noexcept { return window_close_fade_; }

  // Taken once by the device session, before the renderer moves to the callback.
  std::optional<TrackPort> take_track_port() noexcept { return std::exchange(track_port_, std::nullopt); }
  std::optional<vorn_audio_render::Port> take_port() noexcept { return std::exchange(port_, std::nullopt); }
  std::optional<vorn_audio_render::click::ClickPort> take_click() noexcept {
    return std::exchange(click_, std::nullopt);
  }

 private:
  Renderer(vorn_audio_render::Prepared prepared, TrackRender track_render, TrackPort track_port);
  template <class Sample>
  void output(std::span<Sample> samples, std::size_t channels, std::optional<Timing> timing) noexcept;
  bool fully_muted() noexcept;

  vorn_audio_render::Renderer engine_;
  TrackRender track_render_;
  std::shared_ptr<WindowCloseFade> window_close_fade_;
  std::optional<TrackPort> track_port_;
  std::optional<vorn_audio_render::Port> port_;
  std::optional<vorn_audio_render::click::ClickPort> click_;
  std::uint32_t sample_rate_ = 0;
};

}  // namespace vorn_native_audio::render
