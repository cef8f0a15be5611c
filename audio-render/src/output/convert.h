// Writing the monitor output in the device's sample format. Pure functions;
// the block cycle calls them per sample on the audio thread.
#pragma once

#include <cstdint>

#include "base/src/saturate.h"

namespace vorn_audio_render::output {

template <class Sample>
struct Format;

template <>
struct Format<float> {
  static constexpr float silence = 0.0f;
  static constexpr float write(float x) noexcept { return x; }
  static constexpr bool nonzero(float x) noexcept { return x != 0.0f; }
};

// x × 32768 truncated toward zero into −32768 … 32767; NaN writes 0.
template <>
struct Format<std::int16_t> {
  static constexpr std::int16_t silence = 0;
  static constexpr std::int16_t write(float x) noexcept { return vorn_base::saturate_cast<std::int16_t>(x * 32768.0f); }
  static constexpr bool nonzero(float x) noexcept { return write(x) != 0; }
};

// The signed value with its top bit inverted, so silence is 0x8000.
template <>
struct Format<std::uint16_t> {
  static constexpr std::uint16_t silence = 0x8000;
  static constexpr std::uint16_t write(float x) noexcept {
    return static_cast<std::uint16_t>(static_cast<std::uint16_t>(Format<std::int16_t>::write(x)) ^ 0x8000u);
  }
  static constexpr bool nonzero(float x) noexcept { return Format<std::int16_t>::nonzero(x); }
};

}  // namespace vorn_audio_render::output
