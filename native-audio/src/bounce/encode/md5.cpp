/*
 * Hashes a byte stream in 64-byte blocks: update gathers bytes, block folds each full block into
 * the four running words, and digest pads and reads the result. Between calls length_ counts every
 * byte ever fed, and length_ % 64 is also how many bytes wait at the front of pending_. No
 * separate fill count exists, so length_ and pending_ must change together.
 */
#include "native-audio/src/bounce/encode/md5.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vorn_native_audio::bounce::encode {
namespace {

constexpr std::array<std::uint32_t, 64> sines = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Four rotations per round, repeated through its 16 steps: step 17 reads entry 1 * 4 + 1 = 5,
// which is 9.
constexpr std::array<int, 16> shifts = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

}  // namespace

void Md5::block(const std::uint8_t* bytes) noexcept {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) {
    // Little-endian load: 01 02 03 04 becomes 0x04030201. Widening to unsigned first keeps the
    // shift by 24 out of the sign bit of int.
    m[i] = std::uint32_t{bytes[4 * i]} | std::uint32_t{bytes[4 * i + 1]} << 8 | std::uint32_t{bytes[4 * i + 2]} << 16 |
           std::uint32_t{bytes[4 * i + 3]} << 24;
  }
  std::uint32_t a = words_[0], b = words_[1], c = words_[2], d = words_[3];
  for (int i = 0; i < 64; ++i) {
    std::uint32_t f = 0;
    int g = 0;
    // Each round has its own mixing function and order of reading the message words; step 17 takes
    // word (5 * 17 + 1) % 16 = 6.
    switch (i / 16) {
      case 0: f = (b & c) | (~b & d); g = i; break;
      case 1: f = (d & b) | (~d & c); g = (5 * i + 1) % 16; break;
      case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
      default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
    }
    const std::uint32_t rotated = std::rotl(a + f + sines[i] + m[g], shifts[(i / 16) * 4 + i % 4]);
    a = d;
    d = c;
    c = b;
    b = b + rotated;
  }
  words_[0] += a;
  words_[1] += b;
  words_[2] += c;
  words_[3] += d;
}

void Md5::update(std::span<const std::uint8_t> bytes) noexcept {
  // Must be read before length_ grows. With 60 bytes waiting and 10 arriving, 4 complete the
  // pending block and 6 are kept for later.
  std::size_t used = length_ % 64;
  length_ += bytes.size();
  if (used != 0) {
    const std::size_t n = std::min(64 - used, bytes.size());
    std::memcpy(pending_.data() + used, bytes.data(), n);
    bytes = bytes.subspan(n);
    used += n;
    if (used < 64) return;
    block(pending_.data());
  }
  while (bytes.size() >= 64) {
    block(bytes.data());
    bytes = bytes.subspan(64);
  }
  if (!bytes.empty()) std::memcpy(pending_.data(), bytes.data(), bytes.size());
}

std::array<std::uint8_t, 16> Md5::digest() const noexcept {
  // Padding goes through a copy, so the stream can go on afterwards.
  Md5 copy = *this;
  const std::uint64_t bits = length_ * 8;
  std::array<std::uint8_t, 72> padding{};
  padding[0] = 0x80;
  const std::size_t used = length_ % 64;
  // Pads to 56 bytes past a block boundary, leaving room for the 8 length bytes. 55 waiting bytes
  // take 1 byte of padding, 56 take 64, which is the most needed.
  const std::size_t pad = used < 56 ? 56 - used : 120 - used;
  copy.update(std::span(padding.data(), pad));
  std::array<std::uint8_t, 8> length_bytes{};
  for (int i = 0; i < 8; ++i) length_bytes[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  copy.update(length_bytes);
  std::array<std::uint8_t, 16> out{};
  for (int w = 0; w < 4; ++w) {
    for (int i = 0; i < 4; ++i) out[4 * w + i] = static_cast<std::uint8_t>(copy.words_[w] >> (8 * i));
  }
  return out;
}

}  // namespace vorn_native_audio::bounce::encode
