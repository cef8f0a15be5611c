// Stored sample forms of WAV and AIFF files and their conversion to 32-bit
// floats at full scale +-1. Both readers convert through here, so equal widths
// give equal values. Integers are divided by 2^(bits - 1) and not clipped;
// non-finite floats become 0. No allocation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn_audio_assets::samples {

enum class Form : std::uint8_t {
  U8,  // unsigned, 128 as zero
  S8,
  S16Le,
  S16Be,
  S24Le,
  S24Be,
  S32Le,
  S32Be,
  F32Le,
  F32Be,
  F64Le,
  F64Be,
};

// Bytes per sample.
constexpr std::size_t width(Form form) noexcept {
  switch (form) {
    case Form::U8:
    case Form::S8: return 1;
    case Form::S16Le:
    case Form::S16Be: return 2;
    case Form::S24Le:
    case Form::S24Be: return 3;
    case Form::F64Le:
    case Form::F64Be: return 8;
    default: return 4;
  }
}

float read_one(Form form, const std::uint8_t* bytes) noexcept;

// Converts `count` samples stored back to back from `bytes` into `out`.
void convert(Form form, const std::uint8_t* bytes, std::size_t count, float* out) noexcept;

}  // namespace vorn_audio_assets::samples
