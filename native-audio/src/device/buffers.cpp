/*
 * Scales a buffer's duration at the 48 kHz reference to another rate in integer arithmetic, then
 * picks a power-of-two size.
 */
#include "native-audio/src/device/buffers.h"

#include <algorithm>
#include <bit>

namespace vorn_native_audio::device {

namespace {
constexpr std::uint32_t reference_rate = 48'000;
constexpr std::uint32_t fallback_frames = 256;
constexpr std::uint32_t smallest_input = 64;
constexpr std::uint32_t largest_input = 4096;
}  // namespace

bool valid_buffer(std::uint32_t frames) noexcept {
  return frames == 128 || frames == 256 || frames == 512 || frames == 1024;
}

InputBuffer buffer_size_for(std::optional<BufferRange> range, std::uint32_t output_frames,
                            std::uint32_t input_rate) noexcept {
  const std::uint64_t b = valid_buffer(output_frames) ? output_frames : fallback_frames;
  const std::uint64_t r = input_rate == 0 ? 1 : input_rate;
  // Rounds up, in 64 bits so the product cannot overflow: 256 frames at 44,100 Hz give 235.2,
  // hence 236, which `bit_ceil` lifts to 256.
  const std::uint64_t f = (b * r + reference_rate - 1) / reference_rate;
  const std::uint64_t size =
      f < 2 ? smallest_input : std::clamp<std::uint64_t>(std::bit_ceil(f), smallest_input, largest_input);
  const auto frames = static_cast<std::uint32_t>(size);
  // With no known range the size is still returned, but marked as not fitting.
  return {range.has_value() && range->min <= frames && frames <= range->max, frames};
}

}  // namespace vorn_native_audio::device
