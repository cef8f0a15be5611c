// Converts one channel between sample rates with a windowed-sinc interpolator:
// 33 phase filters of 32 Blackman-windowed taps, linearly interpolated between
// neighbouring phases. Pure; allocates its table and output, so it runs on
// worker threads, never on the audio path.
#pragma once

#include <span>
#include <vector>

#include "audio-assets/src/error.h"

namespace vorn_audio_assets::resample {

inline constexpr std::size_t phases = 33;
inline constexpr std::size_t taps = 32;
inline constexpr std::size_t max_length = 8'000'000;

// `ratio` is source rate / target rate. Yields floor(n / ratio) samples, which
// must be 1 to 8,000,000, else Capacity.
Result<std::vector<float>> channel(std::span<const float> samples, double ratio);

}  // namespace vorn_audio_assets::resample
