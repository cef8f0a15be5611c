// FNV-1a, 64 bits: the short stable hash of a text that identities and the
// kit hash are made from. Pure and usable from any thread, real-time included.
#pragma once

#include <cstdint>
#include <string_view>

namespace vorn_base {

inline constexpr std::uint64_t fnv1a64_basis = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t fnv1a64_prime = 0x100000001b3ull;

constexpr std::uint64_t fnv1a64(std::string_view bytes) noexcept {
  std::uint64_t hash = fnv1a64_basis;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= fnv1a64_prime;
  }
  return hash;
}

}  // namespace vorn_base
