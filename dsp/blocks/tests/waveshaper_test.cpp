#include "dsp/blocks/src/waveshaper.h"
#include "dsp/blocks/src/wide_sums.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test-support/src/alloc_guard.h"
#include "test-support/src/signals.h"

namespace ws = vorn_dsp::waveshaper;

namespace {

constexpr auto identity = [](float v) noexcept { return v; };

template <typename Shaper, typename Step>
std::vector<float> run(Shaper& s, const std::vector<float>& in, Step&& step) {
  std::vector<float> out(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = step(s, in[i]);
  return out;
}

std::vector<float> impulse(std::size_t n) {
  std::vector<float> v(n, 0.0f);
  v[0] = 1.0f;
  return v;
}

std::size_t peak_index(const std::vector<float>& v) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < v.size(); ++i)
    if (std::fabs(v[i]) > std::fabs(v[best])) best = i;
  return best;
}

std::vector<float> test_signal(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<float>(1.3 * std::sin(0.05 * static_cast<double>(i)) + 0.2 * std::sin(0.9 * static_cast<double>(i)));
  return v;
}

}  // namespace

TEST(Curve, PointCountsAndEnds) {
  struct Case {
    const char* name;
    ws::Curve curve;
    std::size_t points;
    float at_minus_one;
    float at_one;
  };
  Case cases[] = {
      {"output_guard", ws::Curve::output_guard(), 8193, -0.8745f, 0.8745f},
      {"tape", ws::Curve::tape(), 2048, -1.0f, 1.0f},
      {"rhodes", ws::Curve::rhodes(), 2049, -0.965f, 1.022f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = c.curve.points();
    ASSERT_EQ(p.size(), c.points);
    EXPECT_EQ(c.curve.process(-1.0f), p.front());
    EXPECT_EQ(c.curve.process(1.0f), p.back());
    EXPECT_EQ(c.curve.process(2.0f), p.back());
    EXPECT_EQ(c.curve.process(-7.5f), p.front());
    EXPECT_NEAR(p.front(), c.at_minus_one, 1e-3);
    EXPECT_NEAR(p.back(), c.at_one, 1e-3);
    // NaN reads as 0 rather than becoming a wild table index; infinities lie
    // beyond ±1 and give the end points.
    EXPECT_EQ(c.curve.process(std::numeric_limits<float>::quiet_NaN()), c.curve.process(0.0f));
    EXPECT_EQ(c.curve.process(std::numeric_limits<float>::infinity()), p.back());
    EXPECT_EQ(c.curve.process(-std::numeric_limits<float>::infinity()), p.front());
  }
}

TEST(Curve, InterpolatesBetweenPoints) {
  const auto tape = ws::Curve::tape();
  const auto p = tape.points();
  // x = 0 falls halfway between points 1023 and 1024 of 2048.
  EXPECT_EQ(tape.process(0.0f), p[1023] + (p[1024] - p[1023]) * 0.5f);
  EXPECT_NEAR(tape.process(0.3f), std::tanh(1.35 * 0.3) / std::tanh(1.35), 1e-6);
  const auto rhodes = ws::Curve::rhodes();
  EXPECT_NEAR(rhodes.process(-0.4f), std::tanh(1.8 * (-0.4 + 0.14 * 0.16)) / std::tanh(1.8), 1e-6);
}

TEST(Curve, OutputGuardLeavesQuietSignalsAloneAndIsOdd) {
  const auto guard = ws::Curve::output_guard();
  EXPECT_EQ(guard.process(0.5f), 0.5f);
  EXPECT_NEAR(guard.process(0.7f), 0.7f, 1e-7);
  EXPECT_EQ(guard.process(-0.25f), -0.25f);
  EXPECT_NEAR(guard.process(1.0f), 0.8745f, 1e-4);
  const auto p = guard.points();
  for (std::size_t j = 0; j < p.size(); ++j) {
    ASSERT_EQ(p[j], -p[p.size() - 1 - j]) << "point " << j;
    ASSERT_LT(std::fabs(p[j]), 0.89f) << "point " << j;
  }
}

TEST(Curve, StraightRunHoldsItsPointsExactly) {
  // The block form computes lookups on the run instead of reading the
  // points: every point the run claims must be the line's value bit for bit.
  struct Case {
    const char* name;
    ws::Curve curve;
  };
  Case cases[] = {{"output_guard", ws::Curve::output_guard()}, {"tape", ws::Curve::tape()},
                  {"rhodes", ws::Curve::rhodes()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& line = c.curve.line();
    const auto p = c.curve.points();
    for (std::int32_t j = line.first; j <= line.last; ++j)
      ASSERT_EQ(std::bit_cast<std::uint32_t>(static_cast<float>(j) * line.step + line.offset),
                std::bit_cast<std::uint32_t>(p[static_cast<std::size_t>(j)]))
          << "point " << j;
  }
  // The guard's run spans at least its identity part, |x| <= 0.7 (a little
  // more where the soft limit still rounds to the line).
  const auto& g = cases[0].curve.line();
  EXPECT_LE(g.first, 1229);
  EXPECT_GE(g.last, 6963);
  EXPECT_LT(g.last - g.first, 6963 - 1229 + 40);
}

TEST(History, WindowIsOldestFirstAndConvolveSumsNewestFirst) {
  ws::History h;
  for (int i = 1; i <= 300; ++i) h.push(static_cast<float>(i));
  const auto w = h.window();
  EXPECT_EQ(w.front(), 173.0f);
  EXPECT_EQ(w.back(), 300.0f);
  EXPECT_EQ(h.back(0), 300.0f);
  EXPECT_EQ(h.back(64), 236.0f);
  EXPECT_EQ(h.back(127), 173.0f);

  std::array<float, ws::taps> k{};
  for (std::size_t j = 0; j < ws::taps; ++j) k[j] = 1.0f / static_cast<float>(j + 1);
  double expected = 0.0;
  for (std::size_t j = 0; j < ws::taps; ++j) expected += static_cast<double>(k[j]) * (300.0 - static_cast<double>(j));
  EXPECT_NEAR(h.convolve(k), expected, 1e-4 * expected);
}

// The sum in its fixed order, one product and one addition at a time: eight
// lanes over blocks of eight, newest block first, folded as
// ((4 + 0) + (6 + 2)) + ((5 + 1) + (7 + 3)).
float ordered_dot(std::span<const float, ws::taps> window, const std::array<float, ws::taps>& k) {
  double lo[4] = {}, hi[4] = {};
  for (std::size_t r = 0; r < ws::taps / 8; ++r)
    for (std::size_t i = 0; i < 4; ++i) {
      lo[i] += static_cast<double>(k[8 * r + 7 - i]) * static_cast<double>(window[120 - 8 * r + i]);
      hi[i] += static_cast<double>(k[8 * r + 3 - i]) * static_cast<double>(window[124 - 8 * r + i]);
    }
  double z[4];
  for (std::size_t i = 0; i < 4; ++i) z[i] = hi[i] + lo[i];
  return static_cast<float>((z[0] + z[2]) + (z[1] + z[3]));
}

TEST(History, EveryFormOfTheSumKeepsItsOrderBitForBit) {
  // Each window is odd about its middle and the taps even (as the kernel's
  // are), so the exact sum is zero and the result is only the rounding of
  // the additions: values spread over many octaves make any other order of
  // them show in the bits.
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed;
  };
  auto value = [&] {
    const float m = static_cast<float>(next() >> 8) / 16777216.0f;
    const float v = std::ldexp(m, static_cast<int>(next() % 41) - 10);
    return (next() & 1u) ? -v : v;
  };
  // Any taps through convolve; the shared runs through the two- and
  // four-sum forms.
  const auto kernel = ws::Kernel2x::create();
  const std::array<const ws::WideRun*, 2> run{&kernel.wide->interpolation, &kernel.wide->decimation};
  const std::array<const std::array<float, ws::taps>*, 2> taps_of{&kernel.interpolation, &kernel.decimation};
  std::array<ws::History, 4> h;
  std::array<float, ws::taps> k;
  std::size_t nonzero = 0;
  for (int round = 0; round < 64; ++round) {
    for (auto& history : h) {
      std::array<float, ws::taps> v;
      for (std::size_t i = 0; i < ws::taps / 2; ++i) {
        v[i] = value();
        v[ws::taps - 1 - i] = -v[i];
      }
      for (float x : v) history.push(x);
    }
    for (std::size_t j = 0; j < ws::taps / 2; ++j) k[j] = k[ws::taps - 1 - j] = value();
    auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
    const float any = ordered_dot(h[0].window(), k);
    nonzero += any != 0.0f;
    ASSERT_EQ(bits(h[0].convolve(k)), bits(any)) << "round " << round;
    const std::size_t p = static_cast<std::size_t>(round) % 2;
    const auto two = ws::convolve_wide(h[0], *run[p], h[1], *run[1 - p]);
    const auto four = ws::convolve_wide(h[0], *run[p], h[1], *run[1 - p], h[2], *run[1 - p], h[3], *run[p]);
    const std::array<std::size_t, 4> used{p, 1 - p, 1 - p, p};
    for (std::size_t c = 0; c < 4; ++c) {
      const float expected = ordered_dot(h[c].window(), *taps_of[used[c]]);
      if (c < 2) {
        ASSERT_EQ(bits(two[c]), bits(expected)) << "round " << round << " sum " << c;
      }
      ASSERT_EQ(bits(four[c]), bits(expected)) << "round " << round << " sum " << c;
    }
  }
  EXPECT_GT(nonzero, 32u) << "the sums should leave a rounding residue to compare";
}

#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
TEST(History, TheBlockSumsKeepTheOrderForEveryRunLength) {
  // The block forms' sums of consecutive windows of one stream, for every
  // run length a chunk can ask for (whole and partial groups of eight), hold
  // the frame form's order on values spread over many octaves: the form this
  // machine picks, and the four-lane one wherever the CPU runs it.
  if (!ws::wide_sums_supported()) GTEST_SKIP() << "neither AVX-512 nor AVX2 with FMA";
  using Sums = void (*)(const double*, std::size_t, const double*, float*) noexcept;
  std::vector<std::pair<const char*, Sums>> forms{{"dispatched", ws::wide_sums_run}};
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
    forms.emplace_back("four-lane", ws::wide_sums_run_avx2);
  std::uint32_t seed = 777;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed;
  };
  constexpr std::size_t most = 2 * ws::taps;
  std::vector<float> stream(ws::taps + most + 32);
  for (float& x : stream) {
    const float m = static_cast<float>(next() >> 8) / 16777216.0f;
    x = std::ldexp(m, static_cast<int>(next() % 41) - 20) * ((next() & 1u) ? -1.0f : 1.0f);
  }
  alignas(64) std::array<double, ws::taps + most + 32> wide;
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<double>(stream[i]);
  const auto kernel = ws::Kernel2x::create();
  const std::array<const ws::WideRun*, 2> run{&kernel.wide->interpolation, &kernel.wide->decimation};
  const std::array<const std::array<float, ws::taps>*, 2> taps_of{&kernel.interpolation, &kernel.decimation};
  for (std::size_t p = 0; p < 2; ++p) {
    std::vector<float> expected(most);
    for (std::size_t i = 0; i < most; ++i)
      expected[i] = ordered_dot(std::span<const float, ws::taps>(stream.data() + i + 1, ws::taps), *taps_of[p]);
    for (const auto& [name, sums] : forms) {
      for (std::size_t n = 1; n <= most; ++n) {
        std::vector<float> out(n + 8);
        sums(wide.data(), n, reinterpret_cast<const double*>(run[p]), out.data());
        for (std::size_t i = 0; i < n; ++i)
          ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(expected[i]))
              << name << ", run " << p << ", length " << n << ", window " << i;
      }
    }
  }
}
#endif

