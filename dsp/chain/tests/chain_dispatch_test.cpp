// The chain running the real blocks: latency alignment, tails, rest and reset
// as the chain sees them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "dsp/chain/src/chain.h"
#include "test-support/src/alloc_guard.h"

namespace {

using namespace vorn_dsp::chain;
using vorn_base::Frame;

const dynamics::KeyInputs no_keys{};

// A negative mix keeps the kind's default; otherwise it replaces the last value, which is where
// the mix sits.
BlockSpec block(Kind k, double mix = -1.0) {
  BlockSpec s = BlockSpec::make(std::move(k), Field::Attitude);
  if (mix >= 0.0) s.values.back() = mix;
  return s;
}

Chain make(std::vector<BlockSpec> blocks, double rate = 48000.0) {
  // 11 is the chain seed, fixed so that blocks with noise behave the same on each run.
  auto c = Chain::prepare(ChainSpec{std::move(blocks), 11}, {rate});
  if (!c) ADD_FAILURE() << message(c.error());
  return std::move(*c);
}

bool built(const Chain& c) {
  for (const Slot& s : c.slots())
    if (s.block.pending()) return false;
  return true;
}

Kind eq1() { return Kind::Eq{{EqBand{4, 12}}}; }

TEST(ChainDispatch, LimiterLatencyAlignsDryAndWet) {
  struct Case {
    double rate;
    std::uint32_t latency;
  };
  // The three latencies fit 1.5 ms plus a constant 15 frames: 72 + 15, 144 + 15 and 12 + 15.
  for (const Case c : {Case{48000.0, 87}, Case{96000.0, 159}, Case{8000.0, 27}}) {
    Chain chain = make({block(Kind::Limiter{}, 0.5)}, c.rate);
    ASSERT_EQ(chain.latency(), c.latency) << c.rate;
    // An impulse well below the ceiling: wet and dry halves meet at the latency.
    std::vector<float> out;
    for (std::size_t n = 0; n < 400; ++n) out.push_back(chain.process({n == 0 ? 0.25f : 0.0f, 0.0f}, no_keys).left);
    // With a mix of 0.5, each path carries half of the impulse. A dry path that was not delayed
    // would leave one half at frame 0 and only the other here.
    EXPECT_NEAR(out[c.latency], 0.25f, 1e-6f) << c.rate;
    for (std::size_t n = 0; n < out.size(); ++n)
      if (n != c.latency) {
        ASSERT_NEAR(out[n], 0.0f, 1e-6f) << c.rate << " frame " << n;
      }
  }
}

TEST(ChainDispatch, TailsOfBuiltKinds) {
  struct Case {
    Kind kind;
    double rate;
    std::uint64_t tail;
  };
  const Case cases[] = {
      {eq1(), 48000.0, 512},
      {Kind::Limiter{}, 48000.0, 512},
      {Kind::Gain{}, 48000.0, 512},
      {Kind::Drawbars{}, 48000.0, 512},
      {Kind::Transient{}, 48000.0, 512},
      {Kind::EnvelopeFilter{}, 44100.0, 44100},
      {Kind::Crush{}, 48000.0, 560},
      {Kind::Crush{}, 44100.0, 556},
      {Kind::NoiseFloor{}, 48000.0, 211200},
  };
  for (const Case& c : cases) {
    Chain chain = make({block(c.kind)}, c.rate);
    // A block still pending has no tail of its own to compare, so its case is passed over.
    if (!built(chain)) continue;
    EXPECT_EQ(chain.tails()[0], c.tail) << c.kind.name() << " at " << c.rate;
    // The chain's tail also covers its latency: for the limiter at 48 kHz that is 512 + 87 = 599.
    EXPECT_EQ(chain.tail(), c.tail + chain.latency()) << c.kind.name();
  }
  BlockSpec half = block(Kind::NoiseFloor{});
  half.values[8] = 0.5;  // "follow" below 1: the noise never dies away by itself
  Chain endless = make({half, block(Kind::Gain{})});
  EXPECT_EQ(endless.tails()[0], std::numeric_limits<std::uint64_t>::max());
  // The largest value stands for an endless tail. The sum has to saturate, since adding the gain's
  // 512 in plain 64-bit arithmetic would wrap round to 511.
  EXPECT_EQ(endless.tail(), std::numeric_limits<std::uint64_t>::max());
}

TEST(ChainDispatch, NeverRestingKindsKeepTheChainAwake) {
  for (Kind k : {Kind(Kind::Limiter{}), Kind(Kind::NoiseFloor{}), Kind(Kind::Crush{})}) {
    Chain chain = make({block(eq1()), block(k)});
    // 1024 silent frames span eight of the chain's rest tests, so a block that could rest would
    // have had its chance.
    for (int i = 0; i < 1024; ++i) chain.process({}, no_keys);
    EXPECT_FALSE(chain.resting()) << k.name();
    // Index 1 is the kind under test. The equaliser before it can rest, so switching this one off
    // removes the only obstacle; 2048 frames leave room for its fade-out and further rest tests.
    chain.set_on(1, false);
    for (int i = 0; i < 2048; ++i) chain.process({}, no_keys);
    EXPECT_TRUE(chain.resting()) << k.name() << " switched off";
  }
}

TEST(ChainDispatch, EqChainRestsOnceItsFiltersDecay) {
  BlockSpec boost = block(eq1());
  boost.values[2] = 12.0;
  Chain chain = make({boost, block(Kind::Transient{}), block(Kind::Drawbars{})});
  for (int i = 0; i < 64; ++i) chain.process({0.5f, -0.5f}, no_keys);
  std::size_t silent = 0;
  // The cap ends the loop if the chain never rests, and the expectation below then reports it.
  while (!chain.resting() && silent < 100000) {
    chain.process({}, no_keys);
    ++silent;
  }
  EXPECT_TRUE(chain.resting());
  // Also rules out zero, which would pass the multiple-of-128 check.
  EXPECT_GE(silent, 128u);
  EXPECT_EQ(silent % 128, 0u) << "the rest test runs every 128 silent frames";
  // Once resting, the output must be exact zeros, not merely a very quiet remainder.
  for (int i = 0; i < 500; ++i) ASSERT_EQ(chain.process({}, no_keys), Frame{});
}

TEST(ChainDispatch, DrawbarsPassAudioBitForBit) {
  Chain with = make({block(Kind::Gain{}), block(Kind::Drawbars{})});
  Chain without = make({block(Kind::Gain{})});
  for (int n = 0; n < 500; ++n) {
    // The channels carry different signals, so a swap or a mix between them would show.
    const Frame in{std::sin(static_cast<float>(n) * 0.1f), std::cos(static_cast<float>(n) * 0.07f)};
    ASSERT_EQ(with.process(in, no_keys), without.process(in, no_keys)) << "frame " << n;
  }
}

TEST(ChainDispatch, InsertSwitchedBackOnStartsFromSilence) {
  BlockSpec boost = block(eq1());
  boost.values[0] = 200.0;
  boost.values[2] = 18.0;
  Chain chain = make({boost});
  for (int n = 0; n < 300; ++n) chain.process({std::sin(static_cast<float>(n)), 0.3f}, no_keys);
  chain.set_on(0, false);
  // Longer than the fade-out, so the slot reaches its done state and the block is no longer run.
  // That freezes its filters while they still hold energy.
  for (int n = 0; n < 1200; ++n) chain.process({0.1f, 0.1f}, no_keys);
  ASSERT_TRUE(chain.slots()[0].done);
  ASSERT_FALSE(chain.slots()[0].block.rests()) << "the bypassed block keeps its last state";
  chain.set_on(0, true);
  // Fed silence while it fades back in, a reset block holds exact silence; the
  // old state would still be ringing out.
  for (int n = 0; n < 961; ++n) chain.process({0.0f, 0.0f}, no_keys);
  // The 961 frames cover a 20 ms fade, which is 960 at 48 kHz, so it has landed on exactly 1.
  EXPECT_EQ(chain.slots()[0].fade, 1.0f);
  EXPECT_TRUE(chain.slots()[0].block.rests());
}

TEST(ChainDispatch, BuiltBlocksRunWithoutAllocating) {
  // Built before the guarded section, because preparing a chain allocates while running it must
  // not.
  Chain chain = make({block(Kind::Eq{{EqBand{4, 24}, EqBand{0, 12}}}), block(Kind::Limiter{}, 0.8),
                      block(Kind::NoiseFloor{}), block(Kind::Gain{}), block(Kind::EnvelopeFilter{}),
                      block(Kind::Drawbars{}), block(Kind::Transient{}), block(Kind::Crush{1}, 0.5)});
  VORN_EXPECT_NO_ALLOC({
    for (int n = 0; n < 4000; ++n) {
      const float x = n < 2000 ? 0.8f * std::sin(static_cast<float>(n) * 0.03f) : 0.0f;
      chain.process({x, x}, no_keys);
      // Every 300 frames, every third address is moved to the middle of its range, so parameter
      // writes and the glides they start are covered too.
      if (n % 300 == 0)
        for (std::size_t i = 0; i < chain.addresses().size(); i += 3)
          (void)chain.set(i, 0.5 * (chain.addresses()[i].min + chain.addresses()[i].max));
      // Off for 1500 frames, long enough for the fade-out to finish, so switching on again goes
      // through the restart path and not just a reversed fade.
      if (n == 1000) chain.set_on(3, false);
      if (n == 2500) chain.set_on(3, true);
    }
    chain.release_sources();
    (void)chain.drawbar_levels();
  });
}

}  // namespace

