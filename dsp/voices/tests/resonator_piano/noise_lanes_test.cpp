#include <gtest/gtest.h>

#include <cstdint>

#include "base/src/seed.h"
#include "dsp/voices/src/resonator_piano/noise_lanes.h"

namespace vorn_dsp::resonator_piano {
namespace {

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
