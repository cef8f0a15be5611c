// The reverb's exact bits, frame path and block path alike: hashes of its
// output, its rest and its modulation over fixed inputs, settings and block
// sizes, recorded from the code it replaced where the two agreed bit for bit.
// Never update them to make a change pass.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "dsp/chain/src/reverb.h"
#include "dsp/chain/tests/chain_block_support.h"

namespace {

using vorn_dsp::chain::reverb::BlockPath;
using vorn_dsp::chain::reverb::Reverb;
using namespace vorn_test::chain_block;

// size, decay, predelay, damping, damping_hz, diffusion, modulation, width,
// early, low_cut, high_cut, mono_below, bass_ratio, mix
std::vector<double> defaults() { return {0.5, 1.8, 0.02, 0.4, 4500, 0.7, 0.3, 1, 0.3, 80, 12000, 20, 1, 0.25}; }
// The piano's room at its default macros.
std::vector<double> piano_room() { return {0.44, 1.7, 0.0144, 0.45, 7600, 0.8, 0.15, 1, 0.15, 120, 12000, 20, 1, 0.17}; }

constexpr std::size_t block_sizes[] = {0, 1, 5, 16, 77, 128, 256};

using Case = ExactCase<std::size(block_sizes)>;

// The modulation's phases and sines bit for bit: doubles that reach the
// output only through rounding to floats, so a fault there could hide.
void trail(const Reverb& r, std::vector<std::uint64_t>& out) {
  for (const double x : r.phases()) out.push_back(std::bit_cast<std::uint64_t>(x));
  for (const double x : r.sines()) out.push_back(std::bit_cast<std::uint64_t>(x));
}

// The hash of one render by render_exact: the output frames, then whether it
// rests at every 4096th frame, then the modulation after the first block
// past every 1024th.
std::uint64_t render_hash(const Case& c, const Frames& in, std::size_t size, BlockPath path) {
  Reverb r(c.values, 5, vorn_base::ProcessSpec{c.rate});
  r.use(path);
  std::vector<int> rested;
  std::vector<std::uint64_t> state;
  std::size_t sampled = 0;
  const std::vector<float> out = render_exact(r, in, c.changes, size, [&](std::size_t i) {
    if (i % 4096 == 0) rested.push_back(r.rests() ? 1 : 0);
    if (i >= sampled) {
      trail(r, state);
      sampled += 1024;
    }
  });
  Hash h;
  for (const float v : out) h.add(v);
  for (const int x : rested) h.add_bits(static_cast<std::uint64_t>(x), 1);
  for (const std::uint64_t x : state) h.add_bits(x, 8);
  return h.h;
}

TEST(ChainReverbExact, RendersItsPinnedBits) {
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
      {"piano room", 48000.0, piano_room(), {{9000, 4, 5500.0}, {21000, 0, 0.8}, {21000, 1, 3.5}}, 48000,
       {0x6ea3898bed1f5b81ull, 0x6ea3898bed1f5b81ull, 0xb7dbadef57717fd1ull, 0x4f8299586f87cb9eull,
        0x5bee74d1c5eb79e3ull, 0x2702814f48e1eb24ull, 0xa410688be51b9de0ull}},
      // The low cut glides off at 22000: the high cut alone from there.
      {"no modulation", 44100.0, still, {{7000, 0, 0.9}, {15000, 2, 0.1}, {22000, 9, 20.0}}, 30000,
       {0xdebd0ff5e06c24c3ull, 0xdebd0ff5e06c24c3ull, 0x6a34d5b3434d64e8ull, 0x7c0215e28ec51258ull,
        0x0b8af83538d9bbbeull, 0xec81a78fa7d065b8ull, 0x70656575c22ffff3ull}},
      {"every stage", 96000.0, every, {{12000, 6, 0.0}, {30000, 6, 0.9}, {30000, 7, 0.3}}, 60000,
       {0xfff1442f95c09036ull, 0xfff1442f95c09036ull, 0xa9844eaa594b4c57ull, 0x5eaaa3121ccc33aaull,
        0xbc3f2f6cd2ee55a4ull, 0xfd46f132e3474d09ull, 0xa69c8e550719ab95ull}},
      {"tight", 8000.0, tight, {{3000, 0, 0.2}, {5000, 0, 0.0}}, 24000,
       {0xab492c8f381dc8b6ull, 0xab492c8f381dc8b6ull, 0xe12268196542e0d6ull, 0x59a8426fe67853ebull,
        0x09aa0f74bc2c094eull, 0x13aee34f4cd3d447ull, 0xc9aa17d289e8f4c8ull}},
      // The shortest diffuser holds fewer frames than the longest stage.
      {"low rate", 22050.0, defaults(), {{6000, 0, 0.0}}, 16000,
       {0x44d5e3c006496aedull, 0x44d5e3c006496aedull, 0xac2b5f33d29bff4bull, 0xa4d23ccf0c654a0full,
        0xbfbe6e5aa465fec7ull, 0xea91b045ef37de44ull, 0x3e5a168e518f3ea4ull}},
      {"no diffusion or early", 48000.0, dry, {{5000, 5, 0.6}, {5000, 8, 0.5}, {9000, 9, 300.0}}, 20000,
       {0xa3090330a65c48c1ull, 0xa3090330a65c48c1ull, 0xf22b71332a228903ull, 0x48908e41751ed14dull,
        0xad35ffdf6308d9fdull, 0xcc1bac40abd916cfull, 0x7d51bdc866b9ed04ull}},
  };
  // Every compiled form of the block path this CPU runs, not only the one
  // chosen at load, gives the same bits.
  for (const BlockPath path : {BlockPath::Wide, BlockPath::Avx2, BlockPath::Baseline}) {
    if (!vorn_dsp::chain::reverb::runs(path)) continue;
    for (const Case& c : cases) {
      const Frames in = exact_input(c.frames, c.rate);
      // Blocks of 5 leave every stage shorter than the wide path's eight
      // frames, so its loops run on their masked tails alone; 77 mixes both.
      for (std::size_t b = 0; b < std::size(block_sizes); ++b) {
        EXPECT_EQ(hex(render_hash(c, in, block_sizes[b], path)), hex(c.hashes[b]))
            << c.name << ", block " << block_sizes[b] << ", " << name(path);
      }
    }
  }
}

