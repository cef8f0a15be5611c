#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>

#include "base/src/seed.h"
#include "dsp/voices/src/resonator_piano/noise_lanes.h"

namespace vorn_dsp::resonator_piano {
namespace {

// Every length a run can ask for, from states with few and many bits set:
// the lanes give the serial stream's values, in its order, and its end state.
TEST(NoiseLanes, DrawsTheSerialStreamBitForBit) {
  for (const std::uint32_t seed : {1u, 0x80000000u, 0x9E3779B9u, 0xFFFFFFFFu, 0x297A2D39u}) {
    for (std::size_t count = 0; count <= max_noise_draws; ++count) {
      std::array<float, max_noise_draws> got{};
      std::uint32_t lanes = seed, serial = seed;
      draw_noise(lanes, count, got.data());
      for (std::size_t d = 0; d < count; ++d) {
        serial = vorn_base::xorshift32(serial);
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[d]), std::bit_cast<std::uint32_t>(noise_value(serial)))
            << "seed " << seed << ", " << count << " draws, draw " << d;
      }
      ASSERT_EQ(lanes, serial) << "seed " << seed << ", " << count << " draws";
    }
  }
}

}  // namespace
}  // namespace vorn_dsp::resonator_piano
