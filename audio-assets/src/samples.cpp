/*
 * Converts stored integer and floating-point samples to 32-bit floats. convert picks the form once
 * per call and runs a loop compiled for that form, so no choice is made per sample; read_one goes
 * through the same path, so a single read equals the bulk result. The loaders handle byte order
 * for the 2, 4 and 8-byte forms, and decode handles sign and scale.
 */
#include "audio-assets/src/samples.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace vorn_audio_assets::samples {
namespace {

template <class T>
T load(const std::uint8_t* p) noexcept {
  // memcpy rather than a cast pointer, because samples in a file image may sit at any address,
  // whatever the alignment of T.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
T load_le(const std::uint8_t* p) noexcept {
  const T v = load<T>(p);
  // Swaps only where the machine's order differs from the stored one; load_be mirrors this.
  if constexpr (std::endian::native == std::endian::little) return v;
  return std::byteswap(v);
}

template <class T>
T load_be(const std::uint8_t* p) noexcept {
  const T v = load<T>(p);
  if constexpr (std::endian::native == std::endian::big) return v;
  return std::byteswap(v);
}

float finite(float v) noexcept { return std::isfinite(v) ? v : 0.0f; }

// Integers convert exactly to float (or, for 32 bits, round to the nearest);
// the scale is a power of two, so the result equals the quotient rounded.
template <Form F>
float decode(const std::uint8_t* p) noexcept {
  if constexpr (F == Form::U8) {
    // 128 is zero: byte 0 gives -1, byte 255 gives 127 / 128 = 0.9921875.
    return static_cast<float>(static_cast<int>(p[0]) - 128) * 0x1p-7f;
  } else if constexpr (F == Form::S8) {
    return static_cast<float>(static_cast<std::int8_t>(p[0])) * 0x1p-7f;
  } else if constexpr (F == Form::S16Le) {
    return static_cast<float>(static_cast<std::int16_t>(load_le<std::uint16_t>(p))) * 0x1p-15f;
  } else if constexpr (F == Form::S16Be) {
    return static_cast<float>(static_cast<std::int16_t>(load_be<std::uint16_t>(p))) * 0x1p-15f;
  } else if constexpr (F == Form::S24Le || F == Form::S24Be) {
    const std::uint32_t u = F == Form::S24Le ? (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16)
                                             : (std::uint32_t{p[2]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[0]} << 16);
    // Shifting up puts bit 23 into the sign bit and the arithmetic shift back extends it: 0xFFFFFF
    // becomes 0xFFFFFF00, then -1, which scales to -2^-23.
    const std::int32_t s = static_cast<std::int32_t>(u << 8) >> 8;
    return static_cast<float>(s) * 0x1p-23f;
  } else if constexpr (F == Form::S32Le) {
    // 2147483647 rounds up to 2^31 as a float, so the largest input gives exactly 1.
    return static_cast<float>(static_cast<std::int32_t>(load_le<std::uint32_t>(p))) * 0x1p-31f;
  } else if constexpr (F == Form::S32Be) {
    return static_cast<float>(static_cast<std::int32_t>(load_be<std::uint32_t>(p))) * 0x1p-31f;
  } else if constexpr (F == Form::F32Le) {
    return finite(std::bit_cast<float>(load_le<std::uint32_t>(p)));
  } else if constexpr (F == Form::F32Be) {
    return finite(std::bit_cast<float>(load_be<std::uint32_t>(p)));
  } else if constexpr (F == Form::F64Le) {
    // Tested after narrowing, so a finite double too large for a float, which becomes infinite,
    // also ends as 0.
    return finite(static_cast<float>(std::bit_cast<double>(load_le<std::uint64_t>(p))));
  } else {
    return finite(static_cast<float>(std::bit_cast<double>(load_be<std::uint64_t>(p))));
  }
}

template <Form F>
void convert_all(const std::uint8_t* bytes, std::size_t count, float* out) noexcept {
  constexpr std::size_t step = width(F);
  for (std::size_t i = 0; i < count; ++i) out[i] = decode<F>(bytes + i * step);
}

}  // namespace

float read_one(Form form, const std::uint8_t* bytes) noexcept {
  float value = 0.0f;
  convert(form, bytes, 1, &value);
  return value;
}

// `bytes` must hold count * width(form) bytes and `out` must have room for `count` floats; neither
// is checked here.
void convert(Form form, const std::uint8_t* bytes, std::size_t count, float* out) noexcept {
  switch (form) {
    case Form::U8: return convert_all<Form::U8>(bytes, count, out);
    case Form::S8: return convert_all<Form::S8>(bytes, count, out);
    case Form::S16Le: return convert_all<Form::S16Le>(bytes, count, out);
    case Form::S16Be: return convert_all<Form::S16Be>(bytes, count, out);
    case Form::S24Le: return convert_all<Form::S24Le>(bytes, count, out);
    case Form::S24Be: return convert_all<Form::S24Be>(bytes, count, out);
    case Form::S32Le: return convert_all<Form::S32Le>(bytes, count, out);
    case Form::S32Be: return convert_all<Form::S32Be>(bytes, count, out);
    case Form::F32Le: return convert_all<Form::F32Le>(bytes, count, out);
    case Form::F32Be: return convert_all<Form::F32Be>(bytes, count, out);
    case Form::F64Le: return convert_all<Form::F64Le>(bytes, count, out);
    case Form::F64Be: return convert_all<Form::F64Be>(bytes, count, out);
  }
}

}  // namespace vorn_audio_assets::samples