TEST(ChainReverbExact, TheTimedChoiceIsAFormThisCpuRunsAndHoldsForTheProcess) {
  const BlockPath chosen = vorn_dsp::chain::reverb::chosen_block_path();
  EXPECT_TRUE(vorn_dsp::chain::reverb::runs(chosen)) << name(chosen);
  EXPECT_EQ(vorn_dsp::chain::reverb::chosen_block_path(), chosen);
}

TEST(ChainReverbExact, ComesToRestAtItsPinnedFrame) {
  // A short room fed one impulse: the frame it rests at and the hash of its
  // output up to there.
  auto v = defaults();
  v[0] = 0.1;
  v[1] = 0.1;
  struct Rest {
    std::size_t block;
    std::size_t frame;
    std::uint64_t hash;
  };
  for (const Rest& e : {Rest{1, 12358, 0x7658d266b3864e32ull}, Rest{16, 12368, 0xea99150febb0bcb2ull},
                        Rest{256, 12544, 0x999ae210800f08b2ull}}) {
    Reverb r(v, 9, vorn_base::ProcessSpec{8000.0});
    std::vector<float> a(e.block, 0.0f), b(e.block, 0.0f);
    a[0] = 0.5f;
    std::size_t rest = 0;
    Hash h;
    for (std::size_t i = 0; i < 320000 && rest == 0; i += e.block) {
      (void)r.process(std::span(a), std::span(b));
      for (std::size_t k = 0; k < e.block; ++k) {
        h.add(a[k]);
        h.add(b[k]);
      }
      std::fill(a.begin(), a.end(), 0.0f);
      std::fill(b.begin(), b.end(), 0.0f);
      if (r.rests()) rest = i + e.block;
    }
    EXPECT_EQ(rest, e.frame) << "block " << e.block;
    EXPECT_EQ(hex(h.h), hex(e.hash)) << "block " << e.block;
  }
}

}  // namespace
