#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include "base/src/seed.h"
#include "dsp/voices/src/resonator_piano/noise_lanes.h"

namespace vorn_dsp::resonator_piano {
namespace {

// Every shape a run can ask for (up to 16 frames of up to 32 bands, rows
// padded to eight lanes), from states with few and many bits set: the lanes
// give the serial stream's values in its order, leave the padding alone and
// end where the stream ends.
TEST(NoiseLanes, DrawsTheSerialStreamBitForBit) {
  for (const std::uint32_t seed : {1u, 0x80000000u, 0x9E3779B9u, 0xFFFFFFFFu, 0x297A2D39u}) {
    for (std::size_t rows = 1; rows <= 16; ++rows) {
      for (std::size_t row = 0; row <= 32; ++row) {
        const std::size_t stride = (row + 7) / 8 * 8;
        std::array<float, max_noise_draws> got;
        got.fill(NAN);
        std::uint32_t lanes = seed, serial = seed;
        draw_noise(lanes, rows, row, stride, got.data());
        for (std::size_t i = 0; i < rows; ++i) {
          for (std::size_t b = 0; b < stride; ++b) {
            const float g = got[i * stride + b];
            if (b >= row) {
              ASSERT_TRUE(std::isnan(g)) << "padding written at row " << i << ", lane " << b;
              continue;
            }
            serial = vorn_base::xorshift32(serial);
            ASSERT_EQ(std::bit_cast<std::uint32_t>(g), std::bit_cast<std::uint32_t>(noise_value(serial)))
                << "seed " << seed << ", " << rows << " rows of " << row << ", row " << i << ", band " << b;
          }
        }
        ASSERT_EQ(lanes, serial) << "seed " << seed << ", " << rows << " rows of " << row;
      }
    }
  }
}

}  // namespace
}  // namespace vorn_dsp::resonator_piano
