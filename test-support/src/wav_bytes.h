// Bytes of the canonical 44-byte WAV header, for tests and benchmarks that
// build their own files (sparse, truncated or with a header that lies).
#pragma once

#include <cstdint>
#include <string>

namespace vorn_test {

// Appends `value` as `bytes` little-endian bytes.
inline void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A RIFF/WAVE header whose `fmt ` and `data` chunks describe `frames` frames
// of integer PCM (format 1) or float (format 3); the samples follow it.
inline std::string wav_header(std::uint16_t format, std::uint16_t channels, std::uint32_t rate,
                              std::uint16_t bits, std::uint64_t frames) {
  const std::uint64_t block = std::uint64_t{channels} * bits / 8;
  const std::uint64_t data = frames * block;
  std::string out = "RIFF";
  put_le(out, 36 + data, 4);
  out += "WAVEfmt ";
  put_le(out, 16, 4);
  put_le(out, format, 2);
  put_le(out, channels, 2);
  put_le(out, rate, 4);
  put_le(out, rate * block, 4);
  put_le(out, block, 2);
  put_le(out, bits, 2);
  out += "data";
  put_le(out, data, 4);
  return out;
}

}  // namespace vorn_test
