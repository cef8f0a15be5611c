// The plate's exact bits, frame path and block path alike: hashes of its
// output and its rest over fixed inputs, settings and block sizes, recorded
// from the code it replaced where the two agreed bit for bit. Never update
// them to make a change pass.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "dsp/chain/src/plate.h"
#include "dsp/chain/tests/chain_block_support.h"

namespace {

using vorn_dsp::chain::plate::Plate;
using namespace vorn_test::chain_block;

// decay, predelay, damping, damping_hz, low_cut, width, mix
std::vector<double> defaults() { return {2.4, 0.01, 0.5, 5000, 120, 1, 1}; }

// Blocks longer than the shortest line (57 frames at 8 kHz, 341 at 48 kHz)
// and blocks that end between two control steps.
constexpr std::size_t block_sizes[] = {0, 1, 7, 64, 256, 1000, 4096};

using Case = ExactCase<std::size(block_sizes)>;

// The hash of one render by render_exact: the output frames, then whether it
// rests after the first block past every 4096th frame.
std::uint64_t render_hash(const Case& c, const Frames& in, std::size_t size) {
  Plate p(c.values, vorn_base::ProcessSpec{c.rate});
  std::vector<int> rested;
  std::size_t sampled = 0;
  const std::vector<float> out = render_exact(p, in, c.changes, size, [&](std::size_t i) {
    if (i >= sampled) {
      rested.push_back(p.rests() ? 1 : 0);
      sampled += 4096;
    }
  });
  Hash h;
  for (const float v : out) h.add(v);
  for (const int x : rested) h.add_bits(static_cast<std::uint64_t>(x), 1);
  return h.h;
}

TEST(ChainPlateExact, RendersItsPinnedBits) {
  auto short_plate = defaults();
  short_plate[0] = 0.3;  // decay
  short_plate[1] = 0.0;  // predelay
  short_plate[5] = 0.4;  // width
  auto dark = defaults();
  dark[2] = 1.0;     // damping
  dark[3] = 900.0;   // damping_hz
  dark[4] = 20.0;    // low_cut
  const std::vector<Case> cases{
      // A predelay change crossfades; decay, damping and width glide.
      {"defaults", 48000.0, defaults(), {{9000, 1, 0.04}, {21000, 0, 0.8}, {21000, 2, 0.1}, {30000, 5, 0.2}}, 48000,
       {0xca6b24892b49c93full, 0xca6b24892b49c93full, 0xca6b24892b49c93full, 0xdd8768539226cc66ull,
        0x02ed6781c105f5a7ull, 0xfef026c4528d526bull, 0x28625b4bc486834cull}},
      {"short", 8000.0, short_plate, {{3000, 4, 400.0}, {5000, 3, 2500.0}, {7000, 1, 0.002}}, 24000,
       {0x818288f53269bf04ull, 0x818288f53269bf04ull, 0x818288f53269bf04ull, 0x531f29a6e97603eaull,
        0x879bd18f3eeef8afull, 0x8a2c03f53751bdafull, 0x6582400e87df0d41ull}},
      {"dark", 44100.0, dark, {{6000, 0, 6.0}, {15000, 1, 0.12}}, 30000,
       {0x8f643317c131bbc0ull, 0x8f643317c131bbc0ull, 0x67ffe59541ad6c97ull, 0xbdcf2019e428d5c4ull,
        0x6273d5185bf38b99ull, 0x8f643317c131bbc0ull, 0xf0eee72f21351458ull}},
      {"high rate", 96000.0, defaults(), {{12000, 4, 600.0}, {20000, 1, 0.0}}, 40000,
       {0x0adf47dfa80d2fb9ull, 0x0adf47dfa80d2fb9ull, 0xd3ee6dd145ea6d82ull, 0x53f03982131914b6ull,
        0x70c480b58305ac2dull, 0xfe3064b52abdc556ull, 0xeb6d911c38128973ull}},
  };
  for (const Case& c : cases) {
    const Frames in = exact_input(c.frames, c.rate);
    for (std::size_t b = 0; b < std::size(block_sizes); ++b) {
      EXPECT_EQ(hex(render_hash(c, in, block_sizes[b])), hex(c.hashes[b])) << c.name << ", block " << block_sizes[b];
    }
  }
}

}  // namespace
