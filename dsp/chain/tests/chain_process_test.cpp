/*
 * Runs prepared chains frame by frame and checks the sound and the slot states. The first tests
 * cover resting after silence, output flushing, and mixing dry with wet; the next follow blocks as
 * they are switched off and on, and the last cover idle steps, allocation and repeatability. Many
 * comparisons are exact, so the expected values repeat the chain's own arithmetic in the same
 * precision. Rest and fades are counted in frames, so an extra process call in a test shifts its
 * results.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "dsp/chain/src/chain.h"
#include "test-support/src/alloc_guard.h"

namespace {

using namespace vorn_dsp::chain;
using vorn_base::Frame;

const dynamics::KeyInputs no_keys{};

// Fills all three gain rows by position: the gain in dB, a neutral 0 and the mix.
BlockSpec gain_spec(double db, double mix = 1.0) {
  BlockSpec s = BlockSpec::make(Kind::Gain{}, Field::Attitude);
  s.values = {db, 0.0, mix};
  return s;
}

// Relies on mix being the last row of each kind.
BlockSpec with_mix(Kind k, double mix) {
  BlockSpec s = BlockSpec::make(std::move(k), Field::Attitude);
  s.values.back() = mix;
  return s;
}

Chain make(std::vector<BlockSpec> blocks, double rate = 48000.0) {
  auto c = Chain::prepare(ChainSpec{std::move(blocks), 1}, {rate});
  if (!c) ADD_FAILURE() << message(c.error());
  return std::move(*c);
}

// The power is computed in double and rounded to float once, so exact comparisons with the output
// hold.
const float g6 = static_cast<float>(std::pow(10.0, 6.0 / 20.0));

TEST(ChainProcess, RestsOnTheHundredTwentyEighthSilentFrame) {
  Chain c = make({gain_spec(0.0)});
  for (int i = 0; i < 127; ++i) c.process({}, no_keys);
  EXPECT_FALSE(c.resting());
  EXPECT_EQ(c.silent_frames(), 127u);
  // One sounding frame restarts the count, so the 127 silent frames before it no longer matter.
  c.process({0.25f, 0.0f}, no_keys);
  EXPECT_EQ(c.silent_frames(), 0u);
  for (int i = 0; i < 127; ++i) c.process({}, no_keys);
  EXPECT_FALSE(c.resting());
  EXPECT_EQ(c.process({}, no_keys), Frame{});
  EXPECT_TRUE(c.resting());
  // Entering rest also clears the counter.
  EXPECT_EQ(c.silent_frames(), 0u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(c.process({}, no_keys), Frame{});
  EXPECT_TRUE(c.resting());
}

TEST(ChainProcess, RightChannelAloneKeepsTheChainAwake) {
  Chain c = make({gain_spec(6.0)});
  for (int i = 0; i < 100; ++i) c.process({}, no_keys);
  c.process({0.0f, 0.5f}, no_keys);
  EXPECT_EQ(c.silent_frames(), 0u);
  for (int i = 0; i < 128; ++i) c.process({}, no_keys);
  ASSERT_TRUE(c.resting());
  // The frame that wakes the chain is processed in full, not swallowed: it already carries the 6
  // dB gain.
  const Frame woke = c.process({0.0f, 0.5f}, no_keys);
  EXPECT_FALSE(c.resting());
  EXPECT_EQ(woke.right, 0.5f * g6);
  // A NaN counts as sound.
  for (int i = 0; i < 128; ++i) c.process({}, no_keys);
  ASSERT_TRUE(c.resting());
  c.process({std::nanf(""), 0.0f}, no_keys);
  EXPECT_FALSE(c.resting());
}

TEST(ChainProcess, FlushesTinyAndNonFiniteOutput) {
  // With no blocks the output is the input, so only the final flush can change it.
  Chain empty = make({});
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in, out;
  };
  // Magnitudes up to and including 1e-30 become zero, as do NaN and both infinities; 2e-30 passes
  // unchanged.
  for (const Case c : {Case{1e-31f, 0.0f}, Case{1e-30f, 0.0f}, Case{std::nanf(""), 0.0f}, Case{inf, 0.0f},
                       Case{-inf, 0.0f}, Case{2e-30f, 2e-30f}, Case{-0.5f, -0.5f}}) {
    const Frame y = empty.process({c.in, c.in}, no_keys);
    EXPECT_EQ(y.left, c.out) << c.in;
    EXPECT_EQ(y.right, c.out) << c.in;
  }
  for (int i = 0; i < 128; ++i) empty.process({}, no_keys);
  EXPECT_TRUE(empty.resting());
  EXPECT_TRUE(empty.rests());
}

TEST(ChainProcess, InsertMixIsLinearAndSendMixIsEqualPower) {
  Chain insert = make({gain_spec(6.0, 0.5)});
  const Frame y = insert.process({1.0f, 1.0f}, no_keys);
  // Half of the wet signal plus half of the dry one, about 1.498.
  EXPECT_EQ(y.left, g6 * 0.5f + 0.5f);
  // A send slot at mix 0.5 weighs wet and dry by sin and cos of pi/4; the
  // delay's first frame has no echo yet, so only the dry part sounds.
  Chain send = make({with_mix(Kind::Delay{}, 0.5)});
  ASSERT_TRUE(send.slots()[0].sends);
  const Frame z = send.process({1.0f, -1.0f}, no_keys);
  const float w = 0.70710677f;
  EXPECT_EQ(send.slots()[0].mix_sin, std::sin(0.5 * 1.5707963267948966));
  EXPECT_EQ(static_cast<float>(send.slots()[0].mix_cos), w);
  EXPECT_EQ(z.left, 1.0f * w);
  EXPECT_EQ(z.right, -1.0f * w);
}

TEST(ChainProcess, FlangerLatencyAlignsDryAndWet) {
  // The flanger's wet output holds half its input delayed by eight frames, and
  // its swept copy arrives some 30 frames later (interpolated over 16 taps); at
  // mix 0.5 the dry half must meet the wet half at frame 8.
  Chain chain = make({with_mix(Kind::Flanger{}, 0.5)});
  ASSERT_EQ(chain.latency(), 8u);
  std::vector<float> out;
  // A single impulse on the left makes every arrival visible at its own frame.
  for (std::size_t n = 0; n < 40; ++n) out.push_back(chain.process({n == 0 ? 1.0f : 0.0f, 0.0f}, no_keys).left);
  for (std::size_t n = 0; n < 8; ++n) EXPECT_EQ(out[n], 0.0f) << "frame " << n;
  // The wet path contributes mix 0.5 times its half-level copy, and the dry path 0.5, which makes
  // 0.75 on one frame. If the dry signal were not delayed, its 0.5 would appear at frame 0.
  EXPECT_NEAR(out[8], 0.5f * 0.5f + 0.5f, 1e-6f);
  for (std::size_t n = 9; n < 21; ++n) EXPECT_NEAR(out[n], 0.0f, 1e-6f) << "frame " << n;
}

TEST(ChainProcess, MixGlidesOverThirtyMilliseconds) {
  Chain c = make({gain_spec(6.0)});
  ASSERT_TRUE(c.set(2, 0.0));
  const double k = 1.0 - std::exp(-1.0 / (0.03 * 48000.0));
  double m = 1.0;
  for (int i = 0; i < 10; ++i) {
    const Frame y = c.process({1.0f, 1.0f}, no_keys);
    // The same one-pole step in double as the glide, taken before the output is compared because
    // the first frame already moves the mix. With 0.03 s at 48 kHz the factor is about 1 / 1440.
    m += (0.0 - m) * k;
    EXPECT_EQ(y.left, g6 * static_cast<float>(m) + 1.0f * static_cast<float>(1.0 - m)) << "frame " << i;
  }
}

// Frames until the slot is done after a switch-off, and the outputs on the way.
std::size_t frames_until_done(Chain& c, std::vector<float>& out) {
  // Counting starts at 1, so the result is a number of frames, and 0 means the slot never
  // finished. The bound leaves room for the longest case here, about 4389 frames for the delay.
  for (std::size_t n = 1; n < 5000; ++n) {
    out.push_back(c.process({1.0f, 1.0f}, no_keys).left);
    if (c.slots()[0].done) return n;
  }
  return 0;
}

TEST(ChainSwitching, InsertFadesToDryIn960FramesAndBack) {
  Chain c = make({gain_spec(6.0)});
  c.process({1.0f, 1.0f}, no_keys);
  c.set_on(0, false);
  std::vector<float> out;
  const std::size_t done = frames_until_done(c, out);
  // 960 single-precision steps of 1/960 leave a residue below 1e-5; the next
  // frame clamps it to 0 and completes the switch-off.
  EXPECT_EQ(done, 961u);
  EXPECT_NEAR(out[959], 1.0f, 1e-5f) << "after 960 frames the output is dry";
  for (std::size_t n = 1; n < out.size(); ++n) ASSERT_LE(out[n], out[n - 1]) << "frame " << n;
  // Index 479 is the 480th frame, halfway through the fade, so wet and dry weigh 0.5 each.
  EXPECT_NEAR(out[479], 0.5f * g6 + 0.5f, 1e-4);
  EXPECT_EQ(c.slots()[0].fade, 0.0f);
  EXPECT_EQ(c.process({0.75f, 0.75f}, no_keys).left, 0.75f);  // bypassed

  c.set_on(0, true);
  std::size_t rise = 0;
  float at_960 = 0.0f;
  for (std::size_t n = 1; n < 2000 && rise == 0; ++n) {
    c.process({1.0f, 1.0f}, no_keys);
    // The fade up is also a sum of rounded steps, so at frame 960 it is only near 1 and may need
    // one more frame to reach it exactly.
    if (n == 960) at_960 = c.slots()[0].fade;
    if (c.slots()[0].fade == 1.0f) rise = n;
  }
  EXPECT_NEAR(at_960, 1.0f, 1e-5f);
  EXPECT_LE(rise, 961u);
  EXPECT_FALSE(c.slots()[0].done);
  EXPECT_EQ(c.process({1.0f, 1.0f}, no_keys).left, g6);
}

TEST(ChainSwitching, SendSlotFadesItsInputAndRingsOut) {
  // A 10 ms delay without feedback: tail (0.01 * 1.07 * 2 + 0.05) * 48000 frames.
  BlockSpec echo = with_mix(Kind::Delay{}, 0.5);
  echo.values[0] = 0.01;
  echo.values[1] = 0.0;
  Chain c = make({echo});
  // (0.0214 + 0.05) * 48000 is 3427.2, cut to whole frames.
  ASSERT_EQ(c.tails()[0], 3427u);
  c.set_on(0, false);
  const float w = 0.70710677f;
  const Frame first = c.process({1.0f, 1.0f}, no_keys);
  // The fade moves before it is used, so the first frame already sees one step less than full.
  const float f = 1.0f - c.fade_step();
  // The dry part rises towards full level as the delay's input fades (no echo yet).
  EXPECT_EQ(first.left, 1.0f * (1.0f - f + w * f));
  std::vector<float> out;
  // The extra 1 counts the frame processed before the helper was called.
  const std::size_t done = frames_until_done(c, out) + 1;
  // About 961 frames of fade, then tail + 1 frames counted at fade 0.
  EXPECT_GE(done, 960u + 3427u + 1u);
  EXPECT_LE(done, 961u + 3427u + 1u);
  EXPECT_EQ(out.back(), 1.0f) << "the echo has played out; only the dry input is left";
}

TEST(ChainSwitching, SilencedSlotIsBypassedAtOnceAndRestTestFollowsDone) {
  Chain c = make({gain_spec(6.0), gain_spec(0.0)});
  // Skips the fade: the slot is done at once, and the next frame passes through without the 6 dB.
  c.silence_now(0);
  EXPECT_EQ(c.process({1.0f, 1.0f}, no_keys).left, 1.0f);
  // A finished slot and a fully switched-on slot both count as settled; a slot in the middle of a
  // fade does not.
  EXPECT_TRUE(c.rests());
  c.set_on(1, false);  // fading out: not at rest
  EXPECT_FALSE(c.rests());
}

TEST(ChainIdle, RestingChainRunsOnlyTheIdleStepOfSwitchedOnBlocks) {
  Chain c = make({gain_spec(0.0), gain_spec(0.0)});
  c.silence_now(1);
  ASSERT_TRUE(c.set(0, -60.0));
  // Address 3 is the gain of the second block, since each gain block has three rows. Both blocks
  // get the same new target, so only their on state can explain a difference.
  ASSERT_TRUE(c.set(3, -60.0));
  for (int i = 0; i < 128; ++i) c.process({}, no_keys);
  ASSERT_TRUE(c.resting());
  const auto& on = std::get<chorus::Gain>(c.slots()[0].block.state());
  const auto& off = std::get<chorus::Gain>(c.slots()[1].block.state());
  // Read after the chain rests, since the glide has already moved during the 128 silent frames
  // before that.
  const double before = on.gain_db().current;
  for (int i = 0; i < 64; ++i) ASSERT_EQ(c.process({}, no_keys), Frame{});
  EXPECT_LT(on.gain_db().current, before);  // the switched-on block's glide moves on
  EXPECT_EQ(off.gain_db().current, 0.0);    // the switched-off block is untouched
}

// Eq, saturation and compressor at rest while the reverb after them still
// rings: they take their resting steps, and every output keeps the bits of
// the chain that runs each block on every frame.
TEST(ChainIdle, QuietSlotsRestWhileALaterReverbRingsWithTheBitsOfTheFullRun) {
  auto chain = [] {
    return make({BlockSpec::make(Kind::Eq{{EqBand{}, EqBand{}}}, Field::Attitude), with_mix(Kind::Saturation{2, 0}, 1.0),
                 BlockSpec::make(Kind::Compressor{dynamics::KeySource::own(), 1}, Field::Attitude),
                 with_mix(Kind::Reverb{}, 0.3)});
  };
  Chain resting = chain();
  Chain plain = chain();
  // This chain is the reference that runs each block in full.
  plain.set_slot_rest(false);
  std::vector<Frame> a(256);
  std::vector<Frame> b(256);
  bool rang_while_resting = false;
  for (std::uint32_t block = 0; block < 300; ++block) {
    for (std::uint32_t i = 0; i < 256; ++i) {
      // Noise derived from the frame number through wrapping 32-bit arithmetic, so both chains get
      // the same input on every run.
      std::uint32_t h = (block * 256 + i) * 2654435761u;
      h ^= h >> 15;
      // Noise within about 0.2 of zero for 8 * 256 = 2048 frames, then silence for the rest of the
      // 76800 frames, in which the reverb rings out.
      const float x = block < 8 ? 0.4f * (static_cast<float>(h & 0xffff) / 65536.0f - 0.5f) : 0.0f;
      a[i] = b[i] = {x, -0.5f * x};
    }
    resting.process_block(a);
    plain.process_block(b);
    bool sounding = false;
    for (std::uint32_t i = 0; i < 256; ++i) {
      // Comparing bits is stricter than comparing floats: it also tells 0 from -0.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(a[i]), std::bit_cast<std::uint64_t>(b[i])) << block << " " << i;
      sounding = sounding || a[i].left != 0.0f || a[i].right != 0.0f;
    }
    const auto slots = resting.slots();
    // Guards against an empty pass: identical output proves something only if the first three
    // slots did idle while sound was still coming out.
    if (sounding && slots[0].idled > 0 && slots[1].idled > 0 && slots[2].idled > 0) rang_while_resting = true;
  }
  EXPECT_TRUE(rang_while_resting);
  for (const Slot& s : plain.slots()) EXPECT_EQ(s.idled, 0u);
}

TEST(ChainRealtime, ProcessSetAndIdleDoNotAllocate) {
  Chain c = make({gain_spec(3.0, 0.7), with_mix(Kind::Delay{}, 0.4), with_mix(Kind::Saturation{2, 0}, 0.5),
                  BlockSpec::make(Kind::Eq{{EqBand{}, EqBand{}}}, Field::Attitude)});
  // The chain is built before the guard, because preparation may allocate; everything an audio
  // thread calls afterwards may not.
  VORN_EXPECT_NO_ALLOC({
    for (int i = 0; i < 2000; ++i) {
      // Sound for 500 frames and silence after that, while the delay is switched off at frame 200
      // and on again at 1500, so the fade paths run under the guard too.
      const float x = i < 500 ? 0.25f * static_cast<float>(i % 7) : 0.0f;
      c.process({x, -x}, no_keys);
      if (i == 100) (void)c.set(0, -3.0);
      if (i == 200) c.set_on(1, false);
      if (i == 1500) c.set_on(1, true);
    }
    c.release_sources();
    (void)c.rests();
    (void)c.drawbar_levels();
    (void)c.bar_motor();
  });
}

TEST(ChainProcess, RepeatsBitForBit) {
  // Each call builds a new chain with the same seed and makes the same parameter change at frame
  // 700, so any leftover or uninitialized state would make the two runs differ.
  auto run = [] {
    Chain c = make({gain_spec(4.5, 0.6), with_mix(Kind::Amp{}, 0.3)});
    std::vector<Frame> out;
    for (int i = 0; i < 3000; ++i) {
      const float x = std::sin(static_cast<float>(i) * 0.01f);
      if (i == 700) (void)c.set(1, 0.4);
      out.push_back(c.process({x, 0.5f * x}, no_keys));
    }
    return out;
  };
  EXPECT_EQ(run(), run());
}

}  // namespace