TEST(Kernel2x, TapsAndSharedWideTable) {
  const auto a = ws::Kernel2x::create();
  const auto b = ws::Kernel2x::create();
  EXPECT_EQ(a.wide, b.wide);
  double sum = 0.0;
  for (std::size_t n = 0; n < ws::taps; ++n) {
    EXPECT_EQ(a.interpolation[n], a.interpolation[ws::taps - 1 - n]) << n;
    EXPECT_EQ(a.decimation[n], a.interpolation[n] / 2.0f) << n;
    sum += a.interpolation[n];
  }
  EXPECT_NEAR(sum, 1.0, 2e-3);
  // Pinned layout: each block of eight reversed, (7, 6), (5, 4), (3, 2), (1, 0), (15, 14), …
  const auto& wide = a.wide->interpolation;
  EXPECT_EQ(wide[0][0], static_cast<double>(a.interpolation[7]));
  EXPECT_EQ(wide[0][1], static_cast<double>(a.interpolation[6]));
  EXPECT_EQ(wide[1][0], static_cast<double>(a.interpolation[5]));
  EXPECT_EQ(wide[3][1], static_cast<double>(a.interpolation[0]));
  EXPECT_EQ(wide[4][0], static_cast<double>(a.interpolation[15]));
  EXPECT_EQ(wide[7][1], static_cast<double>(a.interpolation[8]));
  EXPECT_EQ(a.wide->decimation[63][1], static_cast<double>(a.decimation[120]));

  // The wide run and the single-precision taps give the same bits.
  ws::History h;
  for (float v : test_signal(200)) h.push(v);
  EXPECT_EQ(h.convolve(a.interpolation), h.convolve_wide(a.wide->interpolation));
  EXPECT_EQ(h.convolve(a.decimation), h.convolve_wide(a.wide->decimation));
}

