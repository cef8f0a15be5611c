// Device samples read back as floats and written again, for the passes that
// run over a buffer after the engine has written it (the guard, the beep).
// Writing is the engine's own conversion; reading is its inverse scale.
#pragma once

#include <cstdint>

#include "audio-render/src/output/convert.h"

namespace vorn_native_audio::device {

template <class Sample>
struct SampleFormat;

template <>
struct SampleFormat<float> {
  static constexpr float silence = 0.0f;
  static constexpr float read(float s) noexcept { return s; }
  static constexpr float write(float x) noexcept { return x; }
};

template <>
struct SampleFormat<std::int16_t> {
  static constexpr std::int16_t silence = 0;
  static constexpr float read(std::int16_t s) noexcept { return static_cast<float>(s) / 32768.0f; }
  static constexpr std::int16_t write(float x) noexcept {
    return vorn_audio_render::output::Format<std::int16_t>::write(x);
  }
};

template <>
struct SampleFormat<std::uint16_t> {
  static constexpr std::uint16_t silence = 0x8000;
  static constexpr float read(std::uint16_t s) noexcept {
    return static_cast<float>(static_cast<int>(s) - 32768) / 32768.0f;
  }
  static constexpr std::uint16_t write(float x) noexcept {
    return vorn_audio_render::output::Format<std::uint16_t>::write(x);
  }
};

}  // namespace vorn_native_audio::device
