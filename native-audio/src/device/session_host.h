// What the output device session needs of the host that plays through it:
// the host is joined to the renderer's sides when the session opens, pumped
// once a control tick, stopped when the output goes away and read for the
// session's report when it ends. The control layer's host implements it and
// makes it from the renderer's ports (`MakeHost`), so the device knows no
// more of the host than this.
//
// Threads: `vorn-control` only, like the session.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio-render/src/click/click.h"
#include "audio-render/src/port/port.h"
#include "base/src/frame.h"
#include "base/src/json.h"
#include "base/src/result.h"
#include "core/src/demo/sequencer.h"
#include "native-audio/src/audio_input/clock.h"
#include "native-audio/src/audio_send/tap.h"
#include "native-audio/src/render/track_port.h"
#include "platform/src/audio_input/device.h"

namespace vorn_native_audio::device {

// What the host gives the session's report once the output is closed.
struct HostReport {
  vorn_base::json::Value stream;  // the capture's stats
  vorn_base::json::Value traces;  // the trace logs' retention
  std::vector<vorn_base::Frame> frames;
  bool interactive = false;
  double volume = 0.0;
  double reverb = 0.0;
  vorn_base::json::Value mixer;
  std::optional<std::string> stop_reason;
  vorn_base::json::Value cleanup;
  vorn_base::json::Value events;
  vorn_base::json::Value commands;
  // An interactive host's alone; null otherwise.
  vorn_base::json::Value looper;
  vorn_base::json::Value instruments;
};

class SessionHost {
 public:
  virtual ~SessionHost() = default;

  // The opening, on an interactive host over the renderer's track side.
  virtual void attach_output_clock(std::shared_ptr<const audio_input::clock::AnchorCell> anchor) = 0;
  virtual void attach_audio_send(std::shared_ptr<audio_send::Device> device) = 0;
  virtual vorn_base::Result<> attach_audio_tracks(render::TrackPort port,
                                                  std::shared_ptr<vorn_platform::audio_input::Backend> inputs) = 0;
  virtual vorn_base::Result<> sync_drum_kit() = 0;
  virtual vorn_base::Result<> start(std::shared_ptr<const vorn_core::demo::Score> score) = 0;

  // A control tick; a refusal by a full recording ends the session.
  virtual vorn_base::Result<> pump(double now) = 0;
  virtual bool capture_refused() const noexcept = 0;
  // The output went away: the player, the looper, playback and the click
  // stop; every step runs and the first refusal is the answer.
  virtual vorn_base::Result<> stop_music() = 0;
  // A new buffer size: refused while a take records, then the input side follows.
  virtual vorn_base::Result<> may_resize_buffer() = 0;
  virtual vorn_base::Result<> resize_input_buffer(std::uint32_t frames) = 0;
  virtual bool drained_but_tails() noexcept = 0;

  // The ending: the renderer's last notices, the forgetting of what can
  // never finish once the device is gone, and the report.
  virtual vorn_base::Result<> collect() = 0;
  virtual vorn_base::Result<> after_device_drop() = 0;
  virtual HostReport report() = 0;
};

// The renderer's sides a new host takes, and how it runs.
struct HostPorts {
  vorn_audio_render::Port port;
  vorn_audio_render::click::ClickPort click;
  std::uint32_t sample_rate = 0;
  bool capture = false;
  double capture_seconds = 0.0;
  bool interactive = true;
};

using MakeHost = std::function<vorn_base::Result<std::unique_ptr<SessionHost>>(HostPorts)>;

}  // namespace vorn_native_audio::device