TEST(Kernel2x, ConcurrentCreationSharesOneTable) {
  std::vector<const ws::WideTable*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = ws::Kernel2x::create().wide; });
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, ws::Kernel2x::create().wide);
}

TEST(Shapers, ImpulseComesOutExactlyOneLatencyLater) {
  const auto kernel = ws::Kernel2x::create();
  {
    ws::Shaper2x s;
    const auto out = run(s, impulse(400), [&](ws::Shaper2x& sh, float x) { return sh.process_with(kernel, identity, x); });
    EXPECT_EQ(peak_index(out), ws::latency_2x);
    // Linear phase: the response is symmetric about the latency.
    for (std::size_t k = 1; k < 128; ++k) ASSERT_NEAR(out[128 - k], out[128 + k], 1e-6) << "offset " << k;
    for (std::size_t i = 257; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << "frame " << i;
    EXPECT_NEAR(out[128], 0.992f, 1e-3);
    EXPECT_NEAR(out[127], 0.008f, 1e-3);
    EXPECT_NEAR(out[129], 0.008f, 1e-3);
  }
  {
    // The 4x shaper with a curve that is the identity on its points.
    ws::Shaper4x s;
    const auto line = ws::Curve::output_guard();  // identity below 0.7
    std::vector<float> in(600, 0.0f);
    in[0] = 0.5f;
    const auto out = run(s, in, [&](ws::Shaper4x& sh, float x) { return sh.process(line, kernel, x); });
    EXPECT_EQ(peak_index(out), ws::latency_4x);
    EXPECT_NEAR(out[192], 0.5f * 0.99f, 0.5f * 0.01f);
  }
}

TEST(Shapers, UnityGainAtDc) {
  const auto kernel = ws::Kernel2x::create();
  const auto guard = ws::Curve::output_guard();
  std::vector<float> in(1200, 0.25f);
  ws::Shaper2x s2;
  ws::Shaper4x s4;
  const auto o2 = run(s2, in, [&](ws::Shaper2x& sh, float x) { return sh.process(kernel, guard, x); });
  const auto o4 = run(s4, in, [&](ws::Shaper4x& sh, float x) { return sh.process(guard, kernel, x); });
  EXPECT_NEAR(o2.back(), 0.25f, 1e-3);
  EXPECT_NEAR(o4.back(), 0.25f, 1e-3);
}

TEST(Shapers, ZeroStaysZeroAndSameStateIgnoresRingPositions) {
  const auto kernel = ws::Kernel2x::create();
  const auto tape = ws::Curve::tape();
  const auto signal = test_signal(700);

  ws::Shaper2x a2, b2;
  ws::Shaper4x a4, b4;
  EXPECT_TRUE(a2.same_state(b2));
  EXPECT_TRUE(a4.same_state(b4));
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(a2.process(kernel, tape, 0.0f), 0.0f);
    ASSERT_EQ(a4.process(tape, kernel, 0.0f), 0.0f);
  }
  // The histories now sit at other ring positions, but hold the same samples.
  EXPECT_TRUE(a2.same_state(b2));
  EXPECT_TRUE(a4.same_state(b4));

  for (float x : signal) {
    ASSERT_EQ(a2.process(kernel, tape, x), b2.process(kernel, tape, x));
    ASSERT_EQ(a4.process(tape, kernel, x), b4.process(tape, kernel, x));
  }
  EXPECT_TRUE(a2.same_state(b2));
  EXPECT_TRUE(a4.same_state(b4));

  b2.process(kernel, tape, 0.0f);
  b4.process(tape, kernel, 0.0f);
  EXPECT_FALSE(a2.same_state(b2));
  EXPECT_FALSE(a4.same_state(b4));
}

