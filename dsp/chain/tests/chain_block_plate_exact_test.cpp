// The plate's exact bits, frame path and block path alike: hashes of its
// output and its rest over fixed inputs, settings and block sizes, recorded
// from the code it replaced where the two agreed bit for bit. Never update
// them to make a change pass.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "dsp/chain/src/plate.h"
#include "dsp/chain/tests/chain_block_support.h"

namespace {

using vorn_dsp::chain::plate::Plate;
using namespace vorn_test::chain_block;

// decay, predelay, damping, damping_hz, low_cut, width, mix
std::vector<double> defaults() { return {2.4, 0.01, 0.5, 5000, 120, 1, 1}; }

struct Change {
  std::size_t frame;
  std::size_t param;
  double value;
};

// Blocks longer than the shortest line (57 frames at 8 kHz, 341 at 48 kHz)
// and blocks that end between two control steps.
constexpr std::size_t block_sizes[] = {0, 1, 7, 64, 256, 1000, 4096};

struct Case {
  const char* name;
  double rate;
  std::vector<double> values;
  std::vector<Change> changes;
  std::size_t frames;
  // One a block size, in the order of block_sizes.
  std::array<std::uint64_t, std::size(block_sizes)> hashes;
};

// Two tones with clicks, an impulse after a gap, a NaN and an infinity, then
// silence long enough for the shorter plates to come to rest.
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

// The hash of one render in blocks of `size` (0: frame by frame), settings
// applied at their frames, and a reset after the frame that is not finite
// where the block stops, as the chain does: the output frames, then whether
// it rests at every 4096th frame.
std::uint64_t render_hash(const Case& c, const Frames& in, std::size_t size) {
  Plate p(c.values, vorn_base::ProcessSpec{c.rate});
  std::vector<int> rested;
  std::vector<float> left(in.size()), right(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    left[i] = in[i][0];
    right[i] = in[i][1];
  }
  std::size_t next = 0;
  auto settle = [&](std::size_t upto) {
    for (; next < c.changes.size() && c.changes[next].frame <= upto; ++next) p.set(c.changes[next].param, c.changes[next].value);
  };
  std::size_t i = 0;
  std::size_t sampled = 0;
  while (i < in.size()) {
    settle(i);
    if (size == 0) {
      p.process(left[i], right[i]);
      if (!(std::isfinite(left[i]) && std::isfinite(right[i]))) p.reset();
      ++i;
    } else {
      const std::size_t n = std::min(size, in.size() - i);
      const std::size_t done = p.process(std::span(left).subspan(i, n), std::span(right).subspan(i, n));
      i += done;
      if (!(std::isfinite(left[i - 1]) && std::isfinite(right[i - 1]))) p.reset();
    }
    if (i >= sampled) {
      rested.push_back(p.rests() ? 1 : 0);
      sampled += 4096;
    }
  }
  Hash h;
  for (std::size_t k = 0; k < in.size(); ++k) {
    h.add(left[k]);
    h.add(right[k]);
  }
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
    const Frames in = input(c.frames, c.rate);
    for (std::size_t b = 0; b < std::size(block_sizes); ++b) {
      EXPECT_EQ(hex(render_hash(c, in, block_sizes[b])), hex(c.hashes[b])) << c.name << ", block " << block_sizes[b];
    }
  }
}

}  // namespace
