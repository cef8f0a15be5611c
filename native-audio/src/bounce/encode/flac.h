// The project's own FLAC encoder for the audio export: stereo, 24 bits,
// samples dithered as the 24-bit WAV writer dithers them, fixed blocks of
// 4096 frames. Each block becomes one frame whose stereo decorrelation
// (independent, left/side, right/side, mid/side) and per-channel subframe
// (constant, verbatim, or a fixed predictor of order 0 to 4 with partitioned
// Rice coding) are chosen by estimated size; only the chosen subframes are
// coded. The only metadata is STREAMINFO, provisional until `finish`.
//
// One thread at a time; blocking I/O. `create` reserves every buffer the
// blocks need; `write` allocates only to grow its byte buffer to the largest
// slice it has seen.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/src/frame.h"
#include "base/src/result.h"
#include "native-audio/src/bounce/encode/md5.h"
#include "native-audio/src/bounce/file.h"
#include "native-audio/src/bounce/wav.h"

namespace vorn_native_audio::bounce::encode {

inline constexpr const char* flac_rate_text = "The sample rate is out of range for FLAC.";
inline constexpr const char* flac_too_long_text = "The song is too long for a FLAC file.";
inline constexpr std::uint32_t flac_block_frames = 4096;
inline constexpr std::size_t flac_header_bytes = 42;

// How one channel of one block is coded, and its estimated size.
struct SubframePlan {
  enum class Kind : std::uint8_t { constant, verbatim, fixed };
  Kind kind = Kind::verbatim;
  int order = 0;            // predictor order, fixed only
  int partition_order = 0;  // fixed only
  std::uint64_t bits = 0;   // estimated size

  friend bool operator==(const SubframePlan&, const SubframePlan&) = default;
};

// The cheapest plan by estimate for `x`, a signal `bits` wide (24, or 25 for
// a side channel).
SubframePlan plan(std::span<const std::int64_t> x, int bits);

// The whole frame of one block: header, two subframes, CRC-16.
std::vector<std::uint8_t> frame(std::uint64_t number, std::uint32_t rate, std::span<const std::int64_t> left,
                                std::span<const std::int64_t> right);

// The buffers of one frame's coding, reserved once and reused.
struct FrameScratch {
  std::vector<std::int64_t> mid, side, residual;
  std::vector<std::uint64_t> sums;
  std::vector<std::uint8_t> bytes;
};
// `frame` into `scratch.bytes`.
void frame_into(FrameScratch& scratch, std::uint64_t number, std::uint32_t rate, std::span<const std::int64_t> left,
                std::span<const std::int64_t> right);

class FlacFile {
 public:
  // The rate must fit STREAMINFO's 20 bits (1 to 1,048,575); the header goes
  // into the buffer in front of `file`.
  static vorn_base::Result<FlacFile> create(File file, std::uint32_t rate);

  vorn_base::Result<void> write(vorn_base::ConstFrames frames);

  // Codes the last, shorter block, rewrites STREAMINFO and gives the file
  // back, positioned at its end.
  vorn_base::Result<File> finish() &&;

  // The 42 header bytes for the state so far.
  std::array<std::uint8_t, flac_header_bytes> header() const;

  std::uint64_t frames() const noexcept { return total_; }

 private:
  FlacFile(BufferedFile out, std::uint32_t rate);
  vorn_base::Result<void> flush_block();

  BufferedFile out_;
  std::vector<std::int64_t> left_, right_;
  Md5 md5_;
  std::uint64_t total_ = 0;
  std::uint64_t frame_number_ = 0;
  std::uint32_t rate_ = 0;
  wav::Dither dither_;
  std::uint32_t min_frame_bytes_ = 0xFFFFFFFF;
  std::uint32_t max_frame_bytes_ = 0;
  std::vector<std::uint8_t> sample_bytes_;
  FrameScratch scratch_;
};

}  // namespace vorn_native_audio::bounce::encode