TEST(Shapers, PairAndCustomShapeMatchSingleChannelsBitForBit) {
  const auto kernel = ws::Kernel2x::create();
  const auto rhodes = ws::Curve::rhodes();
  const auto left = test_signal(500);
  std::vector<float> right(left.rbegin(), left.rend());

  std::array<ws::Shaper2x, 2> pair2{};
  std::array<ws::Shaper2x, 2> with2{};
  std::array<ws::Shaper2x, 2> curve2{};
  std::array<ws::Shaper4x, 2> pair4{};
  ws::Shaper2x l2, r2;
  ws::Shaper4x l4, r4;
  const auto shape = [&rhodes](float v) noexcept { return rhodes.process(v); };
  for (std::size_t i = 0; i < left.size(); ++i) {
    const ws::Frame f{left[i], right[i]};
    const auto p2 = ws::Shaper2x::process_pair(pair2, kernel, rhodes, f);
    const auto w2 = ws::Shaper2x::process_pair_with(with2, kernel, shape, f);
    const auto c2 = ws::Shaper2x::process_pair_with(curve2, kernel, rhodes, f);
    const auto p4 = ws::Shaper4x::process_pair(pair4, rhodes, kernel, f);
    const ws::Frame s2{l2.process(kernel, rhodes, f[0]), r2.process(kernel, rhodes, f[1])};
    const ws::Frame s4{l4.process(rhodes, kernel, f[0]), r4.process(rhodes, kernel, f[1])};
    ASSERT_EQ(std::bit_cast<std::uint64_t>(p2), std::bit_cast<std::uint64_t>(s2)) << "frame " << i;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(w2), std::bit_cast<std::uint64_t>(s2)) << "frame " << i;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(c2), std::bit_cast<std::uint64_t>(s2)) << "frame " << i;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(p4), std::bit_cast<std::uint64_t>(s4)) << "frame " << i;
  }
}

