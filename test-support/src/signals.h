// Helpers for tests that compare audio.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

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

}  // namespace vorn_test