namespace {

using namespace vorn_dsp::chain;

// The frame of the largest output magnitude for an impulse into a chain.
std::size_t wet_peak(Chain& chain) {
  std::size_t best = 0;
  float peak = 0.0f;
  for (std::size_t n = 0; n < 1000; ++n) {
    const float y = std::fabs(chain.process({n == 0 ? 0.05f : 0.0f, 0.0f}, {}).left);
    // The strict comparison keeps the earliest of equal peaks. A silent chain returns 0, which
    // cannot pass for one of the latencies expected below. The impulse is kept small so that
    // nonlinear stages stay close to linear.
    if (y > peak) {
      peak = y;
      best = n;
    }
  }
  return best;
}

TEST(ChainDispatch, AmpWetPeakFollowsItsDeclaredLatency) {
  // The tone stack and DC blocking smear the impulse by a frame or so; the
  // declared latency must not run ahead of the sound.
  auto chain = Chain::prepare(ChainSpec{{BlockSpec::make(Kind::Amp{3}, Field::Attitude)}, 3}, {48000.0});
  ASSERT_EQ(chain->latency(), 128u);
  const std::size_t p = wet_peak(*chain);
  // The lower bound has no slack, while the upper one allows four frames of smear.
  EXPECT_GE(p, 128u);
  EXPECT_LE(p, 132u);
}

}  // namespace

