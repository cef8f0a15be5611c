// The AIFF writer of the audio export: stereo 24-bit big-endian samples,
// dithered as the 24-bit WAV writer dithers them (the same frames give the
// same values in both files), behind a provisional 54-byte header that
// `finish` rewrites with the final sizes.
//
// One thread at a time; blocking I/O. `create` allocates the write buffer;
// `write` reuses one scratch buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/src/frame.h"
#include "base/src/result.h"
#include "native-audio/src/bounce/file.h"
#include "native-audio/src/bounce/wav.h"

namespace vorn_native_audio::bounce::encode {

inline constexpr const char* aiff_too_long_text = "The song is too long for an AIFF file.";
// The data chunk stays below 0xFFFFFFCA bytes, so the whole file's size
// fits the FORM chunk's 32 bits.
inline constexpr std::uint64_t aiff_max_frames = 715827873;
inline constexpr std::size_t aiff_header_bytes = 54;

class AiffFile {
 public:
  // The header for `frames` frames (callers bound `frames` first).
  static std::array<std::uint8_t, aiff_header_bytes> header(std::uint32_t rate, std::uint64_t frames);

  // Places the header for 0 frames in the buffer in front of `file`.
  static vorn_base::Result<AiffFile> create(File file, std::uint32_t rate);

  vorn_base::Result<void> write(vorn_base::ConstFrames frames);

  // Rewrites the header for the frames written; gives the file back,
  // positioned at its end.
  vorn_base::Result<File> finish() &&;

  std::uint64_t frames() const noexcept { return frames_; }

 private:
  AiffFile(BufferedFile out, std::uint32_t rate) : out_(std::move(out)), rate_(rate) {}

  BufferedFile out_;
  std::uint32_t rate_ = 0;
  std::uint64_t frames_ = 0;
  wav::Dither dither_;
  std::vector<std::uint8_t> scratch_;
};

}  // namespace vorn_native_audio::bounce::encode
