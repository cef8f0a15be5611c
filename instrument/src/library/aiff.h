// Reading AIFF and AIFF-C files (uncompressed forms only) into the same
// decoded record as WAV files. A pure function of the bytes; any thread, never
// real-time code. Chunks that run past the end of the input are read as far as
// it goes, so a file cut short decodes the frames it holds. The sample list is
// allocated once, after the frame count is known and found within the
// caller's budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "instrument/src/library/wav.h"

namespace vorn_instrument::library::aiff {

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

std::expected<wav::Wav, wav::WavError> parse(std::span<const std::uint8_t> bytes,
                                             std::uint64_t max_samples = wav::no_budget);

}  // namespace vorn_instrument::library::aiff
