// What the export writers' tests share: signals, a run of any writer over a
// new file in slices of given lengths, and the values of a 24-bit WAV file.
#pragma once

#include <fcntl.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/src/frame.h"
#include "base/src/result.h"
#include "native-audio/src/bounce/encode/aiff.h"
#include "native-audio/src/bounce/encode/flac.h"
#include "native-audio/src/bounce/file.h"
#include "native-audio/src/bounce/wav.h"

namespace vorn_test::writers {

using vorn_base::Frame;
using vorn_native_audio::bounce::File;

// A few partials and a slow tremolo: what a song's mix looks like to a
// predictor, neither silence nor noise.
inline std::vector<Frame> music(std::size_t n, std::uint32_t rate) {
  std::vector<Frame> out(n);
  const double r = rate;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / r;
    const double tremolo = 0.6 + 0.3 * std::sin(2 * M_PI * 0.7 * t);
    const double a = std::sin(2 * M_PI * 220 * t) + 0.5 * std::sin(2 * M_PI * 330 * t + 0.3) +
                     0.25 * std::sin(2 * M_PI * 1234.5 * t);
    const double b = std::sin(2 * M_PI * 220 * t + 0.1) + 0.4 * std::sin(2 * M_PI * 440 * t);
    out[i] = {static_cast<float>(0.45 * tremolo * a), static_cast<float>(0.5 * tremolo * b)};
  }
  return out;
}


// Runs `Writer` (made by `create`) over a new file at `path`, the frames in
// slices of the given lengths taken in turn (all at once when none).
template <typename Create>
vorn_base::Result<void> write_with(const std::filesystem::path& path, const std::vector<Frame>& frames,
                                   const std::vector<std::size_t>& slices, Create&& create) {
  auto file = File::create_new(path, O_WRONLY);
  if (!file) return std::unexpected("create failed: " + std::to_string(file.error()));
  VORN_TRY(writer, create(std::move(*file)));
  std::size_t at = 0;
  for (std::size_t k = 0; at < frames.size(); ++k) {
    const std::size_t n = slices.empty() ? frames.size() : std::min(slices[k % slices.size()], frames.size() - at);
    if (auto w = writer.write(vorn_base::ConstFrames(frames.data() + at, n)); !w) return w;
    at += n;
  }
  VORN_TRY(done, std::move(writer).finish());
  return done.close();
}

inline vorn_base::Result<void> write_wav(const std::filesystem::path& path, const std::vector<Frame>& frames,
                                         bool is_float, std::uint32_t rate, const std::vector<std::size_t>& slices) {
  return write_with(path, frames, slices, [&](File f) {
    return vorn_native_audio::bounce::wav::WavFile::create(std::move(f), is_float, rate);
  });
}

inline vorn_base::Result<void> write_aiff(const std::filesystem::path& path, const std::vector<Frame>& frames,
                                          std::uint32_t rate, const std::vector<std::size_t>& slices) {
  return write_with(path, frames, slices, [&](File f) {
    return vorn_native_audio::bounce::encode::AiffFile::create(std::move(f), rate);
  });
}

inline vorn_base::Result<void> write_flac(const std::filesystem::path& path, const std::vector<Frame>& frames,
                                          std::uint32_t rate, const std::vector<std::size_t>& slices) {
  return write_with(path, frames, slices, [&](File f) {
    return vorn_native_audio::bounce::encode::FlacFile::create(std::move(f), rate);
  });
}

// The samples after a 44-byte header, as 24-bit values (little-endian) or
// after a 54-byte one (big-endian).
inline std::vector<std::int32_t> int24_values(const std::string& bytes, std::size_t header, bool big_endian) {
  std::vector<std::int32_t> out;
  for (std::size_t i = header; i + 3 <= bytes.size(); i += 3) {
    const auto b0 = static_cast<std::uint8_t>(bytes[i]);
    const auto b2 = static_cast<std::uint8_t>(bytes[i + 2]);
    const auto b1 = static_cast<std::uint8_t>(bytes[i + 1]);
    const std::uint32_t u = big_endian ? (b0 << 16 | b1 << 8 | b2) : (b2 << 16 | b1 << 8 | b0);
    out.push_back(static_cast<std::int32_t>(u << 8) >> 8);
  }
  return out;
}

inline std::vector<std::int32_t> wav24_values(const std::string& bytes) { return int24_values(bytes, 44, false); }

}  // namespace vorn_test::writers