namespace {

using namespace vorn_dsp::chain;
using vorn_base::Frame;

BlockSpec hiss(double follow) {
  BlockSpec s = BlockSpec::make(Kind::NoiseFloor{}, Field::Attitude);
  s.values[0] = -40.0;  // hiss_db
  s.values[8] = follow;
  return s;
}

TEST(ChainSeeds, EachBlockDrawsFromItsPositionSeed) {
  const std::uint64_t seed = 0x1234;
  const BlockSpec s = hiss(0.0);
  // The gain at its defaults passes audio unchanged, so it only serves to put the noise at
  // position 1. The factor in the seed formula is then k + 1 = 2, and the products wrap modulo
  // 2^64.
  auto chain = Chain::prepare(ChainSpec{{BlockSpec::make(Kind::Gain{}, Field::Attitude), s}, seed}, {48000.0});
  ASSERT_TRUE(chain);
  // Block k's seed: seed * 0x9e3779b97f4a7c15 + (k + 1) * 0xbf58476d1ce4e5b9.
  noise::NoiseFloor direct(s.values, seed * 0x9e3779b97f4a7c15ull + 2 * 0xbf58476d1ce4e5b9ull, vorn_base::ProcessSpec{48000.0});
  // Guards against an empty pass: two silent outputs would also be equal on every frame.
  bool sounding = false;
  for (int n = 0; n < 2000; ++n) {
    const Frame y = chain->process({0.0f, 0.0f}, {});
    float l = 0.0f, r = 0.0f;
    direct.process(l, r);
    ASSERT_EQ(y, (Frame{l, r})) << "frame " << n;
    sounding = sounding || y.left != 0.0f;
  }
  EXPECT_TRUE(sounding);
  // Another position or chain seed gives other noise.
  auto first = Chain::prepare(ChainSpec{{s}, seed}, {48000.0});
  // Keeps the position and changes only the chain seed, whereas the chain before it keeps the seed
  // and moves the noise to position 0. Each therefore differs from the reference in one respect.
  auto other = Chain::prepare(ChainSpec{{BlockSpec::make(Kind::Gain{}, Field::Attitude), s}, seed + 1}, {48000.0});
  bool differs_position = false, differs_seed = false;
  Chain again = std::move(*Chain::prepare(ChainSpec{{BlockSpec::make(Kind::Gain{}, Field::Attitude), s}, seed}, {48000.0}));
  for (int n = 0; n < 200; ++n) {
    const Frame a = again.process({}, {});
    differs_position = differs_position || !(first->process({}, {}) == a);
    differs_seed = differs_seed || !(other->process({}, {}) == a);
  }
  EXPECT_TRUE(differs_position);
  EXPECT_TRUE(differs_seed);
}

TEST(ChainRelease, SelfMadeNoiseDiesAwayAfterRelease) {
  auto chain = Chain::prepare(ChainSpec{{hiss(0.0)}, 5}, {48000.0});
  ASSERT_TRUE(chain);
  // With "follow" at 0 the noise does not depend on the input, so no finite tail would be true.
  EXPECT_EQ(chain->tail(), std::numeric_limits<std::uint64_t>::max());
  for (int n = 0; n < 4800; ++n) chain->process({}, {});
  chain->release_sources();
  // "follow" glides to 1 (50 ms); once there the tail is finite: 2.4 s of
  // release after the 2 s hold.
  std::size_t last_sound = 0;
  // Runs well beyond 211200 frames, so that sound outlasting the tail would be caught.
  for (std::size_t n = 0; n < 260000; ++n) {
    if (chain->process({}, {}).left != 0.0f) last_sound = n;
    // At 2 s the 50 ms glide is long over. The write repeats the value already held, so the noise
    // itself does not change.
    if (n == 96000) {
      ASSERT_TRUE(chain->set(0, -40.0));  // any write refreshes the tail
      // 4.4 s * 48000 = 211200, with no latency to add.
      EXPECT_EQ(chain->tail(), 211200u);
    }
  }
  EXPECT_GT(last_sound, 100u) << "the noise fades by its gate, not at once";
  EXPECT_LT(last_sound, 211200u) << "the noise ended within the tail";
}

}  // namespace

