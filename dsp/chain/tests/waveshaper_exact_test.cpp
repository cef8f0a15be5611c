// Pins the exact output bits of the oversampled shapers: renders must repeat
// bit for bit across versions, so any change to the order of the sums (or to
// anything else that moves a bit) fails here. The checksums were recorded from
// the reference arithmetic; never update them to make a change pass.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/src/seed.h"
#include "dsp/chain/src/saturation.h"
#include "dsp/blocks/src/waveshaper.h"
#include "dsp/chain/tests/chain_block_support.h"

namespace ws = vorn_dsp::waveshaper;
namespace sat = vorn_dsp::chain::saturation;

namespace {

using vorn_test::chain_block::Hash;
using vorn_test::chain_block::hex;

// Keeps the top 24 bits, which a float holds exactly, so nothing is rounded. The result runs from
// 0 to 1 - 2^-24 and does not reach 1.
float unit(vorn_base::XorShift32& r) { return static_cast<float>(r.next() >> 8) * 0x1p-24f; }

// Loud noise, spaced impulses, subnormal noise, non-finite bursts and a flush.
std::vector<float> signal(std::uint32_t seed) {
  vorn_base::XorShift32 r{seed};
  std::vector<float> v;
  for (int i = 0; i < 6000; ++i) v.push_back(3.2f * unit(r) - 1.6f);
  constexpr std::array<float, 4> heights{1.0f, -0.9f, 0.5f, 2.0f};
  // Impulses fall at 0, 400, 800, 1200 and 1600. The index wraps after four heights, so the fifth
  // impulse is 1.0 again.
  for (int i = 0; i < 2000; ++i) v.push_back(i % 400 == 0 ? heights[static_cast<std::size_t>(i / 400) % 4] : 0.0f);
  // The largest magnitude is 0.5e-38, below the smallest normal float of about 1.18e-38. Flushing
  // subnormals to zero anywhere would therefore show in the sums.
  for (int i = 0; i < 1000; ++i) v.push_back((unit(r) - 0.5f) * 1e-38f);
  for (int i = 0; i < 300; ++i) v.push_back(i % 2 == 0 ? -0.0f : 0.0f);
  for (int i = 0; i < 500; ++i) {
    const std::uint32_t k = r.next();
    // Drawn before the tests below, so an iteration takes two numbers from r whether or not x is
    // replaced.
    float x = 16.0f * unit(r) - 8.0f;
    if (k % 37 == 0) x = std::numeric_limits<float>::infinity();
    if (k % 41 == 0) x = -std::numeric_limits<float>::infinity();
    // Later tests win: a k divisible by both 37 and 41 gives minus infinity, and one divisible by
    // 43 gives NaN in any case.
    if (k % 43 == 0) x = std::numeric_limits<float>::quiet_NaN();
    v.push_back(x);
  }
  // Ordinary noise after the non-finite burst, so the checksums also cover how a shaper carries on
  // afterwards.
  for (int i = 0; i < 1500; ++i) v.push_back(2.4f * unit(r) - 1.2f);
  return v;
}

// Built once on first use and shared by all runs. The right channel has another seed, so a pair
// routine that mixes up its channels gets different input.
const std::vector<float>& left() {
  static const auto v = signal(0x1234567u);
  return v;
}
const std::vector<float>& right() {
  static const auto v = signal(0x9abcdefu);
  return v;
}


const ws::Kernel2x& kernel() {
  static const auto k = ws::Kernel2x::create();
  return k;
}

// Any number other than 0 or 1 selects the last curve.
ws::Curve curve(int which) {
  switch (which) {
    case 0: return ws::Curve::output_guard();
    case 1: return ws::Curve::tape();
    default: return ws::Curve::rhodes();
  }
}

// A shaping function with no clamp of its own.
constexpr auto cubic = [](float v) noexcept { return v - 0.25f * v * v * v; };

using Run = std::function<std::uint64_t()>;

// Feeds the whole left signal through step and hashes the outputs in order. The shaper lives in
// the caller and is captured by reference, so its history carries on from sample to sample.
std::uint64_t mono(const std::function<float(float)>& step) {
  Hash h;
  for (const float x : left()) h.add(step(x));
  return h.h;
}

std::uint64_t stereo(const std::function<ws::Frame(ws::Frame)>& step) {
  Hash h;
  for (std::size_t i = 0; i < left().size(); ++i) {
    const auto out = step({left()[i], right()[i]});
    // Left goes in before right for each frame; the recorded values depend on that order.
    h.add(out[0]);
    h.add(out[1]);
  }
  return h.h;
}

struct Case {
  const char* name;
  Run run;
  std::uint64_t expected;
};

// Makes a new shaper per call, so a result does not depend on which cases ran before it.
std::uint64_t shaper2x(int c) {
  const auto cv = curve(c);
  ws::Shaper2x s;
  return mono([&](float x) { return s.process(kernel(), cv, x); });
}

std::uint64_t shaper2x_pair(int c) {
  const auto cv = curve(c);
  // The pair form is a static function working on two separate states, one per channel, and has
  // its own recorded sums.
  std::array<ws::Shaper2x, 2> p{};
  return stereo([&](ws::Frame f) { return ws::Shaper2x::process_pair(p, kernel(), cv, f); });
}

std::uint64_t shaper4x(int c) {
  const auto cv = curve(c);
  ws::Shaper4x s;
  return mono([&](float x) { return s.process(cv, kernel(), x); });
}

std::uint64_t shaper4x_pair(int c) {
  const auto cv = curve(c);
  std::array<ws::Shaper4x, 2> p{};
  return stereo([&](ws::Frame f) { return ws::Shaper4x::process_pair(p, cv, kernel(), f); });
}

// The same 4x path driven by a lookup table instead of a curve object.
std::uint64_t table4x(std::uint32_t c) {
  const auto table = sat::table(c);
  sat::TableShaper4x s;
  return mono([&](float x) { return s.process(table, kernel(), x); });
}

// Hashes the bare convolutions, without any curve. If this fails along with the shapers, the
// filter sums have moved; if only the shapers fail, look at the shaping or the way the stages are
// joined.
TEST(WaveshaperExact, ConvolutionsKeepTheirBits) {
  Hash h;
  ws::History hist;
  const auto& k = kernel();
  for (const float x : left()) {
    // One push feeds all four convolutions, narrow and wide, so they read the same history at each
    // step.
    hist.push(x);
    h.add(hist.convolve(k.interpolation));
    h.add(hist.convolve(k.decimation));
    h.add(hist.convolve_wide(k.wide->interpolation));
    h.add(hist.convolve_wide(k.wide->decimation));
  }
  EXPECT_EQ(hex(h.h), hex(0x7e544acbc40454fdull));
}

TEST(WaveshaperExact, ShapersKeepTheirBits) {
  const std::vector<Case> cases{
      {"2x output_guard", [] { return shaper2x(0); }, 0x47e2efc274cc2c35ull},
      {"2x tape", [] { return shaper2x(1); }, 0x4a7e9097c7d258c4ull},
      {"2x rhodes", [] { return shaper2x(2); }, 0x4c9cdb63d23b59b6ull},
      {"2x pair output_guard", [] { return shaper2x_pair(0); }, 0xcc978689ee4b127eull},
      {"2x pair tape", [] { return shaper2x_pair(1); }, 0x332f59a631664925ull},
      {"2x pair rhodes", [] { return shaper2x_pair(2); }, 0x84ca3eae5936836cull},
      {"2x with cubic",
       [] {
         ws::Shaper2x s;
         // The cubic sets no bound itself: handed 8.0 it returns 8 - 0.25 * 512 = -120.
         return mono([&](float x) { return s.process_with(kernel(), cubic, x); });
       },
       0x3f3a5def08010179ull},
      {"2x pair with cubic",
       [] {
         std::array<ws::Shaper2x, 2> p{};
         return stereo([&](ws::Frame f) { return ws::Shaper2x::process_pair_with(p, kernel(), cubic, f); });
       },
       0xf803e5c30cf86fdcull},
      {"4x output_guard", [] { return shaper4x(0); }, 0xeb90eab84a932d44ull},
      {"4x tape", [] { return shaper4x(1); }, 0x56713b083783226full},
      {"4x rhodes", [] { return shaper4x(2); }, 0x1451c1ef2f649b38ull},
      {"4x pair output_guard", [] { return shaper4x_pair(0); }, 0xdb9e12928746988eull},
      {"4x pair tape", [] { return shaper4x_pair(1); }, 0x3e0a18256b0f65a6ull},
      {"4x pair rhodes", [] { return shaper4x_pair(2); }, 0x03b3ed2559a21854ull},
      {"table 4x tape", [] { return table4x(sat::curve_tape); }, 0xad4b204e7901005cull},
      {"table 4x tube", [] { return table4x(sat::curve_tube); }, 0xb100554d57ae8408ull},
      {"table 4x transformer", [] { return table4x(sat::curve_transformer); }, 0xf06a936930eb6ba1ull},
  };
  // Compared as hex text so a failure prints readable sums. EXPECT rather than ASSERT lets one run
  // name all the shapers that moved.
  for (const auto& c : cases) EXPECT_EQ(hex(c.run()), hex(c.expected)) << c.name;
}

}  // namespace