TEST(Shapers, PairRestingOnAHeldInputGivesTheFilteredBits) {
  // Silence, a burst, silence again, a held DC level, another burst: the
  // pair rests through the long runs and still gives the filtered bits.
  const auto guard = ws::Curve::output_guard();
  const auto kernel = ws::Kernel2x::create();
  const auto burst = test_signal(300);
  const std::uint32_t long_run = ws::Shaper4x::settle_frames + 500;
  std::vector<ws::Frame> input(long_run, ws::Frame{});
  for (float x : burst) input.push_back({x, -0.5f * x});
  input.insert(input.end(), long_run, ws::Frame{});
  input.insert(input.end(), long_run, ws::Frame{0.25f, -0.0f});
  for (float x : burst) input.push_back({x, x});
  std::array<ws::Shaper4x, 2> pair{};
  ws::Shaper4x l, r;
  for (std::size_t i = 0; i < input.size(); ++i) {
    const auto p = ws::Shaper4x::process_pair(pair, guard, kernel, input[i]);
    const ws::Frame s{l.process(guard, kernel, input[i][0]), r.process(guard, kernel, input[i][1])};
    ASSERT_EQ(std::bit_cast<std::uint64_t>(p), std::bit_cast<std::uint64_t>(s)) << "frame " << i;
  }
  EXPECT_TRUE(pair[0].same_state(l));
  EXPECT_TRUE(pair[1].same_state(r));
}

