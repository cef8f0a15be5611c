/*
 * Forwards to the device session's WAV writer, so its result, errors included, reaches the caller
 * unchanged.
 */
#include "native-window/src/view/capture.h"

#include "native-audio/src/device/wav.h"

namespace vorn_native_window::view {

vorn_base::Result<> capture_wav(std::ostream& out, std::span<const vorn_base::Frame> frames, std::uint32_t sample_rate) {
  return vorn_native_audio::device::wav(out, frames, sample_rate);
}

}  // namespace vorn_native_window::view
