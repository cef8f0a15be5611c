// Deterministic noise and seeding: every render repeats bit for bit, so noise
// comes only from these fixed generators.
#pragma once

#include <cstdint>

namespace vorn_base {

inline constexpr std::uint64_t golden_gamma = 0x9E3779B97F4A7C15ull;

// The SplitMix64 finaliser of x + golden_gamma.
constexpr std::uint64_t splitmix64(std::uint64_t x) noexcept {
  std::uint64_t z = x + golden_gamma;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// One xorshift32 step (13, 17, 5); the state must not be 0.
constexpr std::uint32_t xorshift32(std::uint32_t x) noexcept {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// A xorshift32 stream held in place.
struct XorShift32 {
  std::uint32_t state = 1;
  constexpr std::uint32_t next() noexcept { return state = xorshift32(state); }
};

}  // namespace vorn_base
