/*
 * Drives pairs of equally built mixers with equal input, one mixed frame by frame as the reference
 * and one through captured blocks, and requires the same output from both. A block goes through a
 * fixed order: `begin_mix_block`, the adds with one `next_mix_input_frame` per frame,
 * `prepare_mix_block`, then one `process_with_monitor` per frame to fetch the output. Where
 * `begin_mix_block` declines, the tests mix serially and try again later. Further tests work on
 * the capture itself: refused spans, sums, frame masks and the planned order of keyed buses.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "test-support/src/fork_join.h"
#include "base/src/seed.h"
#include "dsp/chain/src/chain.h"
#include "dsp/mixer/src/mixer.h"
#include "test-support/src/workers.h"
#include "test-support/src/alloc_guard.h"

namespace vorn_dsp::mixer {
namespace {

convolver::Convolver room(double rate) {
  auto impulse = convolver::Impulse::room(true, rate);
  auto prepared = convolver::Prepared::create(std::move(*impulse));
  vorn_test::TestWorkers workers;
  return std::move(*convolver::Convolver::create(std::move(*prepared), &workers));
}

// Chains get the same 7 and the same rate on each call, so two mixers from `build` start with
// equal chains. The check is an EXPECT because an ASSERT can't be used in a function that returns
// a value.
ChainPtr make_chain(std::vector<chain::BlockSpec> blocks) {
  auto c = chain::Chain::prepare(chain::ChainSpec{std::move(blocks), 7}, {48000.0});
  EXPECT_TRUE(c.has_value());
  return std::make_unique<chain::Chain>(std::move(*c));
}

ChainPtr gain_chain() {
  std::vector<chain::BlockSpec> b;
  b.push_back(chain::BlockSpec::make(chain::Kind{chain::Kind::Gain{}}, chain::Field::Attitude));
  return make_chain(std::move(b));
}

// The compressor listens to `track` rather than to its own bus, so the bus holding this chain
// depends on the buses that track feeds.
ChainPtr keyed_chain(std::uint32_t track) {
  std::vector<chain::BlockSpec> b;
  b.push_back(chain::BlockSpec::make(
      chain::Kind{chain::Kind::Compressor{chain::dynamics::KeySource::track_key(track), 0}}, chain::Field::Attitude));
  return make_chain(std::move(b));
}

ChainPtr limiter_chain() {
  std::vector<chain::BlockSpec> b;
  b.push_back(chain::BlockSpec::make(chain::Kind{chain::Kind::Limiter{}}, chain::Field::Attitude));
  return make_chain(std::move(b));
}

// Six tracks through instrument buses, a configurable bus with a chain, a
// keyed bus, a track rack and the master limiter.
Mixer build(std::uint64_t seed) {
  Mix mix;
  mix.spec.rate = 48000.0;
  // Strips have indices 0 to 5; track 6, activated below, lies one past them.
  mix.strips.assign(6, strip::Parameters{0.8, 0.1, 1.0, -2.0, 0.5});
  mix.volume = 0.85;
  mix.reverb = 0.35;
  std::array<BusProfile, 9> profiles{};
  // A default `BusProfile` has 0, 0 and 1 as its first three compressor settings. These differ, so
  // the nine buses made here get compressors with other settings than the buses configured below.
  for (auto& p : profiles) p.compressor = compressor::Settings{-18.0f, 6.0f, 4.0f, 0.003f, 0.25f};
  // No other profile in this mixer sets a cutoff, so the low-pass is exercised through bus 1
  // alone.
  profiles[1].lowpass = 2000.0;
  auto made = Mixer::with_mix(mix, room(48000.0), profiles, true, true, {});
  EXPECT_TRUE(made.has_value());
  Mixer m = std::move(*made);
  // The activated pairs must match `inputs` one for one: an add of sound to a pair that was never
  // activated is refused with `NotPrepared`, as `SpanRefusals` checks.
  EXPECT_TRUE(m.activate(0, 0).has_value());
  EXPECT_TRUE(m.activate(1, 1).has_value());
  EXPECT_TRUE(m.activate(2, 1).has_value());
  EXPECT_TRUE(m.configure_bus(12, BusProfile{}, gain_chain()).first.has_value());
  EXPECT_TRUE(m.activate(2, 12).has_value());
  EXPECT_TRUE(m.activate(3, 12).has_value());
  // The key is track 1, which plays into bus 1. Bus 13 therefore needs bus 1's input for the same
  // block, which `KeyedBusWaitsForItsKeyBus` relies on.
  EXPECT_TRUE(m.configure_bus(13, BusProfile{}, keyed_chain(1)).first.has_value());
  EXPECT_TRUE(m.activate(4, 13).has_value());
  EXPECT_TRUE(m.configure_bus(21, BusProfile{}, nullptr).first.has_value());
  EXPECT_TRUE(m.activate(5, 21).has_value());
  EXPECT_TRUE(m.set_rack(RackPlace::on_track(5), limiter_chain()).first.has_value());
  EXPECT_TRUE(m.activate(6, 0).has_value());
  (void)seed;
  return m;
}

// One add per frame: which track sounds, and into which bus.
struct Input {
  std::size_t track;
  std::size_t bus;
};
// Track 2 feeds two buses, while buses 0, 1 and 12 each take two tracks, so both the splitting of
// a track and the summing on a bus are covered.
constexpr std::array<Input, 8> inputs{{{0, 0}, {1, 1}, {2, 1}, {2, 12}, {3, 12}, {4, 13}, {5, 21}, {6, 0}}};

// The left channel is noise within 0.4 of zero: a remainder of 15000 gives 1.5 - 1 = 0.5, then
// 0.2. The right is a sine with peak 0.3 whose pitch rises with `k`. A gap frame returns before
// drawing from `rng`, so how far the generator moves depends on `n` and `k`. Two streams agree
// only if both are asked for the same frames and inputs in the same order.
Frame sample(vorn_base::XorShift32& rng, std::size_t n, std::size_t k) {
  if (k == 3 && (n / 300) % 2 == 1) return {};  // gaps, so chains see silence
  const float a = static_cast<float>(rng.next() % 20001) / 10000.0f - 1.0f;
  return {0.4f * a, 0.3f * static_cast<float>(std::sin(0.01 * static_cast<double>(n * (k + 1))))};
}

// Block lengths are random, and the whole run is repeated with three worker counts, so neither the
// cuts between blocks nor the spread of jobs over threads may show in the output.
TEST(MixerBlock, BlockMixingMatchesFrameByFrameBitForBit) {
  for (const std::size_t workers : {1u, 3u, 7u}) {
    vorn_test::ForkJoinPool pool(workers, "vorn-render-");
    block::PoolRunner<vorn_test::ForkJoinPool> runner(pool);
    Mixer a = build(1);
    Mixer b = build(1);
    b.enable_block_mix();
    // Each mixer has its own generator with the same seed, because the two are fed in separate
    // loops.
    vorn_base::XorShift32 rng_a(12345);
    vorn_base::XorShift32 rng_b(12345);
    vorn_base::XorShift32 sizes(static_cast<std::uint32_t>(99 + workers));
    const std::size_t total = 6000;
    std::vector<Frame> out_a, out_b;
    // Room for the whole run is reserved here because `out_b` grows inside the no-allocation guard
    // below.
    out_a.reserve(total);
    out_b.reserve(total);
    for (std::size_t n = 0; n < total; ++n) {
      for (std::size_t k = 0; k < inputs.size(); ++k) ASSERT_TRUE(a.add(inputs[k].track, inputs[k].bus, sample(rng_a, n, k)));
      out_a.push_back(a.process_with_monitor({}, {}, {})->output);
    }
    std::uint64_t stats = 0;
    std::size_t blocks = 0;
    std::size_t n = 0;
    while (n < total) {
      // Lengths run from 32 to 256, cut to what is left. With 10 frames left, `len` is at most 10,
      // which is below the shortest block accepted, so those frames go through the serial branch
      // one at a time.
      const std::size_t len = std::min<std::size_t>(32 + sizes.next() % 225, total - n);
      // Also declined at the start, before anything has sounded, so the run opens with serial
      // frames.
      if (b.begin_mix_block(len)) {
        ++blocks;
        VORN_EXPECT_NO_ALLOC({
          for (std::size_t f = 0; f < len; ++f) {
            for (std::size_t k = 0; k < inputs.size(); ++k)
              (void)b.add(inputs[k].track, inputs[k].bus, sample(rng_b, n + f, k));
            // Moves the capture on to the next frame. Without it, the single-frame adds would keep
            // landing on the same one.
            b.next_mix_input_frame();
          }
          b.prepare_mix_block(runner, stats);
          for (std::size_t f = 0; f < len; ++f) out_b.push_back(b.process_with_monitor({}, {}, {})->output);
        });
        n += len;
      } else {
        // Draws the inputs of one frame in the same order as the block branch, which keeps `rng_b`
        // in step with `rng_a` whichever branch runs.
        for (std::size_t k = 0; k < inputs.size(); ++k) ASSERT_TRUE(b.add(inputs[k].track, inputs[k].bus, sample(rng_b, n, k)));
        out_b.push_back(b.process_with_monitor({}, {}, {})->output);
        ++n;
      }
    }
    // Guards against an empty pass: if blocks were declined throughout, the serial path would
    // merely be compared with itself. With lengths averaging about 144, some 40 blocks are
    // expected.
    EXPECT_GT(blocks, 10u) << workers;
    ASSERT_EQ(out_a.size(), out_b.size());
    for (std::size_t i = 0; i < out_a.size(); ++i) {
      ASSERT_EQ(out_a[i][0], out_b[i][0]) << "first difference at frame " << i << " on " << workers << " workers";
      ASSERT_EQ(out_a[i][1], out_b[i][1]) << "first difference at frame " << i << " on " << workers << " workers";
    }
  }
}

// Fixed blocks of 32, 77 and 256 frames against frame by frame, with strip
// glides and volume lanes set between blocks, input loud enough to drive the
// bus compressors hard and silence long enough for strips, low-pass and
// compressors to rest.
TEST(MixerBlock, JobsWithGlidesSilenceAndLoudInputKeepTheBits) {
  struct Event {
    std::size_t frame;
    std::size_t track;  // 99: the volume lanes
    std::size_t parameter;
    double value;
  };
  const std::vector<Event> events{{512, 0, 0, 0.3},   {512, 1, 1, -0.6},  {1024, 2, 3, 5.0},
                                  {1536, 99, 0, 0.5}, {2048, 3, 1, 0.8},  {2560, 4, 0, 1.7},
                                  {9216, 0, 2, -7.0}, {9728, 99, 0, 1.0}, {10240, 5, 1, -1.0}};
  // A factor of 6 lifts the left channel's peak from 0.4 to 2.4.
  auto loudness = [](std::size_t n) { return n >= 2200 && n < 4000 ? 6.0f : 1.0f; };
  auto silent = [](std::size_t n) { return n >= 4000 && n < 9000; };
  for (const std::size_t length : {std::size_t{32}, std::size_t{77}, std::size_t{256}}) {
    SCOPED_TRACE(::testing::Message() << "blocks of " << length);
    Mixer a = build(1);
    Mixer b = build(1);
    b.enable_block_mix();
    block::InlineRunner runner;
    vorn_base::XorShift32 rng_a(4242);
    vorn_base::XorShift32 rng_b(4242);
    const std::size_t total = 12288;
    // Sets the events due in the coming block before its first frame, for both mixers alike. An
    // ASSERT that fails in here leaves only the lambda; the test itself carries on.
    auto apply = [&](Mixer& m, std::size_t first, std::size_t end) {
      for (const Event& e : events) {
        // An event takes effect at the start of the block that contains it. With blocks of 77, the
        // events at frame 512 fall in the block covering 462 to 538 and are applied at 462. The
        // reference is therefore stepped in the same lengths, though it mixes frame by frame.
        if (e.frame < first || e.frame >= end) continue;
        if (e.track == 99) {
          std::array<float, lane_count> lanes{};
          lanes.fill(static_cast<float>(e.value));
          ASSERT_TRUE(m.set_volume_lanes(lanes).has_value());
        } else {
          ASSERT_TRUE(m.set_strip(e.track, e.parameter, e.value, 0.01).has_value());
        }
      }
    };
    auto frame_in = [&](vorn_base::XorShift32& rng, std::size_t n, std::size_t k) {
      // Drawn before the silence check, so the generator moves on through silent frames as well.
      const Frame x = sample(rng, n, k);
      if (silent(n)) return Frame{};
      return scale(x, loudness(n));
    };
    std::vector<Frame> out_a;
    std::vector<Frame> out_b;
    std::size_t blocks = 0;
    for (std::size_t first = 0; first < total; first += length) {
      // The last block may be short: with 77, the 160th block starts at 12243 and has 45 frames.
      const std::size_t len = std::min(length, total - first);
      apply(a, first, first + len);
      for (std::size_t f = 0; f < len; ++f) {
        for (std::size_t k = 0; k < inputs.size(); ++k)
          ASSERT_TRUE(a.add(inputs[k].track, inputs[k].bus, frame_in(rng_a, first + f, k)));
        out_a.push_back(a.process_with_monitor({}, {}, {})->output);
      }
      apply(b, first, first + len);
      std::uint64_t stats = 0;
      // When this fails, the whole stretch is mixed serially, so both mixers still reach the next
      // events at the same frame.
      if (len >= block::min_frames && b.begin_mix_block(len)) {
        ++blocks;
        for (std::size_t f = 0; f < len; ++f) {
          for (std::size_t k = 0; k < inputs.size(); ++k)
            (void)b.add(inputs[k].track, inputs[k].bus, frame_in(rng_b, first + f, k));
          b.next_mix_input_frame();
        }
        b.prepare_mix_block(runner, stats);
        for (std::size_t f = 0; f < len; ++f) out_b.push_back(b.process_with_monitor({}, {}, {})->output);
      } else {
        for (std::size_t f = 0; f < len; ++f) {
          for (std::size_t k = 0; k < inputs.size(); ++k)
            ASSERT_TRUE(b.add(inputs[k].track, inputs[k].bus, frame_in(rng_b, first + f, k)));
          out_b.push_back(b.process_with_monitor({}, {}, {})->output);
        }
      }
    }
    // Allows some declined blocks but not many: with 77, at least 80 of the 160 must be mixed as
    // blocks.
    EXPECT_GT(blocks, total / length / 2);
    ASSERT_EQ(out_a.size(), out_b.size());
    // Compares both channels' bits as one integer, so 0.0 against -0.0 counts as a difference.
    for (std::size_t i = 0; i < out_a.size(); ++i)
      ASSERT_EQ(std::bit_cast<std::uint64_t>(out_a[i]), std::bit_cast<std::uint64_t>(out_b[i]))
          << "first difference at frame " << i << ": " << out_b[i][0] << ", " << out_b[i][1] << " against "
          << out_a[i][0] << ", " << out_a[i][1];
  }
}

TEST(MixerBlock, ALoneBusMixesInBlocksOnlyWhenAskedWithTheSameBits) {
  // One instrument bus sounding, as offline: declined unless asked, then
  // the frame path's bits with the room and the master stages running, and
  // still in blocks through the ten seconds of silence after the sound ends.
  const auto lone = [] {
    Mix mix;
    mix.spec.rate = 48000.0;
    mix.strips.assign(6, strip::Parameters{0.8, 0.1, 1.0, -2.0, 0.5});
    mix.reverb = 0.35;
    std::array<BusProfile, 9> profiles{};
    profiles[0].compressor = compressor::Settings{-18.0f, 6.0f, 4.0f, 0.003f, 0.25f};
    auto made = Mixer::with_mix(mix, room(48000.0), profiles, true, true, {});
    EXPECT_TRUE(made.has_value());
    EXPECT_TRUE(made->activate(0, 0).has_value());
    return std::move(*made);
  };
  Mixer a = lone();
  Mixer b = lone();
  b.enable_block_mix();
  vorn_base::XorShift32 rng_a(777), rng_b(777);
  constexpr std::size_t sounding = 4096;
  constexpr std::size_t total = sounding + 10 * 48000;
  // Past `sounding` nothing is added and nothing is drawn from the generator; the mixer runs on
  // its tails alone.
  const auto feed = [](Mixer& m, vorn_base::XorShift32& rng, std::size_t n) {
    if (n < sounding) {
      ASSERT_TRUE(m.add(0, 0, sample(rng, n, 0)));
    }
  };
  std::vector<Frame> out_a, out_b;
  for (std::size_t n = 0; n < total; ++n) {
    feed(a, rng_a, n);
    out_a.push_back(a.process_with_monitor({}, {}, {})->output);
  }
  // One serial frame first, since a mixer where nothing has started declines blocks anyway. The
  // refusal below is then due to the lone bus.
  feed(b, rng_b, 0);
  out_b.push_back(b.process_with_monitor({}, {}, {})->output);
  EXPECT_FALSE(b.begin_mix_block(255));
  b.set_block_mix_lone_bus(true);
  block::InlineRunner runner;
  std::uint64_t stats = 0;
  // Starts at 1 because frame 0 is already mixed. Blocks keep their full 255 frames, so 1899 of
  // them carry `out_b` to 484246 frames, 150 more than `out_a`; the comparison stops at the end of
  // `out_a`.
  for (std::size_t n = 1; n < total; n += 255) {
    ASSERT_TRUE(b.begin_mix_block(255)) << n;
    for (std::size_t f = 0; f < 255; ++f) {
      feed(b, rng_b, n + f);
      b.next_mix_input_frame();
    }
    b.prepare_mix_block(runner, stats);
    for (std::size_t f = 0; f < 255; ++f) out_b.push_back(b.process_with_monitor({}, {}, {})->output);
  }
  ASSERT_GE(out_b.size(), out_a.size());
  for (std::size_t i = 0; i < out_a.size(); ++i)
    ASSERT_EQ(std::bit_cast<std::uint64_t>(out_a[i]), std::bit_cast<std::uint64_t>(out_b[i])) << "first difference at frame " << i;
}

// Each input's frames of a block added as one span capture what the same
// frames added one at a time do; serial mixing is the reference.
TEST(MixerBlock, SpansCaptureWhatSingleFramesCapture) {
  vorn_test::ForkJoinPool pool(3, "vorn-render-");
  block::PoolRunner<vorn_test::ForkJoinPool> runner(pool);
  const std::size_t total = 3000;
  // Samples are drawn up front because spans are added input by input while the reference goes
  // frame by frame. Drawing them on the fly would hand out the generator's values in a different
  // order.
  std::vector<std::array<Frame, inputs.size()>> grid(total);
  vorn_base::XorShift32 rng(777);
  for (std::size_t n = 0; n < total; ++n)
    for (std::size_t k = 0; k < inputs.size(); ++k) grid[n][k] = sample(rng, n, k);
  Mixer a = build(1);
  Mixer b = build(1);
  b.enable_block_mix();
  std::vector<Frame> out_a, out_b, span(vorn_base::ProcessSpec::engine_block);
  out_a.reserve(total);
  out_b.reserve(total);
  for (std::size_t n = 0; n < total; ++n) {
    for (std::size_t k = 0; k < inputs.size(); ++k) ASSERT_TRUE(a.add(inputs[k].track, inputs[k].bus, grid[n][k]));
    out_a.push_back(a.process_with_monitor({}, {}, {})->output);
  }
  vorn_base::XorShift32 sizes(5);
  std::size_t blocks = 0;
  for (std::size_t n = 0; n < total;) {
    const std::size_t len = std::min<std::size_t>(32 + sizes.next() % 225, total - n);
    if (!b.begin_mix_block(len)) {
      for (std::size_t k = 0; k < inputs.size(); ++k) ASSERT_TRUE(b.add(inputs[k].track, inputs[k].bus, grid[n][k]));
      out_b.push_back(b.process_with_monitor({}, {}, {})->output);
      ++n;
      continue;
    }
    ++blocks;
    // Outcomes are gathered here and asserted once the no-allocation guard has closed.
    bool added = true;
    VORN_EXPECT_NO_ALLOC({
      for (std::size_t k = 0; k < inputs.size(); ++k) {
        // Two spans per input, split mid-block.
        for (std::size_t f = 0; f < len; ++f) span[f] = grid[n + f][k];
        // An odd length gives unequal halves: 33 splits into 16 frames at offset 0 and 17 at
        // offset 16.
        const std::size_t half = len / 2;
        // The call stands before `&& added`, so it still runs after an earlier refusal.
        added = b.add_block(inputs[k].track, inputs[k].bus, 0, std::span(span).first(half)) && added;
        added = b.add_block(inputs[k].track, inputs[k].bus, half, std::span(span).subspan(half, len - half)) && added;
      }
      for (std::size_t f = 0; f < len; ++f) b.next_mix_input_frame();
      std::uint64_t stats = 0;
      b.prepare_mix_block(runner, stats);
    });
    ASSERT_TRUE(added);
    for (std::size_t f = 0; f < len; ++f) out_b.push_back(b.process_with_monitor({}, {}, {})->output);
    n += len;
  }
  EXPECT_GT(blocks, 5u);
  ASSERT_EQ(out_a.size(), out_b.size());
  for (std::size_t i = 0; i < out_a.size(); ++i) {
    ASSERT_EQ(out_a[i][0], out_b[i][0]) << "first difference at frame " << i;
    ASSERT_EQ(out_a[i][1], out_b[i][1]) << "first difference at frame " << i;
  }
}

TEST(MixerBlock, SpanRefusals) {
  Mixer m = build(1);
  m.enable_block_mix();
  const std::array<Frame, 4> x{{{0.1f, 0.2f}, {0.3f, 0.4f}, {0.0f, 0.0f}, {0.5f, 0.5f}}};
  EXPECT_EQ(m.add_block(0, 0, 0, x).error(), Error::InvalidParameter) << "no capture";
  // Something must have sounded before a block can begin; these two frames start buses 0 and 1.
  ASSERT_TRUE(m.add(0, 0, {0.5f, 0.5f}));
  (void)m.process_with_monitor({}, {}, {});
  ASSERT_TRUE(m.add(1, 1, {0.5f, 0.5f}));
  (void)m.process_with_monitor({}, {}, {});
  ASSERT_TRUE(m.begin_mix_block(32));
  // Frames 28 to 31 just fit a block of 32; one frame later the span would end at 33.
  EXPECT_TRUE(m.add_block(0, 0, 28, x));
  EXPECT_EQ(m.add_block(0, 0, 29, x).error(), Error::InvalidParameter) << "past the block";
  // Even an empty span is refused when its offset lies beyond the block.
  EXPECT_EQ(m.add_block(0, 0, 33, {}).error(), Error::InvalidParameter) << "past the block";
  std::array<Frame, 4> bad = x;
  bad[2].left = std::numeric_limits<float>::infinity();
  EXPECT_EQ(m.add_block(0, 0, 0, bad).error(), Error::InvalidParameter);
  bad[2].left = 0.0f;
  bad[3].right = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(m.add_block(0, 0, 0, bad).error(), Error::InvalidParameter) << "NaN";
  const std::array<Frame, 1> huge{{{std::numeric_limits<float>::max(), 0.0f}}};
  // The largest float is finite and accepted once. Adding it again to the same frame gives
  // infinity, so the second call fails on the sum, not on its input.
  ASSERT_TRUE(m.add_block(0, 0, 5, huge));
  EXPECT_EQ(m.add_block(0, 0, 5, huge).error(), Error::InvalidParameter) << "a sum that overflows";
  EXPECT_EQ(m.add_block(0, 2, 0, x).error(), Error::NotPrepared) << "an instrument bus never activated";
  EXPECT_EQ(m.add_block(1, 0, 0, x).error(), Error::NotPrepared) << "a track without its strip there";
  // A bus that isn't running accepts a span of zeros of either sign, but the same call with sound
  // in it is refused below.
  EXPECT_TRUE(m.add_block(0, 20, 0, std::array<Frame, 2>{})) << "silence to a resting bus";
  EXPECT_TRUE(m.add_block(0, 20, 0, std::array<Frame, 2>{{{-0.0f, 0.0f}, {0.0f, -0.0f}}})) << "negative zeros";
  EXPECT_EQ(m.add_block(0, 20, 0, x).error(), Error::NotPrepared);
}

// Frame by frame, the way a span's sums, finiteness and masks are defined.
bool reference_add(std::array<Frame, vorn_base::ProcessSpec::engine_block>& pad,
                   std::array<std::uint32_t, vorn_base::ProcessSpec::engine_block>& mask, std::size_t bus,
                   std::size_t first, std::span<const Frame> x) {
  bool finite = true;
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Finiteness is judged on the sum, after it has been stored, so an overflowing frame leaves
    // infinity in the pad and the frames after it are still added.
    Frame& p = pad[first + i];
    p = {p.left + x[i].left, p.right + x[i].right};
    finite = finite && std::isfinite(p.left) && std::isfinite(p.right);
    // The mask follows the input, not the sum: -0.0 compares equal to zero and sets nothing, while
    // the smallest denormal sets the bit.
    if (x[i].left != 0.0f || x[i].right != 0.0f) mask[first + i] |= std::uint32_t{1} << bus;
  }
  return finite;
}

// Spans of every length around the lane width, at odd offsets, with silent
// frames, one-sided frames, negative zeros and sums that overflow: the pads,
// the masks and the outcome match the frame-by-frame reference bit for bit.
TEST(MixerBlock, SpanSumsAndMasksMatchFrameByFrame) {
  vorn_base::XorShift32 rng(91);
  const auto value = [&rng]() -> float {
    // Each special value comes up about one time in eight. The other half of the draws take a
    // second number and give -1 to 1 in steps of 0.001.
    switch (rng.next() % 8) {
      case 0: return 0.0f;
      case 1: return -0.0f;
      case 2: return std::numeric_limits<float>::max();
      case 3: return std::numeric_limits<float>::denorm_min();
      default: return static_cast<float>(static_cast<std::int32_t>(rng.next() % 2001) - 1000) * 0.001f;
    }
  };
  std::vector<Frame> x(vorn_base::ProcessSpec::engine_block);
  for (const std::size_t first : {0u, 1u, 3u, 6u}) {
    // Lengths go 0, 1, 2 and so on to 16, then in steps of 37 (53, 90, 127) while the span still
    // fits the block.
    for (std::size_t len = 0; first + len <= vorn_base::ProcessSpec::engine_block; len += len < 16 ? 1 : 37) {
      auto bm = block::BlockMix::create();
      // `pad` and `mask` are copies, which `reference_add` updates separately from the live
      // capture. The indices are bus 4 and track 2, matching the `add_block(2, 4, ...)` call
      // below.
      auto pad = bm->records[4].pads[2];
      auto mask = bm->frame_masks[2];
      // Rounds add to the same pads, so the largest float drawn twice for one channel of a frame
      // overflows. The infinity then stays, and later rounds must report failure too.
      for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < len; ++i) x[i] = {value(), value()};
        const std::span<const Frame> span(x.data(), len);
        const bool finite = reference_add(pad, mask, 4, first, span);
        EXPECT_EQ(bm->add_block(2, 4, first, span).has_value(), finite) << "first " << first << " length " << len;
        // The whole pad is compared, not just the span, so a write before or after it would show.
        for (std::size_t i = 0; i < pad.size(); ++i) {
          ASSERT_EQ(std::bit_cast<std::uint64_t>(bm->records[4].pads[2][i]), std::bit_cast<std::uint64_t>(pad[i]))
              << "first " << first << " length " << len << " round " << round << ": first difference at frame " << i;
          ASSERT_EQ(bm->frame_masks[2][i], mask[i]) << "first " << first << " length " << len << " frame " << i;
        }
      }
    }
  }
}

// A non-finite sample anywhere in a span is refused before anything is
// added: the capture's sums and masks stay as they were.
TEST(MixerBlock, NonFiniteSpanLeavesTheCaptureAlone) {
  Mixer m = build(1);
  m.enable_block_mix();
  ASSERT_TRUE(m.add(0, 0, {0.5f, 0.5f}));
  (void)m.process_with_monitor({}, {}, {});
  ASSERT_TRUE(m.add(1, 1, {0.5f, 0.5f}));
  (void)m.process_with_monitor({}, {}, {});
  ASSERT_TRUE(m.begin_mix_block(64));
  std::array<Frame, 13> x{};
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = {0.01f * static_cast<float>(i), i % 3 == 0 ? 0.0f : -0.25f};
  // Puts sound into the capture first, so that a refused span which cleared or overwrote it would
  // be noticed.
  ASSERT_TRUE(m.add_block(0, 0, 2, x));
  const block::BlockMix& bm = *m.block_mix();
  // Copies taken as the state to keep, while `bm` refers to the live capture.
  const auto pads = bm.records[0].pads;
  const auto masks = bm.frame_masks;
  for (const float bad : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN()}) {
    // Walks through all 26 samples, even `k` on the left and odd on the right: `k` = 5 spoils the
    // right channel of frame 2.
    for (std::size_t k = 0; k < 2 * x.size(); ++k) {
      std::array<Frame, 13> y = x;
      (k % 2 == 0 ? y[k / 2].left : y[k / 2].right) = bad;
      EXPECT_EQ(m.add_block(0, 0, 2, y).error(), Error::InvalidParameter) << "sample " << k;
      // Bus 2 was never activated, which alone would give `NotPrepared`. Getting
      // `InvalidParameter` shows that the samples are checked first.
      EXPECT_EQ(m.add_block(0, 2, 0, y).error(), Error::InvalidParameter) << "sample " << k << ", before the bus is asked";
      ASSERT_EQ(std::memcmp(bm.records[0].pads.data(), pads.data(), sizeof pads), 0) << "sample " << k;
      ASSERT_EQ(std::memcmp(bm.frame_masks.data(), masks.data(), sizeof masks), 0) << "sample " << k;
    }
  }
}

TEST(MixerBlock, BeginDeclines) {
  Mixer m = build(1);
  EXPECT_FALSE(m.begin_mix_block(64)) << "no block mix enabled";
  m.enable_block_mix();
  EXPECT_FALSE(m.begin_mix_block(64)) << "nothing started";
  ASSERT_TRUE(m.add(0, 0, {0.5f, 0.5f}));
  (void)m.process_with_monitor({}, {}, {});
  // 31 and 257 lie just outside the accepted range, whose two ends are tried next.
  EXPECT_FALSE(m.begin_mix_block(31));
  EXPECT_FALSE(m.begin_mix_block(257));
  EXPECT_TRUE(m.begin_mix_block(32));
  EXPECT_TRUE(m.begin_mix_block(256));
}

TEST(MixerBlock, KeyedBusWaitsForItsKeyBus) {
  Mixer m = build(1);
  m.enable_block_mix();
  // Gets both the key bus and the keyed bus running before the block begins.
  for (int n = 0; n < 200; ++n) {
    ASSERT_TRUE(m.add(1, 1, {0.5f, 0.5f}));
    ASSERT_TRUE(m.add(4, 13, {0.2f, 0.2f}));
    (void)m.process_with_monitor({}, {}, {});
  }
  ASSERT_TRUE(m.begin_mix_block(64));
  for (int f = 0; f < 64; ++f) {
    ASSERT_TRUE(m.add(1, 1, {0.5f, 0.5f}));
    m.next_mix_input_frame();
  }
  // The plan is read after the input is captured and without mixing the block. Bus 13 received
  // nothing in this block but is still planned with its chain.
  const block::BlockPlan plan = m.block_plan();
  EXPECT_EQ(plan.buses[1].level, 0u);
  EXPECT_TRUE(plan.buses[13].chain_in_job);
  // Bus 13 sits one level after bus 1, whose signal its compressor is keyed from. `key_buses`
  // names that bus by its bit, 1 << 1 = 2.
  EXPECT_EQ(plan.buses[13].level, 1u);
  EXPECT_EQ(plan.buses[13].key_buses, 1u << 1);
}

TEST(MixerBlock, CaptureMasksOnlyNonZeroFrames) {
  auto bm = block::BlockMix::create();
  // Set by hand because this `BlockMix` stands alone, with no mixer to begin a block on it.
  bm->capturing = true;
  ASSERT_TRUE(bm->add(2, 5, {0.0f, 0.0f}));
  EXPECT_EQ(bm->frame_masks[2][0], 0u);
  // Sound on one channel is enough to mark the frame for the bus.
  ASSERT_TRUE(bm->add(2, 5, {0.0f, 0.1f}));
  EXPECT_EQ(bm->frame_masks[2][0], 1u << 5);
  const float big = std::numeric_limits<float>::max();
  ASSERT_TRUE(bm->add(1, 5, {big, 0.0f}));
  EXPECT_EQ(bm->add(1, 5, {big, 0.0f}).error(), Error::InvalidParameter);
}

}  // namespace
}  // namespace vorn_dsp::mixer
