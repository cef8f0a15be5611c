// FLAC fixtures made at test time: integer signals encoded by the `flac` tool
// (or, for depths the tool does not take, by libFLAC's encoder) in a temporary
// folder under the test binary directory.
#pragma once

#include <FLAC/stream_encoder.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/src/seed.h"

namespace fixture {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::path(VORN_TEST_BINARY_DIR) / ("flac-fixtures-" + std::to_string(::getpid()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

inline const fs::path& temp_dir() {
  static TempDir dir;
  return dir.path;
}

inline fs::path unique_path(const std::string& stem) {
  static int counter = 0;
  return temp_dir() / (stem + "-" + std::to_string(++counter));
}

inline bool have_flac_tool() {
  static const bool found = std::system("flac --version >/dev/null 2>&1") == 0;
  return found;
}

inline std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Interleaved samples of `bits` bits: a sine with deterministic noise, plus the
// extreme values of the depth in the first frames.
inline std::vector<std::int32_t> signal(std::size_t frames, unsigned channels, unsigned bits, std::uint32_t seed) {
  const auto hi = static_cast<std::int32_t>((std::int64_t{1} << (bits - 1)) - 1);
  const std::int32_t lo = -hi - 1;
  vorn_base::XorShift32 noise{seed};
  std::vector<std::int32_t> out(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    for (unsigned c = 0; c < channels; ++c) {
      const double phase = 2.0 * 3.141592653589793 * 441.0 * (c + 1) * static_cast<double>(i) / 48000.0;
      const double jitter = (static_cast<double>(noise.next() % 2001) - 1000.0) / 1000.0;
      double v = 0.7 * static_cast<double>(hi) * std::sin(phase) + 0.05 * static_cast<double>(hi) * jitter;
      out[i * channels + c] = static_cast<std::int32_t>(std::lround(v));
    }
  }
  const std::int32_t extremes[] = {lo, hi, 0, -1, 1};
  for (std::size_t k = 0; k < std::size(extremes) && k < frames; ++k) {
    for (unsigned c = 0; c < channels; ++c) out[k * channels + c] = extremes[(k + c) % std::size(extremes)];
  }
  return out;
}

// Little-endian signed raw bytes of whole bytes per sample.
inline std::vector<std::uint8_t> raw_bytes(const std::vector<std::int32_t>& samples, unsigned bits) {
  const unsigned width = bits / 8;
  std::vector<std::uint8_t> out;
  out.reserve(samples.size() * width);
  for (std::int32_t s : samples) {
    const auto u = static_cast<std::uint32_t>(s);
    for (unsigned b = 0; b < width; ++b) out.push_back(static_cast<std::uint8_t>(u >> (8 * b)));
  }
  return out;
}

struct ToolOptions {
  bool from_pipe = false;  // encode to standard output: STREAMINFO keeps 0 frames
  bool padding = true;     // the tool's default PADDING block
};

// Encodes with the flac tool (8, 16, 24 or 32 bits); empty on failure.
inline std::vector<std::uint8_t> encode_with_tool(const std::vector<std::int32_t>& samples, unsigned channels,
                                                  unsigned bits, unsigned rate, ToolOptions options = {}) {
  const fs::path raw = unique_path("in.raw");
  const fs::path out = unique_path("out.flac");
  write_file(raw, raw_bytes(samples, bits));
  std::string cmd = "flac -s -f --force-raw-format --endian=little --sign=signed --channels=" +
                    std::to_string(channels) + " --bps=" + std::to_string(bits) +
                    " --sample-rate=" + std::to_string(rate) + (options.padding ? "" : " --no-padding");
  if (options.from_pipe) {
    cmd += " -o - - < '" + raw.string() + "' > '" + out.string() + "' 2>/dev/null";
  } else {
    cmd += " -o '" + out.string() + "' '" + raw.string() + "' 2>/dev/null";
  }
  if (std::system(cmd.c_str()) != 0) return {};
  return read_file(out);
}

// Decodes with the flac tool into interleaved integers of `bits` bits.
inline std::vector<std::int32_t> decode_with_tool(const std::vector<std::uint8_t>& flac, unsigned bits) {
  const fs::path in = unique_path("in.flac");
  const fs::path out = unique_path("out.raw");
  write_file(in, flac);
  const std::string cmd = "flac -s -f -d --force-raw-format --endian=little --sign=signed -o '" + out.string() +
                          "' '" + in.string() + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  const auto raw = read_file(out);
  const unsigned width = bits / 8;
  std::vector<std::int32_t> samples(raw.size() / width);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::uint32_t u = 0;
    for (unsigned b = 0; b < width; ++b) u |= std::uint32_t{raw[i * width + b]} << (8 * b);
    const unsigned shift = 32 - bits;
    samples[i] = static_cast<std::int32_t>(u << shift) >> shift;
  }
  return samples;
}

// Encodes with libFLAC, for depths the tool refuses (4 to 24 bits).
inline std::vector<std::uint8_t> encode_with_library(const std::vector<std::int32_t>& samples, unsigned channels,
                                                     unsigned bits, unsigned rate) {
  FLAC__StreamEncoder* enc = FLAC__stream_encoder_new();
  FLAC__stream_encoder_set_channels(enc, channels);
  FLAC__stream_encoder_set_bits_per_sample(enc, bits);
  FLAC__stream_encoder_set_sample_rate(enc, rate);
  FLAC__stream_encoder_set_compression_level(enc, 5);
  // Depths such as 4 or 17 bits are outside the streamable subset.
  FLAC__stream_encoder_set_streamable_subset(enc, false);
  const fs::path out = unique_path("lib.flac");
  std::vector<std::uint8_t> bytes;
  if (FLAC__stream_encoder_init_file(enc, out.c_str(), nullptr, nullptr) == FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    const bool ok = FLAC__stream_encoder_process_interleaved(enc, samples.data(),
                                                             static_cast<unsigned>(samples.size() / channels));
    if (FLAC__stream_encoder_finish(enc) && ok) bytes = read_file(out);
  }
  FLAC__stream_encoder_delete(enc);
  return bytes;
}

// STREAMINFO edits, at their bit positions after the marker and block header.
inline void set_total_frames(std::vector<std::uint8_t>& flac, std::uint64_t total) {
  flac[21] = static_cast<std::uint8_t>((flac[21] & 0xf0) | ((total >> 32) & 0x0f));
  for (int i = 0; i < 4; ++i) flac[22 + i] = static_cast<std::uint8_t>(total >> (24 - 8 * i));
}

inline void set_sample_rate(std::vector<std::uint8_t>& flac, std::uint32_t rate) {
  flac[18] = static_cast<std::uint8_t>(rate >> 12);
  flac[19] = static_cast<std::uint8_t>(rate >> 4);
  flac[20] = static_cast<std::uint8_t>((flac[20] & 0x0f) | ((rate & 0x0f) << 4));
}

}  // namespace fixture