TEST(Shapers, BlockPairGivesTheFrameCallsBitsForEveryBlockSize) {
  // A burst, signed zeros, values far beyond the curve, infinities and NaN,
  // then a held level long enough for the pair to rest, and a burst again.
  const auto guard = ws::Curve::output_guard();
  const auto kernel = ws::Kernel2x::create();
  const auto burst = test_signal(400);
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<ws::Frame> input;
  for (float x : burst) input.push_back({x, -0.7f * x});
  for (int i = 0; i < 90; ++i) input.push_back({i % 2 ? -0.0f : 0.0f, -0.0f});
  for (float v : {1e30f, -1e30f, inf, -inf, nan, 3.0f, -2.5f, 0.0f}) input.push_back({v, -v});
  input.insert(input.end(), ws::Shaper4x::settle_frames + 300, ws::Frame{0.4f, -0.0f});
  for (float x : burst) input.push_back({x, x});
  input.insert(input.end(), ws::Shaper4x::settle_frames + 200, ws::Frame{});

  std::array<ws::Shaper4x, 2> frames{};
  std::vector<ws::Frame> expected(input.size());
  for (std::size_t i = 0; i < input.size(); ++i)
    expected[i] = ws::Shaper4x::process_pair(frames, guard, kernel, input[i]);

  for (std::size_t block : {1u, 7u, 8u, 32u, 63u, 64u, 65u, 77u, 128u, 256u}) {
    std::array<ws::Shaper4x, 2> pair{};
    std::vector<ws::Frame> out = input;  // in place: input and output are the same frames
    for (std::size_t i = 0; i < out.size(); i += block) {
      const std::size_t n = std::min(block, out.size() - i);
      const std::span<ws::Frame> span(out.data() + i, n);
      ws::Shaper4x::process_pair(pair, guard, kernel, span, span);
    }
    for (std::size_t i = 0; i < out.size(); ++i)
      ASSERT_EQ(std::bit_cast<std::uint64_t>(out[i]), std::bit_cast<std::uint64_t>(expected[i]))
          << "block " << block << ", first differing frame " << i;
    EXPECT_TRUE(pair[0].same_state(frames[0])) << "block " << block;
    EXPECT_TRUE(pair[1].same_state(frames[1])) << "block " << block;
  }
}

TEST(Shapers, RunsOfFramesGiveTheFrameCallsBitsForEveryRunLength) {
  // A burst, signed zeros, values beyond the curve and non-finite values, in
  // runs of every length the sums split differently (eights, a four, a two,
  // one), with the curve and with a custom shape, in place.
  const auto rhodes = ws::Curve::rhodes();
  const auto kernel = ws::Kernel2x::create();
  std::vector<float> input = test_signal(700);
  const float inf = std::numeric_limits<float>::infinity();
  for (float v : {1e30f, -1e30f, inf, -inf, std::numeric_limits<float>::quiet_NaN(), -0.0f, 0.0f, 4.0f})
    input.insert(input.begin() + 300, v);
  const auto curve = [&rhodes](float v) noexcept { return rhodes.process(v); };
  const auto cubic = [](float v) noexcept { return v - v * v * v / 3.0f; };
  for (const bool custom : {false, true}) {
    ws::Shaper2x frames;
    std::vector<float> expected(input.size());
    for (std::size_t i = 0; i < input.size(); ++i)
      expected[i] = custom ? frames.process_with(kernel, cubic, input[i]) : frames.process(kernel, rhodes, input[i]);
    for (const std::size_t length : {1u, 2u, 3u, 5u, 7u, 13u, 64u, 127u, 128u}) {
      ws::Shaper2x shaper;
      std::vector<float> out = input;
      for (std::size_t i = 0; i < out.size(); i += length) {
        const std::size_t n = std::min(length, out.size() - i);
        if (custom)
          shaper.process_run(kernel, cubic, out.data() + i, out.data() + i, n);
        else
          shaper.process_run(kernel, curve, out.data() + i, out.data() + i, n);
      }
      // The cubic makes NaN of the infinities, and which NaN a sum of NaNs
      // gives is not fixed: any NaN is the same NaN here.
      for (std::size_t i = 0; i < out.size(); ++i) {
        if (std::isnan(out[i]) && std::isnan(expected[i])) continue;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(expected[i]))
            << (custom ? "custom" : "curve") << ", run " << length << ", first differing frame " << i;
      }
      if (!custom) {
        EXPECT_TRUE(shaper.same_state(frames)) << "run " << length;
      }
    }
  }
}

