// A session's capture as a 32-bit float stereo WAV file: the 56-byte header
// with its "fact" chunk, then the frames. Runs wherever its caller runs.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>

#include "base/src/frame.h"
#include "base/src/result.h"

namespace vorn_native_audio::device {

// From this many frames on the RIFF size would not fit in 32 bits.
inline constexpr std::uint64_t wav_frame_limit = 536'870'906;

// Writes and flushes; "WAV too large." writes nothing. A partly written
// file is the caller's to remove.
vorn_base::Result<> wav(std::ostream& out, std::span<const vorn_base::Frame> frames, std::uint32_t sample_rate);

}  // namespace vorn_native_audio::device
