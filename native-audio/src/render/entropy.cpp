/*
 * Turns 64-bit words into doubles by one of two paths, chosen by the calling thread's `SEEDED`.
 * The seeded path cannot fail and advances the thread's state; the other draws fresh bytes in
 * blocks and gives up whole on the first error.
 */
#include "native-audio/src/render/entropy.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/src/seed.h"

namespace vorn_native_audio::render {

thread_local std::optional<std::uint64_t> SEEDED;

namespace {

// The top 53 bits as a double in [0, 1).
double unit(std::uint64_t word) noexcept { return static_cast<double>(word >> 11) * 0x1.0p-53; }

// getentropy refuses requests above this many bytes.
constexpr std::size_t request_bytes = 256;

}  // namespace

vorn_base::Result<std::vector<double>> host_entropy(std::size_t count) {
  std::vector<double> values;
  if (count == 0) return values;
  values.reserve(count);
  if (SEEDED) {
    std::uint64_t state = *SEEDED;
    for (std::size_t i = 0; i < count; ++i) {
      values.push_back(unit(vorn_base::splitmix64(state)));
      // One step per value, so a call for 5 values and then one for 3 yield the same stream as one
      // call for 8.
      state += vorn_base::golden_gamma;
    }
    SEEDED = state;
    return values;
  }
  std::array<unsigned char, request_bytes> bytes{};
  std::size_t left = count;
  while (left > 0) {
    // At most 32 words a request: a count of 100 takes 32, 32, 32 and 4.
    const std::size_t words = std::min(left, request_bytes / 8);
    if (::getentropy(bytes.data(), words * 8) != 0) {
      const int error = errno;
      return std::unexpected(std::string("Host noise (burst entropy) preparation failed: ") + std::strerror(error));
    }
    for (std::size_t w = 0; w < words; ++w) {
      std::uint64_t word = 0;
      for (std::size_t b = 0; b < 8; ++b) word |= std::uint64_t{bytes[w * 8 + b]} << (8 * b);
      values.push_back(unit(word));
    }
    left -= words;
  }
  return values;
}

}  // namespace vorn_native_audio::render
