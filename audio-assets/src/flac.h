// Decodes the bytes of a FLAC file into sample data at the engine's rate:
// checked bounds and metadata first, then the FLAC decoder over the bytes in
// memory, then integer-to-float scaling and, when the rates differ, the
// windowed-sinc resampler. Pure: takes its input by reference, allocates its
// output and runs on any thread except the audio thread (piano sample workers,
// the instrument lab).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio-assets/src/error.h"

namespace vorn_audio_assets {

inline constexpr std::size_t min_encoded_bytes = 42;  // marker, one block header, STREAMINFO
inline constexpr std::size_t max_encoded_bytes = 16'777'216;
inline constexpr std::uint64_t max_frames = 8'000'000;

// Decoded channels at the target rate, before they are checked into sample data.
struct Channels {
  double rate = 0.0;
  std::vector<float> left;
  std::optional<std::vector<float>> right;
};

Result<Channels> decode_flac_channels(std::span<const std::uint8_t> bytes, double target_rate);

}  // namespace vorn_audio_assets