// The 4x block form as this machine picks it, the portable form, and the
// AVX2 form wherever the CPU runs it (on AVX-512 machines the dispatched
// form is the eight-lane one).
namespace {
using BlockPath = void (*)(std::array<ws::Shaper4x, 2>&, const ws::Curve&, const ws::Kernel2x&,
                           std::span<const ws::Frame>, std::span<ws::Frame>) noexcept;
std::vector<std::pair<const char*, BlockPath>> block_paths() {
  std::vector<std::pair<const char*, BlockPath>> paths{{"dispatched", ws::Shaper4x::process_pair},
                                                       {"portable", ws::Shaper4x::process_pair_portable}};
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
    paths.emplace_back("avx2", ws::Shaper4x::process_pair_avx2);
#endif
  return paths;
}
}  // namespace

TEST(Shapers, EveryBlockPathGivesTheFrameBitsOnRandomBurstsAndRaggedBlocks) {
  // Loud bursts, silences long and short, a few non-finite samples, cut into
  // blocks of every length from 1 to 300 in a shuffled order, so that chunk
  // edges and ragged vector ends fall everywhere. Every block path must give
  // the frame calls' bits and end in their state.
  const auto guard = ws::Curve::output_guard();
  const auto kernel = ws::Kernel2x::create();
  std::uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  const auto uniform = [&next] { return static_cast<float>(next()) / static_cast<float>(1u << 24) * 2.0f - 1.0f; };
  std::vector<ws::Frame> input;
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), -0.0f, 1e20f};
  while (input.size() < 24000) {
    const std::uint32_t kind = next() % 4;
    const std::size_t n = 1 + next() % (kind == 0 ? 1500u : 400u);
    const float loud = kind == 1 ? 4.0f : 1.1f;
    for (std::size_t i = 0; i < n; ++i) {
      if (kind == 0) {
        input.push_back({});
      } else {
        input.push_back({loud * uniform(), loud * uniform()});
        if (next() % 97 == 0) input.back()[next() % 2] = specials[next() % 5];
      }
    }
  }
  std::array<ws::Shaper4x, 2> frames{};
  std::vector<ws::Frame> expected(input.size());
  for (std::size_t i = 0; i < input.size(); ++i)
    expected[i] = ws::Shaper4x::process_pair(frames, guard, kernel, input[i]);

  std::vector<std::size_t> lengths(300);
  for (std::size_t i = 0; i < lengths.size(); ++i) lengths[i] = i + 1;
  for (std::size_t i = lengths.size() - 1; i > 0; --i) std::swap(lengths[i], lengths[next() % (i + 1)]);
  for (const auto& [name, path] : block_paths()) {
    SCOPED_TRACE(name);
    std::array<ws::Shaper4x, 2> pair{};
    std::vector<ws::Frame> out(input.size());
    for (std::size_t i = 0, j = 0; i < input.size(); ++j) {
      const std::size_t n = std::min(lengths[j % lengths.size()], input.size() - i);
      const std::span<const ws::Frame> in(input.data() + i, n);
      const std::span<ws::Frame> to(out.data() + i, n);
      path(pair, guard, kernel, in, to);
      i += n;
    }
    for (std::size_t i = 0; i < out.size(); ++i)
      ASSERT_EQ(std::bit_cast<std::uint64_t>(out[i]), std::bit_cast<std::uint64_t>(expected[i]))
          << "first differing frame " << i;
    EXPECT_TRUE(pair[0].same_state(frames[0]));
    EXPECT_TRUE(pair[1].same_state(frames[1]));
  }
}

