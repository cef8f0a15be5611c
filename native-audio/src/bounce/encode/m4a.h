// The M4A audio export: stereo AAC LC at 256 kbit/s in libavformat's `ipod`
// form, whose edit list skips the encoder's leading frames. Songs above
// 48 kHz are resampled to 48 kHz (libswresample); other rates are encoded
// at their own. A NaN or an infinite sample is written as 0.
//
// The file is opened by us (created or emptied, a link refused) and libav
// writes into that descriptor, so the path never reaches libav's own
// resolving of names. One export thread owns a file: `create`, `write` per
// rendered slice, then `close` once; a file dropped unclosed is abandoned
// (left incomplete for the export to remove). Everything allocates; none of
// it is real-time code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/src/frame.h"
#include "base/src/result.h"

namespace vorn_native_audio::bounce::encode::m4a {

class M4aFile {
 public:
  // Slices are encoded in pieces of at most this many frames.
  static constexpr std::size_t piece_frames = 4096;
  static constexpr std::uint32_t highest_rate = 48000;

  // Creates or replaces the file at `path`.
  static vorn_base::Result<M4aFile> create(const std::filesystem::path& path, std::uint32_t sample_rate);

  M4aFile(M4aFile&&) noexcept;
  M4aFile& operator=(M4aFile&&) noexcept;
  ~M4aFile();

  vorn_base::Result<void> write(vorn_base::ConstFrames frames);
  // Encodes the rest, writes the file's index and closes it.
  vorn_base::Result<void> close() &&;

 private:
  struct State;
  explicit M4aFile(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace vorn_native_audio::bounce::encode::m4a
