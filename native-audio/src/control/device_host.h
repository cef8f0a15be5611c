// The host an output device session plays through: made from the renderer's
// ports over the shared instruments, and read back as the control layer's
// host by whoever opened the session.
#pragma once

#include <optional>

#include "native-audio/src/audio_send/tap.h"
#include "native-audio/src/capture/capture_buffer.h"
#include "native-audio/src/control/custom_host.h"
#include "native-audio/src/device/session_host.h"

namespace vorn_native_audio::control::devices {

// The host's device record: the capture of what the output plays, whether a
// block was refused by it, and the Link audio send the output's opening attached.
struct Devices {
  std::optional<capture::CaptureBuffer> capture;
  bool capture_refused = false;
  std::optional<audio_send::Control> audio_send;
};

}  // namespace vorn_native_audio::control::devices

namespace vorn_native_audio::control {

class Host;

device::MakeHost device_host(custom_host::Instruments instruments);

// The host of a session opened with `device_host`.
Host& host_of(device::SessionHost& host);

}  // namespace vorn_native_audio::control
