// The equaliser's block path against its frame path, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "dsp/chain/src/eq.h"
#include "dsp/chain/tests/chain_block_support.h"
#include "test-support/src/alloc_guard.h"

namespace {

using vorn_dsp::chain::EqBand;
using vorn_dsp::chain::EqShape;
using vorn_dsp::chain::eq::Eq;
using namespace vorn_test::chain_block;

EqBand band(EqShape s, std::uint8_t slope = 12) { return EqBand{static_cast<std::uint8_t>(s), slope}; }

// The frame path defines the right answer. The input runs through a tone, silence and very loud
// samples while the first band glides, so a block path that took a different shortcut in one of
// those stretches would show a first difference.
TEST(ChainEqBlock, BlocksMatchFramesOverGlidesSilenceAndLoudInput) {
  // Two shelves (the piano's tone), a steep pair of four stages, and five
  // bands of seven stages (past the lanes' unrolled counts).
  struct Case {
    const char* name;
    std::vector<EqBand> bands;
  };
  // A 24 dB high-pass or low-pass takes two stages and the other shapes one, so the steep pair has
  // 2 + 2 = 4 and the five bands have 2 + 1 + 1 + 2 + 1 = 7.
  const std::vector<Case> cases{
      {"shelves", {band(EqShape::LowShelf), band(EqShape::HighShelf)}},
      {"steep pair", {band(EqShape::Highpass, 24), band(EqShape::Lowpass, 24)}},
      {"five bands",
       {band(EqShape::Highpass, 24), band(EqShape::Peak), band(EqShape::Bandpass), band(EqShape::Lowpass, 24),
        band(EqShape::LowShelf)}},
  };
  Frames in = sine(6000, 330.0, 48000.0, 0.3);
  for (std::size_t i = 1200; i < 2400; ++i) in[i] = {0.0f, 0.0f};
  // The left channel flips sign on each frame, the fastest change the rate allows, while the right
  // holds a constant 25, so the two channels stress the filters differently.
  for (std::size_t i = 2400; i < 3000; ++i) in[i] = {i % 2 == 0 ? 30.0f : -30.0f, 25.0f};
  for (const Case& c : cases) {
    std::vector<double> values;
    for (std::size_t b = 0; b < c.bands.size(); ++b) {
      // Bands sit at 200 Hz, 400 Hz and so on up to 1000 Hz, with gains alternating between 6 and
      // -9 dB.
      values.push_back(200.0 * static_cast<double>(b + 1));
      values.push_back(0.9);
      values.push_back(b % 2 == 0 ? 6.0 : -9.0);
    }
    values.push_back(1.0);
    // Glides of every row of the first band, at frames every block size
    // below reaches alike.
    auto settings = [](Eq& e, std::size_t frame) {
      if (frame == 1001) {
        e.set(0, 5000.0);
        e.set(1, 4.0);
        e.set(2, -18.0);
      }
      if (frame == 4004) e.set(0, 40.0);
    };
    Eq framed(values, c.bands, vorn_base::ProcessSpec{48000.0});
    Frames expected = in;
    for (std::size_t i = 0; i < in.size(); ++i) {
      settings(framed, i);
      framed.process(expected[i][0], expected[i][1]);
    }
    for (const std::size_t size : {1u, 77u, 128u, 256u}) {
      Eq blocked(values, c.bands, vorn_base::ProcessSpec{48000.0});
      const Frames got = render_blocks(blocked, in, 1, [&](std::size_t frame) { settings(blocked, frame); });
      EXPECT_EQ(first_difference(expected, got), std::nullopt) << c.name << ", frames one by one";
      Eq sized(values, c.bands, vorn_base::ProcessSpec{48000.0});
      // Cursor over the frames whose settings have been applied. It carries over from block to
      // block, so a change is made once.
      std::size_t next = 0;
      // Settings land at a block's start: the reference sets them at those
      // frames too.
      Eq framed_at(values, c.bands, vorn_base::ProcessSpec{48000.0});
      Frames want = in;
      for (std::size_t i = 0; i < in.size(); ++i) {
        // Applies the changes due anywhere inside the block before its first frame. With 128
        // frames the change at 1001 lands at 896, with 256 at 768, and with 77 exactly at 1001,
        // since 13 * 77 = 1001.
        if (i % size == 0)
          for (std::size_t k = i; k < std::min(i + size, in.size()); ++k) settings(framed_at, k);
        framed_at.process(want[i][0], want[i][1]);
      }
      const Frames block_got = render_blocks(sized, in, size, [&](std::size_t frame) {
        for (; next < std::min(frame + size, in.size()); ++next) settings(sized, next);
      });
      EXPECT_EQ(first_difference(want, block_got), std::nullopt) << c.name << ", block " << size;
    }
  }
}

// The block call returns how many frames it processed, counting the one that went bad, so a caller
// can tell where it stopped.
TEST(ChainEqBlock, StopsAfterTheFirstFrameThatIsNotFinite) {
  const std::vector<EqBand> bands{band(EqShape::LowShelf), band(EqShape::Peak)};
  const std::vector<double> values{180, 0.7, 6, 1000, 1, 12, 1};
  Eq framed(values, bands, vorn_base::ProcessSpec{48000.0});
  Eq blocked(values, bands, vorn_base::ProcessSpec{48000.0});
  std::vector<float> left(100, 0.25f), right(100, -0.25f);
  // One channel is enough to stop the block; the right stays finite.
  left[40] = std::numeric_limits<float>::infinity();
  Frames expected(41);
  for (std::size_t i = 0; i < 41; ++i) {
    expected[i] = {left[i], right[i]};
    framed.process(expected[i][0], expected[i][1]);
  }
  std::size_t done = 0;
  VORN_EXPECT_NO_ALLOC(done = blocked.process(std::span(left), std::span(right)));
  // The bad sample is at index 40, so 41 frames are done. The reference above runs the same 41 and
  // no more, which leaves both filters with equal histories.
  ASSERT_EQ(done, 41u);
  Frames got(41);
  for (std::size_t i = 0; i < 41; ++i) got[i] = {left[i], right[i]};
  EXPECT_EQ(first_difference(expected, got), std::nullopt);
  // The state left behind is the frame path's: both go on alike after a reset.
  framed.reset();
  blocked.reset();
  const Frames tail = sine(300, 90.0, 48000.0, 0.5);
  // 300 frames do not divide evenly by 64, so the comparison also covers a remainder of 44 frames
  // after four full blocks.
  EXPECT_EQ(first_difference(render(framed, tail), render_blocks(blocked, tail, 64, [](std::size_t) {})), std::nullopt);
}

}  // namespace