TEST(Shapers, EveryBlockPathGivesTheFrameBitsAroundTheCurvesStraightRun) {
  // Quiet signals stay on the guard's straight run, where the block form
  // computes the curve's points; a slow swell carries groups of lookups
  // across its ends at ±0.7, and a denormal and a lone sample in silence
  // pass through. The rhodes curve has almost no straight run.
  const auto kernel = ws::Kernel2x::create();
  std::vector<ws::Frame> input;
  for (std::size_t i = 0; i < 3000; ++i) {
    const double t = static_cast<double>(i);
    const double swell = 0.3 + 0.5 * std::sin(0.002 * t);
    input.push_back({static_cast<float>(swell * std::sin(0.07 * t)), static_cast<float>(-0.6 * std::sin(0.031 * t))});
  }
  input.insert(input.end(), 200, ws::Frame{});
  input.push_back({std::numeric_limits<float>::denorm_min(), 0.7f});
  input.insert(input.end(), 150, ws::Frame{});
  input.push_back({-0.7f, 0.69999f});
  input.insert(input.end(), 300, ws::Frame{0.0f, -0.0f});
  struct Case {
    const char* name;
    ws::Curve curve;
  };
  Case cases[] = {{"output_guard", ws::Curve::output_guard()}, {"rhodes", ws::Curve::rhodes()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<ws::Shaper4x, 2> frames{};
    std::vector<ws::Frame> expected(input.size());
    for (std::size_t i = 0; i < input.size(); ++i)
      expected[i] = ws::Shaper4x::process_pair(frames, c.curve, kernel, input[i]);
    for (const auto& [name, path] : block_paths()) {
      for (std::size_t block : {5u, 64u, 100u}) {
        SCOPED_TRACE(name);
        std::array<ws::Shaper4x, 2> pair{};
        std::vector<ws::Frame> out(input.size());
        for (std::size_t i = 0; i < input.size(); i += block) {
          const std::size_t n = std::min(block, input.size() - i);
          const std::span<const ws::Frame> in(input.data() + i, n);
          const std::span<ws::Frame> to(out.data() + i, n);
          path(pair, c.curve, kernel, in, to);
        }
        for (std::size_t i = 0; i < out.size(); ++i)
          ASSERT_EQ(std::bit_cast<std::uint64_t>(out[i]), std::bit_cast<std::uint64_t>(expected[i]))
              << "block " << block << ", first differing frame " << i;
        EXPECT_TRUE(pair[0].same_state(frames[0]));
        EXPECT_TRUE(pair[1].same_state(frames[1]));
      }
    }
  }
}

TEST(Shapers, ProcessingDoesNotAllocate) {
  const auto kernel = ws::Kernel2x::create();
  const auto guard = ws::Curve::output_guard();
  std::array<ws::Shaper2x, 2> pair2{};
  std::array<ws::Shaper4x, 2> pair4{};
  float sink = 0.0f;
  VORN_EXPECT_NO_ALLOC({
    for (int i = 0; i < 256; ++i) {
      const float x = static_cast<float>(i % 7) * 0.2f - 0.6f;
      sink += ws::Shaper2x::process_pair(pair2, kernel, guard, {x, -x})[0];
      sink += ws::Shaper4x::process_pair(pair4, guard, kernel, {x, -x})[1];
      sink += guard.process(x);
    }
    std::array<ws::Frame, 256> block{};
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = {0.01f * static_cast<float>(i % 97), 0.3f};
    ws::Shaper4x::process_pair(pair4, guard, kernel, block, block);
    sink += block[255][0];
  });
  EXPECT_TRUE(std::isfinite(sink));
}
