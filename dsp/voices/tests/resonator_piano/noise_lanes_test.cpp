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

// Takes of every size up to a refill, in an order that crosses refills at
// every offset, give the serial stream's states; a state set from outside
// (a new strike's seed) or a buffer copied beside another state is served
// from that state.
TEST(NoiseAhead, TakesTheSerialStreamInOrder) {
  for (const std::uint32_t seed : {1u, 0x9E3779B9u, 0xFFFFFFFFu}) {
    NoiseAhead ahead;
    std::uint32_t state = seed, serial = seed;
    std::size_t n = 1;
    for (int take = 0; take < 300; ++take) {
      n = (n * 37 + 11) % (NoiseAhead::refill + 1);
      const std::uint32_t* got = ahead.take(state, n);
      for (std::size_t i = 0; i < n; ++i) {
        serial = vorn_base::xorshift32(serial);
        ASSERT_EQ(got[i], serial) << "seed " << seed << ", take " << take << " of " << n << ", state " << i;
      }
      ASSERT_EQ(state, serial) << "seed " << seed << ", take " << take;
      if (take % 50 == 49) state = serial = serial * 739982445u + 0x297A2D39u;
    }
    NoiseAhead copy = ahead;
    std::uint32_t other = 0x5851F42Du, check = other;
    const std::uint32_t* got = copy.take(other, 100);
    for (std::size_t i = 0; i < 100; ++i) {
      check = vorn_base::xorshift32(check);
      ASSERT_EQ(got[i], check) << i;
    }
  }
}

}  // namespace
}  // namespace vorn_dsp::resonator_piano
