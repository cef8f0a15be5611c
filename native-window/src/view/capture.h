// The session's recording as a 32-bit float stereo WAV file, written the way
// the device session writes its own.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>

#include "base/src/frame.h"
#include "base/src/result.h"

namespace vorn_native_window::view {

// Writes and flushes; "WAV too large." writes nothing. A partly written file
// is the caller's to remove.
vorn_base::Result<> capture_wav(std::ostream& out, std::span<const vorn_base::Frame> frames, std::uint32_t sample_rate);

}  // namespace vorn_native_window::view
