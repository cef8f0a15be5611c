#include "native-audio/src/bounce/wav.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "audio-assets/src/wav.h"
#include "base/src/os_error.h"
#include "base/src/target_clones.h"

namespace vorn_native_audio::bounce::wav {
namespace {

static_assert(std::endian::native == std::endian::little, "float samples are copied as they lie in memory");

void put_le16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t block_align(bool float_samples) { return float_samples ? 8 : 6; }

std::unexpected<std::string> os_failure(int error) { return std::unexpected(vorn_base::os_error_text(error)); }

// The block-wise dither. Draw k of a dither started at state a uses the word
// a + (k + 1) × step, so the draws of neighbouring samples are independent
// and eight samples are worked in vector lanes at once: the same integer
// hash, the same double sums in the same order and the same rounding as
// `Dither::quantize`, hence the same bits. Written with the compiler's vector
// types because its loop vectorizer keeps the clamps and the rounding as
// branches (a comparison may trap, so it will not turn them into selects).
using u32x8 = std::uint32_t __attribute__((vector_size(32)));
using i32x8 = std::int32_t __attribute__((vector_size(32)));
using f32x8 = float __attribute__((vector_size(32)));
using i32x4 = std::int32_t __attribute__((vector_size(16)));
using f32x4 = float __attribute__((vector_size(16)));
using f64x4 = double __attribute__((vector_size(32)));
using u32x4 = std::uint32_t __attribute__((vector_size(16)));
using u64x2 = std::uint64_t __attribute__((vector_size(16)));

// The helpers below are always inlined, so no vector crosses a call and the
// ABI note the compilers give for them does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

// Mulberry32's output words, offset by 2^31 so they convert as signed.
[[gnu::always_inline]] inline i32x8 draws(const u32x8& word) {
  u32x8 t = word;
  t = (t ^ (t >> 15)) * (t | 1u);
  t ^= t + (t ^ (t >> 7)) * (t | 61u);
  t ^= t >> 14;
  return reinterpret_cast<i32x8>(t ^ 0x80000000u);
}

// r / 2^32, exact, from the offset word.
[[gnu::always_inline]] inline f64x4 unit(i32x4 offset) {
  return (__builtin_convertvector(offset, f64x4) + 2147483648.0) * (1.0 / 4294967296.0);
}

[[gnu::always_inline]] inline i32x4 quantize4(f32x4 x, i32x4 d1, i32x4 d2) {
  const i32x4 nan = x != x;
  // std::clamp's result for every number; a NaN becomes −1 and is zeroed at the end.
  f32x4 c = x > -1.0f ? x : -1.0f;
  c = c < 1.0f ? c : 1.0f;
  const f64x4 v = __builtin_convertvector(c, f64x4) * 8388607.0 + unit(d1) - unit(d2);
  // n: v rounded to the nearest integer, ties to even (|v| < 2^24, so adding
  // 1.5 × 2^52 leaves no fraction); v − n is exact and in [−0.5, 0.5], and
  // rounding half up is n, plus 1 where v − n is 0.5.
  constexpr double nearest = 6755399441055744.0;
  const f64x4 n = (v + nearest) - nearest;
  f64x4 q = v - n >= 0.5 ? n + 1.0 : n;
  // v < 2^23 + 1 and v > −2^23: only the top can round out of range.
  q = q < 8388607.0 ? q : 8388607.0;
  return nan ? 0 : __builtin_convertvector(q, i32x4);
}

// Up to eight samples, the first drawing from the state `first`.
[[gnu::always_inline]] inline void quantize8(const std::uint8_t* in, std::uint32_t first, std::int32_t* out,
                                             std::size_t count) {
  const u32x8 a = first + u32x8{0, 1, 2, 3, 4, 5, 6, 7} * (2 * dither_step);
  f32x8 x{};
  std::memcpy(&x, in, count * 4);
  const i32x8 d1 = draws(a + dither_step);
  const i32x8 d2 = draws(a + 2 * dither_step);
  const i32x4 low = quantize4(__builtin_shufflevector(x, x, 0, 1, 2, 3), __builtin_shufflevector(d1, d1, 0, 1, 2, 3),
                              __builtin_shufflevector(d2, d2, 0, 1, 2, 3));
  const i32x4 high = quantize4(__builtin_shufflevector(x, x, 4, 5, 6, 7), __builtin_shufflevector(d1, d1, 4, 5, 6, 7),
                               __builtin_shufflevector(d2, d2, 4, 5, 6, 7));
  const i32x4 both[2] = {low, high};
  std::memcpy(out, both, count * 4);
}

// No vector crosses a call here: clang refuses a 32-byte vector argument
// between this function's AVX2 build and a helper built without AVX.
VORN_TARGET_CLONES void quantize_samples(std::uint32_t state, const std::uint8_t* in, std::size_t samples,
                                         std::int32_t* out) {
  std::size_t k = 0;
  for (; k + 8 <= samples; k += 8) {
    quantize8(in + 4 * k, state, out + k, 8);
    state += 16 * dither_step;
  }
  if (k < samples) quantize8(in + 4 * k, state, out + k, samples - k);
}

// Four values at a time: `order` turns each 32-bit lane into the word whose
// low 3 bytes, least significant first, are the ones to write; each pair of
// lanes becomes 48 bits, stored 8 bytes at a time, and the next store
// overwrites the 2 spare bytes (so a value must follow the four).
template <typename Order>
void put24(std::span<const std::int32_t> values, std::uint8_t* out, Order order) noexcept {
  const std::size_t n = values.size();
  std::size_t i = 0;
  for (; i + 5 <= n; i += 4) {
    u32x4 lanes;
    std::memcpy(&lanes, values.data() + i, 16);
    const u64x2 words = reinterpret_cast<u64x2>(order(lanes) & 0xFFFFFFu);
    // Each pair's high lane down against its low lane.
    const u64x2 pairs = (words & 0xFFFFFFu) | (words >> 8 & 0xFFFFFF000000u);
    std::memcpy(out + 3 * i, &pairs, 8);
    std::memcpy(out + 3 * i + 6, reinterpret_cast<const std::uint8_t*>(&pairs) + 8, 8);
  }
  for (; i < n; ++i) {
    const u32x4 lane = order(u32x4{static_cast<std::uint32_t>(values[i])});
    std::memcpy(out + 3 * i, &lane, 3);
  }
}

}  // namespace

void Dither::quantize(vorn_base::ConstFrames frames, std::int32_t* out) noexcept {
  quantize_samples(state, reinterpret_cast<const std::uint8_t*>(frames.data()), 2 * frames.size(), out);
  state += static_cast<std::uint32_t>(frames.size()) * (4 * dither_step);
}

void put24_le(std::span<const std::int32_t> values, std::uint8_t* out) noexcept {
  put24(values, out, [](u32x4 v) { return v; });
}

void put24_be(std::span<const std::int32_t> values, std::uint8_t* out) noexcept {
  put24(values, out, [](u32x4 v) { return (v >> 16 & 0xFFu) | (v & 0xFF00u) | (v & 0xFFu) << 16; });
}

vorn_base::Result<std::vector<std::uint8_t>> WavFile::header(bool float_samples, std::uint32_t rate,
                                                             std::uint64_t frames) {
  const std::uint32_t align = block_align(float_samples);
  // Checked by division, so frames × align never overflows on the way.
  if (frames > max_data_bytes / align) return std::unexpected(std::string(too_long_text));
  if (float_samples) {
    const auto fixed = vorn_audio_assets::wav::f32_fact_header(rate, 2, frames);
    return std::vector<std::uint8_t>(fixed.begin(), fixed.end());
  }
  const auto data = static_cast<std::uint32_t>(frames * align);
  std::vector<std::uint8_t> out(44);
  std::uint8_t* p = out.data();
  std::memcpy(p, "RIFF", 4);
  put_le32(p + 4, data + 36);
  std::memcpy(p + 8, "WAVEfmt ", 8);
  put_le32(p + 16, 16);
  put_le16(p + 20, 1);
  put_le16(p + 22, 2);
  put_le32(p + 24, rate);
  put_le32(p + 28, rate * 6);
  put_le16(p + 32, 6);
  put_le16(p + 34, 24);
  std::memcpy(p + 36, "data", 4);
  put_le32(p + 40, data);
  return out;
}

vorn_base::Result<WavFile> WavFile::create(File file, bool float_samples, std::uint32_t rate) {
  VORN_TRY(head, header(float_samples, rate, 0));
  WavFile writer(BufferedFile(std::move(file)), float_samples, rate);
  if (auto written = writer.out_.write(head); !written) return std::unexpected(std::move(written).error());
  return writer;
}

vorn_base::Result<void> WavFile::write(vorn_base::ConstFrames frames) {
  scratch_.resize(frames.size() * block_align(float_));
  std::uint8_t* p = scratch_.data();
  if (float_) {
    std::memcpy(p, frames.data(), frames.size_bytes());  // little-endian floats, left first
  } else {
    std::array<std::int32_t, 2 * dither_chunk_frames> values;
    for (std::size_t at = 0; at < frames.size(); at += dither_chunk_frames) {
      const auto chunk = frames.subspan(at, std::min(dither_chunk_frames, frames.size() - at));
      dither_.quantize(chunk, values.data());
      put24_le(std::span(values).first(2 * chunk.size()), p + 6 * at);
    }
  }
  frames_ += frames.size();
  return out_.write(scratch_);
}

vorn_base::Result<File> WavFile::finish() && {
  VORN_TRY(head, header(float_, rate_, frames_));
  VORN_TRY(file, std::move(out_).take());
  if (auto written = file.write_at(0, head); !written) return std::unexpected(std::move(written).error());
  return file;
}

vorn_base::Result<void> WavFile::pad_to(const std::filesystem::path& path, bool float_samples, std::uint32_t rate,
                                        std::uint64_t frames) {
  VORN_TRY(head, header(float_samples, rate, frames));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return os_failure(errno);
  File file(fd);
  const auto length = static_cast<off_t>(head.size() + frames * block_align(float_samples));
  if (::ftruncate(file.fd(), length) != 0) return os_failure(errno);
  if (auto written = file.write_at(0, head); !written) return written;
  if (auto synced = file.sync(); !synced) return synced;
  return file.close();
}

}  // namespace vorn_native_audio::bounce::wav
