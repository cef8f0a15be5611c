// The WAV writer of the audio, stems and DAWproject exports, and the 24-bit
// quantizer with triangular dither that the WAV, AIFF and FLAC writers share.
//
// `WavFile` streams stereo frames into an open file behind a provisional
// header for 0 frames and rewrites the header with the final sizes at
// `finish`. 24-bit files are dithered from a fixed seed, so the same frames
// always give the same bytes; float files hold the samples as rendered.
//
// One thread at a time; blocking I/O. `create` allocates the write buffer;
// `write` reuses one scratch buffer that grows to the largest slice.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "base/src/frame.h"
#include "base/src/result.h"
#include "native-audio/src/bounce/file.h"

namespace vorn_native_audio::bounce::wav {

// TPDF dither from two Mulberry32 draws per sample, and rounding to 24 bits.
// Every writer owns one, started from the seed ("VORN" read big-endian).
class Dither {
 public:
  static constexpr std::uint32_t seed = 0x564F524E;
  // The 24-bit value of `x` (clamped to ±1, scaled by 2^23 − 1); NaN gives 0.
  // The state advances on every call, NaN or not.
  std::int32_t quantize(float x) noexcept;
  // The values `quantize` gives the samples of `frames` one after another,
  // left before right, into `out` (two a frame), computed several at a time.
  void quantize(vorn_base::ConstFrames frames, std::int32_t* out) noexcept;

  std::uint32_t state = seed;
};

// One sample at a time, as the dither is defined; the writers use the
// several-at-a-time form, which must give the same values.
inline constexpr std::uint32_t dither_step = 0x6D2B79F5;

inline double mulberry32(std::uint32_t t) noexcept {
  t = (t ^ (t >> 15)) * (t | 1u);
  t ^= t + (t ^ (t >> 7)) * (t | 61u);
  const std::uint32_t r = t ^ (t >> 14);
  return static_cast<double>(r) / 4294967296.0;
}

inline std::int32_t Dither::quantize(float x) noexcept {
  const std::uint32_t a = state;
  state = a + 2 * dither_step;
  const double u1 = mulberry32(a + dither_step);
  const double u2 = mulberry32(a + 2 * dither_step);
  // std::clamp passes NaN through; it becomes 0 below.
  const double v = static_cast<double>(std::clamp(x, -1.0f, 1.0f)) * 8388607.0 + u1 - u2;
  if (std::isnan(v)) return 0;
  // |v| < 2^23 + 2, so truncation is exact and the floor follows from it
  // without a call into the maths library.
  const auto truncated = static_cast<std::int64_t>(v);
  // Comparisons as numbers, not branches: the dither makes them a coin toss.
  const std::int64_t floor = truncated - static_cast<std::int64_t>(static_cast<double>(truncated) > v);
  const std::int64_t q = floor + static_cast<std::int64_t>(v - static_cast<double>(floor) >= 0.5);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(q, -8388608, 8388607));
}

// The frames a writer dithers at a time, into values on its stack.
inline constexpr std::size_t dither_chunk_frames = 1024;

// The low 24 bits of each value, 3 bytes least significant first, into `out`.
void put24_le(std::span<const std::int32_t> values, std::uint8_t* out) noexcept;
// The same, most significant byte first.
void put24_be(std::span<const std::int32_t> values, std::uint8_t* out) noexcept;

inline constexpr const char* too_long_text = "The song is too long for a WAV file.";
// The largest data chunk either form may hold, so the RIFF size fits 32 bits.
inline constexpr std::uint64_t max_data_bytes = 4294967239;

class WavFile {
 public:
  // The 44-byte (24-bit) or 56-byte (float) header for `frames` frames, or
  // the too-long sentence.
  static vorn_base::Result<std::vector<std::uint8_t>> header(bool float_samples, std::uint32_t rate,
                                                              std::uint64_t frames);

  // Writes the header for 0 frames into the buffer in front of `file`.
  static vorn_base::Result<WavFile> create(File file, bool float_samples, std::uint32_t rate);

  vorn_base::Result<void> write(vorn_base::ConstFrames frames);

  // Rewrites the header for the frames written; gives the file back,
  // positioned at its end. Frames beyond the limit are refused here.
  vorn_base::Result<File> finish() &&;

  // Sets a finished file of this writer to `frames` frames (frames added at
  // the end are digital silence) and rewrites its header; flushed. Stems of
  // different lengths are brought to one this way.
  static vorn_base::Result<void> pad_to(const std::filesystem::path& path, bool float_samples, std::uint32_t rate,
                                        std::uint64_t frames);

  std::uint64_t frames() const noexcept { return frames_; }

 private:
  WavFile(BufferedFile out, bool float_samples, std::uint32_t rate)
      : out_(std::move(out)), float_(float_samples), rate_(rate) {}

  BufferedFile out_;
  bool float_ = false;
  std::uint32_t rate_ = 0;
  std::uint64_t frames_ = 0;
  Dither dither_;
  std::vector<std::uint8_t> scratch_;
};

}  // namespace vorn_native_audio::bounce::wav
