// The host an output device session plays through: made from the renderer's
// ports over the shared instruments, and read back as the control layer's
// host by whoever opened the session.
#pragma once

#include "native-audio/src/control/custom_host.h"
#include "native-audio/src/device/session_host.h"

namespace vorn_native_audio::control {

class Host;

device::MakeHost device_host(custom_host::Instruments instruments);

// The host of a session opened with `device_host`.
Host& host_of(device::SessionHost& host);

}  // namespace vorn_native_audio::control