namespace {

using namespace vorn_dsp::chain;

TEST(ChainDispatch, SaturationWetPeakFollowsItsDeclaredLatency) {
  for (std::uint32_t o : {2u, 4u}) {
    BlockSpec s = BlockSpec::make(Kind::Saturation{o, 0}, Field::Attitude);
    s.values[0] = 0.0;  // drive_db: nearly linear
    auto chain = Chain::prepare(ChainSpec{{s}, 3}, {48000.0});
    ASSERT_TRUE(chain);
    ASSERT_EQ(chain->latency(), 192u);
    // Both factors must report the same latency and peak on that very frame, without the slack the
    // amp is given.
    EXPECT_EQ(wet_peak(*chain), 192u) << "oversampling " << o;
  }
}

TEST(ChainDispatch, CompressorRestsOnlyWhenKeyedByItsOwnInput) {
  using dynamics::KeySource;
  struct Case {
    KeySource key;
    bool rests;
  };
  // The other keys can act while the block's own input is silent, so silence at the input says
  // nothing about whether it may stop.
  for (const Case c : {Case{KeySource::own(), true}, Case{KeySource::notes(), false},
                       Case{KeySource::beat(), false}, Case{KeySource::track_key(2), false}}) {
    auto chain = Chain::prepare(ChainSpec{{BlockSpec::make(Kind::Compressor{c.key, 1}, Field::Attitude)}, 0}, {48000.0});
    ASSERT_TRUE(chain);
    for (int n = 0; n < 100; ++n) chain->process({0.5f, 0.5f}, {});
    // Stops as soon as the chain rests; the kinds that must stay awake run through the full
    // second.
    for (int n = 0; n < 48000 && !chain->resting(); ++n) chain->process({}, {});
    EXPECT_EQ(chain->resting(), c.rests) << static_cast<int>(c.key.type);
  }
  auto dynamic = Chain::prepare(
      ChainSpec{{BlockSpec::make(Kind::DynamicEq{KeySource::own(), {DynamicBand{}}}, Field::Attitude)}, 0}, {48000.0});
  // It has been fed nothing but silence for 32 rest tests, so no ringing filter can be what keeps
  // it awake.
  for (int n = 0; n < 4096; ++n) dynamic->process({}, {});
  EXPECT_FALSE(dynamic->resting()) << "a dynamic equaliser never rests";
}

}  // namespace
