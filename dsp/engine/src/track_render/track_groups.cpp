#include "dsp/engine/src/track_render/track_groups.h"

#include <algorithm>
#include <bit>

#include "base/src/invariant.h"

namespace vorn_dsp::track_groups {
namespace {

constexpr std::size_t bucket_count = 16;
// The least cost an offline group carries: four plain modal voices' worth.
// Below it the helpers' wake-up and join cost more wall time than the
// voices they would take off the calling thread.
constexpr std::uint64_t offline_group_cost = 16;

std::uint64_t weight(std::uint16_t cost) noexcept { return std::max<std::uint64_t>(cost, 1); }

// floor(log2(max(cost, 1))): 0 to 15 for a 16-bit cost.
std::size_t bucket(std::uint16_t cost) noexcept {
  return static_cast<std::size_t>(std::bit_width(static_cast<unsigned>(std::max<std::uint16_t>(cost, 1)))) - 1;
}

// Longest first: the buckets from the dearest down, each in slot order,
// every slot onto the least loaded group so far.
void place(std::span<const std::optional<std::uint8_t>, topology::slots> seeds,
           std::span<const std::uint16_t, topology::slots> costs, std::size_t m,
           std::span<std::uint8_t, topology::slots> group_of, std::span<std::size_t, topology::slots> sizes) noexcept {
  std::array<std::uint64_t, topology::slots> load{};
  for (std::size_t b = bucket_count; b-- > 0;) {
    for (std::size_t i = 0; i < topology::slots; ++i) {
      if (!seeds[i] || bucket(costs[i]) != b) continue;
      std::size_t g = 0;
      for (std::size_t k = 1; k < m; ++k) {
        if (load[k] < load[g]) g = k;
      }
      load[g] += weight(costs[i]);
      group_of[i] = static_cast<std::uint8_t>(g);
      ++sizes[g];
    }
  }
}

}  // namespace

std::size_t assign(std::span<const std::optional<std::uint8_t>, topology::slots> seeds,
                   std::span<const std::uint16_t, topology::slots> costs, std::size_t limit,
                   std::span<std::uint8_t, topology::slots> group_of, std::span<std::size_t, topology::slots> sizes) noexcept {
  std::size_t n = 0;
  std::uint64_t sum = 0;
  std::array<bool, no_track_class + 1> seen{};
  for (std::size_t i = 0; i < topology::slots; ++i) {
    if (!seeds[i]) continue;
    VORN_INVARIANT(*seeds[i] <= no_track_class, "a track class beyond 6");
    ++n;
    sum += weight(costs[i]);
    seen[*seeds[i]] = true;
  }
  const auto classes = static_cast<std::size_t>(std::ranges::count(seen, true));

  std::ranges::fill(sizes, std::size_t{0});
  // Four voices are still tens of microseconds of work, and groups that
  // small leave a thread that starts late or is held up little to finish:
  // 96 voices give the renderer's seven helpers and the audio thread three
  // groups each.
  const std::size_t wanted = std::max({n / 4, static_cast<std::size_t>(sum / 96), classes});
  const std::size_t m = std::min({limit, topology::slots, n, wanted});
  if (m < 2 || (n <= 7 && sum < 96)) return 0;

  place(seeds, costs, m, group_of, sizes);
  return m;
}

std::size_t spread(std::span<const std::optional<std::uint8_t>, topology::slots> seeds,
                   std::span<const std::uint16_t, topology::slots> costs, std::size_t limit,
                   std::span<std::uint8_t, topology::slots> group_of, std::span<std::size_t, topology::slots> sizes) noexcept {
  std::size_t n = 0;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < topology::slots; ++i) {
    if (!seeds[i]) continue;
    VORN_INVARIANT(*seeds[i] <= no_track_class, "a track class beyond 6");
    ++n;
    sum += weight(costs[i]);
  }
  std::ranges::fill(sizes, std::size_t{0});
  const std::size_t m = std::min({limit, topology::slots, n, static_cast<std::size_t>(sum / offline_group_cost)});
  if (m < 2) return 0;
  place(seeds, costs, m, group_of, sizes);
  return m;
}

}  // namespace vorn_dsp::track_groups
