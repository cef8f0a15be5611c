// A whole session on the virtual output device, its control loop driven by
// the benchmark tick by tick on the benchmark's thread, the device on the
// virtual device's own callback thread. Opened at construction (`opened`
// says whether it did); closed, drained and shut down at destruction.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "native-window/src/session/control.h"
#include "platform/src/audio/virtual_backend.h"
#include "platform/src/midi/layer.h"

namespace vorn_bench {

// Real-time scheduling granted without asking the system for it.
inline const vorn_platform::SchedulingCalls& granting_scheduling() {
  static const vorn_platform::SchedulingCalls calls{[](const vorn_platform::TimeConstraint&) noexcept { return 0; },
                                                    [](int) noexcept { return 0; }, [](int) noexcept { return 0; }};
  return calls;
}

inline std::shared_ptr<vorn_platform::audio::VirtualBackend> virtual_device(vorn_platform::audio::SinkOpener sink = {}) {
  return std::make_shared<vorn_platform::audio::VirtualBackend>(std::move(sink), granting_scheduling());
}

inline vorn_native_window::session::Start session_start(vorn_platform::midi::Layer& midi,
                                                        std::shared_ptr<vorn_platform::audio::VirtualBackend> device) {
  vorn_native_window::session::Start start;
  start.device.layer = std::move(device);
  start.midi = &midi;
  start.score.tempo = 120.0;
  return start;
}

class SessionTicks {
 public:
  explicit SessionTicks(vorn_platform::midi::Layer& midi,
                        std::shared_ptr<vorn_platform::audio::VirtualBackend> device = virtual_device())
      : start_(session_start(midi, std::move(device))), made_(made()), control_(start_, made_.first, made_.second) {
    // As the session's own loop does: from here a send wakes the park.
    made_.second.park().started.store(true, std::memory_order_release);
    auto opened = vorn_native_window::session::detail::open(control_, std::move(*visuals_));
    opened_ = opened.has_value() && !control_.session_error;
  }
  ~SessionTicks() {
    made_.first.close();
    while (vorn_native_window::session::detail::tick(control_)) {
    }
    (void)vorn_native_window::session::detail::shutdown(control_);
  }
  SessionTicks(const SessionTicks&) = delete;
  SessionTicks& operator=(const SessionTicks&) = delete;

  bool opened() const noexcept { return opened_; }
  vorn_native_window::session::detail::Control& control() noexcept { return control_; }
  vorn_native_window::session::Handle& handle() noexcept { return made_.first; }

 private:
  std::pair<vorn_native_window::session::Handle, vorn_native_window::session::Inbox> made() {
    auto [tx, rx] = vorn_native_audio::control::visuals::channel(vorn_native_window::session::visual_capacity);
    visuals_.emplace(std::move(tx));
    return vorn_native_window::session::Handle::make(vorn_native_window::view::lifecycle::Lifecycle::starting(),
                                                     std::move(rx));
  }

  vorn_native_window::session::Start start_;
  std::optional<vorn_native_audio::control::visuals::Sender> visuals_;
  std::pair<vorn_native_window::session::Handle, vorn_native_window::session::Inbox> made_;
  vorn_native_window::session::detail::Control control_;
  bool opened_ = false;
};

}  // namespace vorn_bench
