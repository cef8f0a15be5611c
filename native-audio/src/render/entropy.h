// Noise for renderer preparation: values in [0, 1) from the operating
// system's entropy source, or, on a thread that set a seed, from a SplitMix64
// stream so that an offline render repeats bit for bit.
//
// Host threads only (it may block briefly on the entropy source and it
// allocates its answer); never on the audio thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/src/result.h"

namespace vorn_native_audio::render {

// The calling thread's seed; none unless a caller sets it. Each seeded call
// stores the generator's final state back, so the next call continues.
extern thread_local std::optional<std::uint64_t> SEEDED;

// `count` values in [0, 1), or "Host noise (burst entropy) preparation failed: "
// with the system's error text.
vorn_base::Result<std::vector<double>> host_entropy(std::size_t count);

// Sets the calling thread's seed for its lifetime and restores the one it found.
class SeedScope {
 public:
  explicit SeedScope(std::uint64_t seed) noexcept : previous_(SEEDED) { SEEDED = seed; }
  ~SeedScope() { SEEDED = previous_; }
  SeedScope(const SeedScope&) = delete;
  SeedScope& operator=(const SeedScope&) = delete;

 private:
  std::optional<std::uint64_t> previous_;
};

}  // namespace vorn_native_audio::render
