// The reverb against its former self, kept in reverb_reference.*: the same
// input, settings and block sizes must give the same bits, frame path and
// block path alike.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "dsp/chain/src/reverb.h"
#include "dsp/chain/tests/chain_block_support.h"
#include "dsp/chain/tests/reverb_reference.h"

namespace {

using vorn_dsp::chain::reverb::Reverb;
using Reference = vorn_test::reverb_reference::Reverb;
using namespace vorn_test::chain_block;

// size, decay, predelay, damping, damping_hz, diffusion, modulation, width,
// early, low_cut, high_cut, mono_below, bass_ratio, mix
std::vector<double> defaults() { return {0.5, 1.8, 0.02, 0.4, 4500, 0.7, 0.3, 1, 0.3, 80, 12000, 20, 1, 0.25}; }
// The piano's room at its default macros.
std::vector<double> piano_room() { return {0.44, 1.7, 0.0144, 0.45, 7600, 0.8, 0.15, 1, 0.15, 120, 12000, 20, 1, 0.17}; }

struct Change {
  std::size_t frame;
  std::size_t param;
  double value;
};

struct Case {
  const char* name;
  double rate;
  std::vector<double> values;
  std::vector<Change> changes;
  std::size_t frames;
};

// Tones with clicks, an impulse after a gap, a NaN and an infinity, then
// silence long enough for the shorter rooms to come to rest.
Frames input(std::size_t n, double rate) {
  Frames in = sine(n, 220.0, rate, 0.4);
  const Frames high = sine(n, 1830.0, rate, 0.1);
  for (std::size_t i = 0; i < n; ++i) {
    in[i][0] += high[i][0];
    in[i][1] = -0.7f * in[i][1];
  }
  for (std::size_t i = 0; i < n; i += 997) in[i] = {0.8f, -0.6f};
  const std::size_t quiet = n / 3;
  for (std::size_t i = quiet; i < quiet + n / 12; ++i) in[i] = {0.0f, 0.0f};
  in[quiet + n / 24] = {0.9f, 0.0f};
  in[n / 2] = {std::numeric_limits<float>::quiet_NaN(), 0.1f};
  in[n / 2 + 301] = {0.2f, std::numeric_limits<float>::infinity()};
  for (std::size_t i = n - n / 4; i < n; ++i) in[i] = {0.0f, 0.0f};
  return in;
}

// The modulation's phases and sines bit for bit: doubles that reach the
// output only through rounding to floats, so a fault there could hide.
template <typename R>
void trail(const R& r, std::vector<std::uint64_t>& out) {
  for (const double x : r.phases()) out.push_back(std::bit_cast<std::uint64_t>(x));
  for (const double x : r.sines()) out.push_back(std::bit_cast<std::uint64_t>(x));
}

// One render in blocks of `size` (0: frame by frame), settings applied at
// their frames, and a reset after the frame that is not finite where the
// block stops, as the chain does. `rested` samples rest every 4096 frames,
// `state` the modulation after the first block past every 1024.
template <typename R>
Frames render_case(const Case& c, const Frames& in, std::size_t size, std::vector<int>& rested,
                   std::vector<std::uint64_t>& state) {
  R r(c.values, 5, c.rate);
  std::vector<float> left(in.size()), right(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    left[i] = in[i][0];
    right[i] = in[i][1];
  }
  std::size_t next = 0;
  auto settle = [&](std::size_t upto) {
    for (; next < c.changes.size() && c.changes[next].frame <= upto; ++next) r.set(c.changes[next].param, c.changes[next].value);
  };
  std::size_t i = 0;
  std::size_t sampled = 0;
  while (i < in.size()) {
    settle(i);
    if (size == 0) {
      r.process(left[i], right[i]);
      if (!(std::isfinite(left[i]) && std::isfinite(right[i]))) r.reset();
      ++i;
    } else {
      const std::size_t n = std::min(size, in.size() - i);
      const std::size_t done = r.process(std::span(left).subspan(i, n), std::span(right).subspan(i, n));
      i += done;
      if (!(std::isfinite(left[i - 1]) && std::isfinite(right[i - 1]))) r.reset();
    }
    if (i % 4096 == 0) rested.push_back(r.rests() ? 1 : 0);
    if (i >= sampled) {
      trail(r, state);
      sampled += 1024;
    }
  }
  Frames out(in.size());
  for (std::size_t k = 0; k < in.size(); ++k) out[k] = {left[k], right[k]};
  return out;
}

TEST(ChainReverbExact, MatchesTheFormerCodeBitForBit) {
  auto still = defaults();
  still[6] = 0.0;  // modulation off
  auto every = defaults();
  every[11] = 150.0;  // mono_below
  every[12] = 1.3;    // bass_ratio
  auto tight = defaults();
  tight[0] = 0.0;  // size
  tight[1] = 0.2;  // decay
  tight[2] = 0.0;  // predelay
  tight[6] = 1.0;  // modulation
  tight[8] = 1.0;  // early
  auto dry = defaults();
  dry[5] = 0.0;   // diffusion
  dry[8] = 0.0;   // early
  dry[9] = 20.0;  // low_cut off
  dry[10] = 20000.0;
  const std::vector<Case> cases{
      {"piano room", 48000.0, piano_room(), {{9000, 4, 5500.0}, {21000, 0, 0.8}, {21000, 1, 3.5}}, 48000},
      // The low cut glides off at 22000: the high cut alone from there.
      {"no modulation", 44100.0, still, {{7000, 0, 0.9}, {15000, 2, 0.1}, {22000, 9, 20.0}}, 30000},
      {"every stage", 96000.0, every, {{12000, 6, 0.0}, {30000, 6, 0.9}, {30000, 7, 0.3}}, 60000},
      {"tight", 8000.0, tight, {{3000, 0, 0.2}, {5000, 0, 0.0}}, 24000},
      // The shortest diffuser holds fewer frames than the longest stage.
      {"low rate", 22050.0, defaults(), {{6000, 0, 0.0}}, 16000},
      {"no diffusion or early", 48000.0, dry, {{5000, 5, 0.6}, {5000, 8, 0.5}, {9000, 9, 300.0}}, 20000},
  };
  for (const Case& c : cases) {
    const Frames in = input(c.frames, c.rate);
    // Blocks of 5 leave every stage shorter than the wide path's eight
    // frames, so its loops run on their masked tails alone; 77 mixes both.
    for (const std::size_t size : {0u, 1u, 5u, 16u, 77u, 128u, 256u}) {
      std::vector<int> rested_now, rested_before;
      std::vector<std::uint64_t> state_now, state_before;
      const Frames got = render_case<Reverb>(c, in, size, rested_now, state_now);
      const Frames expected = render_case<Reference>(c, in, size, rested_before, state_before);
      EXPECT_EQ(first_difference(expected, got), std::nullopt) << c.name << ", block " << size;
      EXPECT_EQ(rested_now, rested_before) << c.name << ", block " << size;
      EXPECT_EQ(state_now, state_before) << c.name << ", block " << size;
    }
  }
}

TEST(ChainReverbExact, ComesToRestAsBefore) {
  // A short room fed one impulse rests at the same frame as the former code.
  auto v = defaults();
  v[0] = 0.1;
  v[1] = 0.1;
  for (const std::size_t size : {1u, 16u, 256u}) {
    Reverb now(v, 9, 8000.0);
    Reference before(v, 9, 8000.0);
    std::vector<float> a(size, 0.0f), b(size, 0.0f), c(size, 0.0f), d(size, 0.0f);
    a[0] = c[0] = 0.5f;
    std::size_t rest_now = 0, rest_before = 0;
    for (std::size_t i = 0; i < 320000 && (rest_now == 0 || rest_before == 0); i += size) {
      (void)now.process(std::span(a), std::span(b));
      (void)before.process(std::span(c), std::span(d));
      ASSERT_EQ(a, c) << "block " << size << " at " << i;
      ASSERT_EQ(b, d) << "block " << size << " at " << i;
      std::fill(a.begin(), a.end(), 0.0f);
      std::fill(b.begin(), b.end(), 0.0f);
      std::fill(c.begin(), c.end(), 0.0f);
      std::fill(d.begin(), d.end(), 0.0f);
      if (rest_now == 0 && now.rests()) rest_now = i + size;
      if (rest_before == 0 && before.rests()) rest_before = i + size;
    }
    EXPECT_NE(rest_now, 0u) << "block " << size;
    EXPECT_EQ(rest_now, rest_before) << "block " << size;
  }
}

}  // namespace
