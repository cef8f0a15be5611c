// The 2x shaper's block form against its frame form, bit for bit.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "dsp/blocks/src/waveshaper.h"
#include "test-support/src/alloc_guard.h"
#include "test-support/src/signals.h"

namespace ws = vorn_dsp::waveshaper;

namespace {

using Channels = std::array<std::vector<float>, 2>;

// Loud and quiet stretches, a held value, silence, and values the curve
// meets only at its ends (beyond ±1, infinite, NaN).
Channels input(std::size_t n) {
  Channels x{std::vector<float>(n), std::vector<float>(n)};
  std::uint32_t seed = 7;
  for (std::size_t i = 0; i < n; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, and the fixed seed gives every call the same
    // sequence, so a failure repeats exactly.
    seed = seed * 1664525u + 1013904223u;
    // The top 24 bits divided by 2^24 lie in [0, 1), so noise lies in [-0.5, 0.5).
    const double noise = static_cast<double>(seed >> 8) / 16777216.0 - 0.5;
    const double t = static_cast<double>(i);
    // Frames 700 to 1399 are loud, and again from 2800: 2800 / 700 = 4 and 4 % 3 = 1.
    const double loud = (i / 700) % 3 == 1 ? 4.0 : 0.3;
    x[0][i] = static_cast<float>(loud * std::sin(0.031 * t) + 0.1 * noise);
    x[1][i] = static_cast<float>(0.7 * std::sin(0.17 * t + 1.0) - 0.05 * noise);
  }
  for (std::size_t i = 1500; i < 1900 && i < n; ++i) x[0][i] = x[1][i] = 0.0f;
  // Only the first channel is held here; the second keeps its sine, so the two channels can't
  // stand in for each other.
  for (std::size_t i = 1900; i < 2300 && i < n; ++i) x[0][i] = 0.25f;
  // The bound keeps the writes at 2500 to 2502 inside the vectors; shorter inputs, such as the 256
  // frames below, stay finite.
  if (n > 2600) {
    x[0][2500] = std::numeric_limits<float>::infinity();
    x[1][2501] = -std::numeric_limits<float>::infinity();
    x[0][2502] = std::numeric_limits<float>::quiet_NaN();
  }
  return x;
}

// A shaping function over arrays from the curve, and its count of calls.
struct CurveBlock {
  const ws::Curve* curve;
  std::size_t calls = 0;
  // The result carries this object's address, so the CurveBlock must stay alive and in place while
  // the shaper may call it.
  ws::Shaper2x::ShapeBlock shape() {
    return {[](const void* self, const float* in, float* out, std::size_t n) noexcept {
              // Casting const away is defined because shape() is not const and the tests'
              // CurveBlock objects aren't either.
              auto* me = const_cast<CurveBlock*>(static_cast<const CurveBlock*>(self));
              ++me->calls;
              for (std::size_t i = 0; i < n; ++i) out[i] = me->curve->process(in[i]);
            },
            this};
  }
};

// The caller owns the pair, so the state left after the last frame can be compared with the block
// form's.
Channels frames(std::array<ws::Shaper2x, 2>& pair, const ws::Kernel2x& k, const ws::Curve& curve, const Channels& x) {
  Channels y{std::vector<float>(x[0].size()), std::vector<float>(x[0].size())};
  for (std::size_t i = 0; i < x[0].size(); ++i) {
    const ws::Frame f = ws::Shaper2x::process_pair(pair, k, curve, ws::Frame{x[0][i], x[1][i]});
    y[0][i] = f[0];
    y[1][i] = f[1];
  }
  return y;
}

// size must not be zero, or the loop would never advance. The last block may be short: 3000 frames
// in blocks of 77 leave 74.
template <typename Run>
Channels blocks(const Channels& x, std::size_t size, Run run) {
  Channels y = x;  // in place, as the saturation block runs it
  for (std::size_t i = 0; i < x[0].size(); i += size) {
    const std::size_t n = std::min(size, x[0].size() - i);
    const float* in[2] = {y[0].data() + i, y[1].data() + i};
    float* out[2] = {y[0].data() + i, y[1].data() + i};
    run(in, out, n);
  }
  return y;
}

TEST(Shaper2xBlock, BothBlockPathsGiveTheFrameBitsForEveryBlockSize) {
  const ws::Kernel2x k = ws::Kernel2x::create();
  const ws::Curve curve = ws::Curve::tape();
  const Channels x = input(3000);
  std::array<ws::Shaper2x, 2> framed{};
  const Channels want = frames(framed, k, curve, x);
  // 128 and 129 fall on either side of a full run of 128 frames; 3000 passes the whole signal in
  // one call.
  for (const std::size_t size : {1u, 7u, 77u, 128u, 129u, 256u, 3000u}) {
    for (const bool portable : {false, true}) {
      // Fresh shapers for each pass start from the same state as framed did.
      std::array<ws::Shaper2x, 2> pair{};
      CurveBlock shape{&curve};
      const Channels got = blocks(x, size, [&](const float* const* in, float* const* out, std::size_t n) {
        if (portable)
          ws::Shaper2x::process_pair_block_portable(pair, k, shape.shape(), in, out, n);
        else
          ws::Shaper2x::process_pair_block(pair, k, shape.shape(), in, out, n);
      });
      for (std::size_t c = 0; c < 2; ++c) {
        EXPECT_EQ(vorn_test::first_difference<float>(want[c], got[c]), std::nullopt)
            << "channel " << c << ", block " << size << (portable ? ", portable" : "");
      }
      // Equal output alone could miss a difference in history that only later frames would reveal.
      EXPECT_TRUE(pair[0].same_state(framed[0]) && pair[1].same_state(framed[1])) << "block " << size;
    }
  }
}

TEST(Shaper2xBlock, ShapesEachRunInOneCallAndDoesNotAllocate) {
  const ws::Kernel2x k = ws::Kernel2x::create();
  const ws::Curve curve = ws::Curve::rhodes();
  const Channels x = input(256);
  // The output vectors are allocated here, outside the guarded call.
  Channels y = x;
  std::array<ws::Shaper2x, 2> pair{};
  CurveBlock shape{&curve};
  const float* in[2] = {x[0].data(), x[1].data()};
  float* out[2] = {y[0].data(), y[1].data()};
  VORN_EXPECT_NO_ALLOC(ws::Shaper2x::process_pair_block(pair, k, shape.shape(), in, out, 256));
  // Two runs of 128 frames, two shapings each, per channel; one call a frame
  // value where the frame form runs instead.
  EXPECT_TRUE(shape.calls == 8 || shape.calls == 4 * 256) << shape.calls;
}

}  // namespace
