/*
 * Writes stereo frames to a stream as a float WAV file, header first and then the samples in
 * chunks of up to 4096 bytes, testing the stream as it goes so that a failure ends the work early.
 */
#include "native-audio/src/device/wav.h"

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>

#include "audio-assets/src/wav.h"

namespace vorn_native_audio::device {

namespace {

vorn_base::Result<> failed(std::ostream& out) {
  if (out) return {};
  const int code = errno;
  return std::unexpected(std::string(code != 0 ? std::strerror(code) : "The capture WAV file could not be written."));
}

}  // namespace

vorn_base::Result<> wav(std::ostream& out, std::span<const vorn_base::Frame> frames, std::uint32_t sample_rate) {
  if (frames.size() >= wav_frame_limit) return std::unexpected(std::string("WAV too large."));
  // `failed` reports `errno`, so a value left over from earlier work must not be taken for this
  // write's.
  errno = 0;
  const auto header = vorn_audio_assets::wav::f32_fact_header(sample_rate, 2, frames.size());
  out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
  if (auto r = failed(out); !r) return r;
  // Whole frames a chunk at a time, little-endian whatever the host's order.
  std::array<char, 8 * 512> chunk;
  std::size_t used = 0;
  const auto put = [&](float x) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
    // 1.0f has the bits 0x3F800000 and goes out as 00 00 80 3F.
    for (int i = 0; i < 4; ++i) chunk[used++] = static_cast<char>((bits >> (8 * i)) & 0xFFu);
  };
  for (const vorn_base::Frame& f : frames) {
    put(f.left);
    put(f.right);
    if (used == chunk.size()) {
      out.write(chunk.data(), static_cast<std::streamsize>(used));
      used = 0;
      if (auto r = failed(out); !r) return r;
    }
  }
  out.write(chunk.data(), static_cast<std::streamsize>(used));
  // Bytes still buffered leave the stream here, so a late failure is seen by the last check.
  out.flush();
  return failed(out);
}

}  // namespace vorn_native_audio::device
