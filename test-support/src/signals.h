// Helpers for tests that compare audio.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "base/src/frame.h"

namespace vorn_test {

// The first frame at which two signals differ bit for bit (a length mismatch
// counts at the shorter length), or nothing when they are identical.
template <typename T>
std::optional<std::size_t> first_difference(std::span<const T> a, std::span<const T> b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (std::memcmp(&a[i], &b[i], sizeof(T)) != 0) return i;
  }
  if (a.size() != b.size()) return n;
  return std::nullopt;
}

// Full-scale white noise from a fixed seed: the same frames on every run,
// and a signal no predictor of an encoder guesses.
inline std::vector<vorn_base::Frame> white_noise(std::size_t n, std::uint32_t seed = 1) {
  std::vector<vorn_base::Frame> out(n);
  std::uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
  const auto next = [&s] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<float>(static_cast<double>(s >> 11) / 4503599627370496.0 - 1.0);
  };
  for (auto& f : out) f = {next(), next()};
  return out;
}

}  // namespace vorn_test
