// Send blocks (reverberant kinds) through the chain: equal-power mix, ringing
// out after switch-off, state kept when switched on again, tails.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/chain/src/chain.h"

namespace {

using namespace vorn_dsp::chain;
using vorn_base::Frame;

// A short reverb: size 0, predelay 0, decay 0.1 s; tail (0.3 * 0.07311 + 0.2) * rate.
BlockSpec short_reverb(double mix) {
  BlockSpec s = BlockSpec::make(Kind::Reverb{}, Field::Environment);
  s.values[0] = 0.0;
  s.values[1] = 0.1;
  s.values[2] = 0.0;
  // The mix is addressed as the last value, whatever the number of parameters before it.
  s.values.back() = mix;
  return s;
}

Chain make(std::vector<BlockSpec> blocks, double rate = 48000.0) {
  auto c = Chain::prepare(ChainSpec{std::move(blocks), 21}, {rate});
  if (!c) ADD_FAILURE() << message(c.error());
  return std::move(*c);
}

// Repeatable test signal bounded by 0.3. Callers shift n by 3 or 7 for the right channel, so the
// two sides differ.
float noise(int n) { return 0.3f * std::sin(static_cast<float>(n) * 0.37f) * std::cos(static_cast<float>(n) * 0.011f); }

BlockSpec with_value(Kind k, std::size_t param, double v) {
  BlockSpec s = BlockSpec::make(std::move(k), Field::Environment);
  s.values[param] = v;
  return s;
}

TEST(ChainSends, TailsOfSpaceKindsAt48k) {
  struct Case {
    BlockSpec spec;
    std::uint64_t tail;
  };
  // Lengths are in frames, so they hold for 48 kHz only: 24000 is half a second. The flanger rows
  // with parameter 3 at 0.5 and -0.5 expect one tail, so its sign must not change the length.
  const Case cases[] = {
      {BlockSpec::make(Kind::Delay{}, Field::Environment), 255858},
      {with_value(Kind::Delay{}, 1, 0.0), 40920},
      {BlockSpec::make(Kind::Flanger{}, Field::Attitude), 3008},
      {with_value(Kind::Flanger{}, 3, 0.5), 21182},
      {with_value(Kind::Flanger{}, 3, -0.5), 21182},
      {BlockSpec::make(Kind::Rotary{}, Field::Attitude), 1472},
      {BlockSpec::make(Kind::Chorus{}, Field::Attitude), 2048},
      {BlockSpec::make(Kind::Motion{}, Field::Attitude), 24000},
      {BlockSpec::make(Kind::Motor{}, Field::Attitude), 2400},
      {BlockSpec::make(Kind::Reverb{}, Field::Environment), 176338},
      {BlockSpec::make(Kind::Plate{}, Field::Environment), 727200},
      {BlockSpec::make(Kind::Soundboard{}, Field::Attitude), 80160},
      {short_reverb(0.5), 10652},
  };
  for (const Case& c : cases) {
    Chain chain = make({c.spec});
    if (chain.slots()[0].block.pending()) continue;
    EXPECT_EQ(chain.tails()[0], c.tail) << c.spec.kind.name();
  }
}

TEST(ChainSends, SwitchedOffReverbRingsOutItsTailThenBypasses) {
  Chain chain = make({short_reverb(0.5)});
  ASSERT_TRUE(chain.slots()[0].sends);
  const std::uint64_t tail = chain.tails()[0];
  // Fills the reverb with sound first, so there is something to ring out when it is switched off.
  for (int n = 0; n < 4000; ++n) chain.process({noise(n), noise(n + 7)}, {});
  chain.set_on(0, false);
  std::size_t done = 0;
  // Counting from 1 makes done the number of frames processed, and leaves 0 to mean that the flag
  // was not raised within the limit. With a tail of 10652 the accepted values are 11613 and 11614.
  for (std::size_t n = 1; n < 40000 && done == 0; ++n) {
    // The input stays at 0.5, so the countdown has to finish while sound is still arriving.
    chain.process({0.5f, 0.5f}, {});
    if (chain.slots()[0].done) done = n;
  }
  // About 961 frames of fade (single-precision steps), then tail + 1 frames counted at fade 0.
  EXPECT_GE(done, 960 + tail + 1);
  EXPECT_LE(done, 961 + tail + 1);
  // The comparison is exact: a finished block must hand the input through without any gain or
  // rounding.
  EXPECT_EQ(chain.process({0.5f, -0.25f}, {}), (Frame{0.5f, -0.25f})) << "done: bypassed";
}

TEST(ChainSends, SwitchingOnDuringTheRingOutKeepsTheTail) {
  Chain chain = make({short_reverb(1.0)});
  for (int n = 0; n < 4000; ++n) chain.process({noise(n), noise(n + 3)}, {});
  chain.set_on(0, false);
  // 1000 silent frames outlast the fade of about 961 but use up only a few dozen of the 10652 tail
  // frames, which gives the state wanted here: fade 0 and not yet done.
  for (int n = 0; n < 1000; ++n) chain.process({}, {});
  ASSERT_EQ(chain.slots()[0].fade, 0.0f);
  ASSERT_FALSE(chain.slots()[0].done);
  const Frame ringing = chain.process({}, {});
  EXPECT_NE(ringing.left, 0.0f) << "the switched-off reverb still rings";
  chain.set_on(0, true);
  // The input is silent, so a nonzero output can only come from what the reverb still holds.
  // Clearing it on switch-on would give 0 here.
  const Frame kept = chain.process({}, {});
  EXPECT_NE(kept.left, 0.0f) << "switching on again keeps the reverb's state";
}

TEST(ChainSends, NeverRestingSpaceKindsKeepTheChainAwake) {
  for (Kind k : {Kind(Kind::Soundboard{}), Kind(Kind::StringResonance{}), Kind(Kind::Spring{})}) {
    Chain chain = make({BlockSpec::make(k, Field::Environment)});
    if (chain.slots()[0].block.pending()) continue;
    // The chain gets silence from its first frame, so it is the kind of block, not leftover sound,
    // that must keep it awake.
    for (int n = 0; n < 1024; ++n) chain.process({}, {});
    EXPECT_FALSE(chain.resting()) << k.name();
  }
}

TEST(ChainSends, ImpulseWithoutDataIsRefused) {
  // The refusal has to come from prepare itself, before a chain exists to process anything.
  auto c = Chain::prepare(ChainSpec{{BlockSpec::make(Kind::Impulse{}, Field::Environment)}, 0}, {48000.0});
  ASSERT_FALSE(c);
  EXPECT_EQ(message(c.error()), "the impulse response is empty or longer than the convolver allows");
}

}  // namespace
