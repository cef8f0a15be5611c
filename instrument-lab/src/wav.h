// The lab's decoded recording and its own WAV codec: a decoder over a whole
// file image in memory that folds any channel layout to stereo, and a writer
// of 32-bit float WAV images. Pure functions of their input; any thread,
// never real-time code.
//
// The frame count is known from the headers before anything is allocated: a
// caller passes the longest recording it accepts, in seconds, and a longer
// file is refused with `too_long` set and nothing allocated.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vorn_instrument_lab::wav {

inline constexpr double no_budget = std::numeric_limits<double>::infinity();

// Two equal-length channels; samples beyond -1..1 pass unchanged. Every
// sample of a decoded recording is finite.
struct Audio {
  std::vector<float> left;
  std::vector<float> right;
  std::uint32_t rate = 0;
};

struct WavError {
  std::string message;    // the sentence shown to the user
  bool too_long = false;  // more frames than the caller's budget

  const std::string& text() const { return message; }
};

template <class T>
using Result = std::expected<T, WavError>;

// How one sample of the data chunk is stored.
struct SampleEncoding {
  bool is_float = false;
  bool unsigned8 = false;  // 8-bit PCM, centred on 128
  std::uint16_t bits = 16; // container bits: 8, 16, 24, 32 or 64

  std::size_t bytes() const { return (static_cast<std::size_t>(bits) + 7) / 8; }
};

// (left gain, right gain) of one input channel.
using GainPair = std::pair<double, double>;

// Whole frames of `rate` within `max_seconds`.
std::uint64_t budget_frames(double max_seconds, std::uint32_t rate);

// The refusal of a recording of more frames than the budget holds.
WavError too_long(std::uint64_t frames, std::uint64_t budget);

// Folds a decoded WAV, AIFF or FLAC layout to left and right.
std::vector<GainPair> downmix_gains(std::uint16_t channels, std::optional<std::uint32_t> mask);

// Whole frames of `data`, converted and folded through `gains` (one per
// channel). Trailing bytes of a partial frame are ignored.
std::pair<std::vector<float>, std::vector<float>> deinterleave(std::span<const std::uint8_t> data,
                                                               std::uint16_t channels,
                                                               SampleEncoding encoding,
                                                               std::span<const GainPair> gains);

// Refuses non-finite samples and builds the recording.
Result<Audio> finish(std::uint32_t rate, std::vector<float> left, std::vector<float> right);

Result<Audio> decode(std::span<const std::uint8_t> bytes, double max_seconds = no_budget);

// A 32-bit float WAV image of one or more channels of one length (a broken
// invariant otherwise).
std::vector<std::uint8_t> encode_f32_channels(std::uint32_t rate,
                                              std::span<const std::vector<float>> channels);

// The header of such an image of `frames` frames: a writer that streams the
// interleaved samples after it needs no image of the whole.
inline constexpr std::size_t f32_header_bytes = 58;
std::array<std::uint8_t, f32_header_bytes> f32_header(std::uint32_t rate, std::uint16_t channels,
                                                      std::size_t frames);

// The stereo form of the writer.
std::vector<std::uint8_t> encode_f32(std::uint32_t rate, const Audio& audio);

}  // namespace vorn_instrument_lab::wav
