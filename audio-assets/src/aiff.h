// Reading AIFF and AIFF-C files (uncompressed forms only) into the same
// decoded record as WAV files. A pure function of the bytes; any thread, never
// real-time code. Chunks that run past the end of the input are read as far as
// it goes, so a file cut short decodes the frames it holds. The sample list is
// allocated once, after the frame count is known and found within the
// caller's budget.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>

#include "audio-assets/src/wav.h"

namespace vorn_audio_assets::aiff {

inline constexpr std::uint16_t max_channels = 32;
inline constexpr double min_sample_rate = 8000;
inline constexpr double max_sample_rate = 384000;

enum class Encoding : std::uint8_t { LittleEndian, BigEndian, Float32, Float64 };

// How one sample is stored.
struct Layout {
  std::uint16_t bits = 16;  // for integer layouts: 8, 16, 24 or 32
  bool biased = false;      // 8-bit unsigned with 128 as zero ("raw ")
  Encoding encoding = Encoding::BigEndian;

  std::size_t bytes() const;
  // The sample stored in the first bytes() bytes of `sample` as a float.
  float read(std::span<const std::uint8_t> sample) const;

  friend bool operator==(const Layout&, const Layout&) = default;
};

// The 80-bit extended float of a sample rate (10 bytes, big-endian).
double extended(const std::uint8_t* bytes);
// A whole sample rate as those 10 bytes, exactly (0 gives ten zero bytes).
std::array<std::uint8_t, 10> extended_rate(std::uint32_t rate);

// The COMM chunk's counts, read before the parser so that an over-long file
// is refused before anything is allocated.
struct Header {
  std::uint16_t channels = 1;
  std::uint32_t frames = 0;
  double rate = 0.0;
};

// The first COMM chunk of the walk over `source` (a FORM file); nothing when
// there is none or it is cut short.
template <wav::Source S>
std::optional<Header> header(const S& source) {
  const auto be32 = [](const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
  };
  const std::uint64_t length = source.len();
  std::uint64_t at = 12;
  while (at + 8 <= length) {
    std::array<std::uint8_t, 8> chunk{};
    if (!source.read_at(at, chunk)) return std::nullopt;
    const std::uint32_t size = be32(chunk.data() + 4);
    if (std::memcmp(chunk.data(), "COMM", 4) == 0) {
      std::array<std::uint8_t, 18> comm{};
      if (!source.read_at(at + 8, comm)) return std::nullopt;
      Header found;
      found.channels = static_cast<std::uint16_t>(comm[0] << 8 | comm[1]);
      found.frames = be32(comm.data() + 2);
      found.rate = extended(comm.data() + 8);
      return found;
    }
    at += 8 + std::uint64_t{size} + (size & 1u);
  }
  return std::nullopt;
}

std::expected<wav::Wav, wav::WavError> parse(std::span<const std::uint8_t> bytes,
                                             std::uint64_t max_samples = wav::no_budget);

}  // namespace vorn_audio_assets::aiff
