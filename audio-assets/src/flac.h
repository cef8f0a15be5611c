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

#include "audio-assets/src/error.h"
#include "dsp/blocks/src/sample.h"

namespace vorn_audio_assets {

inline constexpr std::size_t min_encoded_bytes = 42;  // marker, one block header, STREAMINFO
inline constexpr std::size_t max_encoded_bytes = 16'777'216;
inline constexpr std::uint64_t max_frames = 8'000'000;

// What STREAMINFO says of a stream: its rate and its frames (0 when the
// encoder did not know the length).
struct StreamLength {
  std::uint32_t rate = 0;
  std::uint64_t frames = 0;
};

// Read from the first 26 bytes of a FLAC file, unchecked; nothing when
// `head` is shorter.
std::optional<StreamLength> stream_length(std::span<const std::uint8_t> head);

// The whole file's bytes, decoded at `target_rate` (8,000 to 384,000 Hz).
Result<vorn_dsp::sample::Pcm> decode_flac(std::span<const std::uint8_t> bytes, double target_rate);

}  // namespace vorn_audio_assets
