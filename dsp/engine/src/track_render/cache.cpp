/*
 * Expands packed left/right frames into tagged cached frames on demand, slot by slot or for all
 * rendered slots at once, with each slot's run saying whether its cached frames still have to be
 * written.
 */
#include "dsp/engine/src/track_render/cache.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <type_traits>

namespace vorn_dsp::track_render {

void unpack(const PackedFrames& p, VoiceRun& run, VoiceBuffer& b) noexcept {
  const std::size_t n = run.end;
  // Each cached frame written whole as two words (the tag and left, right
  // and the flags) rather than field by field: the stores, not the reads,
  // bound this loop.
  static_assert(std::endian::native == std::endian::little && std::is_trivially_copyable_v<CachedFrame>);
  static_assert(sizeof(CachedFrame) == 16 && offsetof(CachedFrame, left) == 4 && offsetof(CachedFrame, right) == 8 &&
                offsetof(CachedFrame, alive) == 12 && offsetof(CachedFrame, error) == 13);
  static_assert(sizeof(vorn_base::Frame) == 8 && offsetof(vorn_base::Frame, right) == 4);
  // Bit 32 of the second word is byte 12 of the frame (alive) and bit 40 is byte 13 (error), so
  // one OR sets both.
  const std::uint64_t flags = (std::uint64_t{run.alive} << 32) | (std::uint64_t{status_success} << 40);
  using Words = std::uint64_t __attribute__((vector_size(16)));
  std::size_t f = 0;
  for (; f + 2 <= n; f += 2) {
    Words two;
    std::memcpy(&two, &p[f], sizeof(two));
    // In each lane left moves up to bytes 4 to 7, above the tag 1, while right moves down to bytes
    // 8 to 11, below the flags. The shuffles then pair lane 0 of both words into frame f and lane
    // 1 into frame f + 1.
    const Words low = (two << 32) | Words{1u, 1u};
    const Words high = (two >> 32) | Words{flags, flags};
    const Words first = __builtin_shufflevector(low, high, 0, 2);
    const Words second = __builtin_shufflevector(low, high, 1, 3);
    std::memcpy(static_cast<void*>(&b[f]), &first, sizeof(first));
    std::memcpy(static_cast<void*>(&b[f + 1]), &second, sizeof(second));
  }
  // An odd end leaves one frame: with n = 5 the pairs cover 0 to 3 and this writes 4.
  for (; f < n; ++f) {
    std::uint64_t both;
    std::memcpy(&both, &p[f], sizeof(both));
    const std::array<std::uint64_t, 2> words = {(both << 32) | 1u, (both >> 32) | flags};
    std::memcpy(static_cast<void*>(&b[f]), words.data(), sizeof(words));
  }
  // Cleared so that a later unpack_slot leaves the written frames alone.
  run.packed_only = false;
}

void TrackBlockCache::unpack_all() noexcept {
  for (std::size_t s = 0; s < topology::slots; ++s)
    if (rendered[s]) unpack_slot(s);
  unpacked = true;
}

TrackBlockCache::TrackBlockCache()
    : clocks(clocks::Clocks::create(vorn_base::ProcessSpec::engine_block)), buffers(std::make_unique<std::array<VoiceBuffer, topology::slots>>()),
      others(std::make_unique<std::array<OtherFrame, vorn_base::ProcessSpec::engine_block * other_sources>>()),
      packed(std::make_unique<std::array<PackedFrames, topology::slots>>()) {}

}  // namespace vorn_dsp::track_render
