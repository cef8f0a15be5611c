// The mixer under values a careless or hostile caller can pass: refusals come
// back as errors, out-of-range indices never reach memory, and the output stays
// finite and recovers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test-support/src/fork_join.h"
#include "dsp/chain/src/chain.h"
#include "dsp/mixer/src/mixer.h"
#include "test-support/src/workers.h"

namespace vorn_dsp::mixer {
namespace {

// Stands for both directions here: the level cases pass it as is, and a beat grid case negates it
// for a tick at minus infinity.
constexpr double inf = std::numeric_limits<double>::infinity();

// The worker pool is a local that ends when this function returns, so the convolver handed back
// outlives the workers it was created with.
convolver::Convolver room(double rate) {
  auto impulse = convolver::Impulse::room(true, rate);
  auto prepared = convolver::Prepared::create(std::move(*impulse));
  vorn_test::TestWorkers workers;
  return std::move(*convolver::Convolver::create(std::move(*prepared), &workers));
}

// Unity strips, full volume and no reverb leave the level steady enough for peaks taken at
// different times to be compared. The limiter is on in every mixer built here; only `align`
// varies.
Mixer make(bool align) {
  Mix mix;
  mix.spec.rate = 48000.0;
  mix.strips.assign(6, strip::Parameters{1.0, 0.0, 0.0, 0.0, 0.0});
  mix.volume = 1.0;
  mix.reverb = 0.0;
  std::array<BusProfile, 9> profiles{};
  for (auto& b : profiles) b.compressor = compressor::Settings{-12.0f, 6.0f, 3.0f, 0.003f, 0.25f};
  auto m = Mixer::with_mix(mix, room(mix.spec.rate), profiles, align, true, MixOptions{});
  EXPECT_TRUE(m.has_value());
  return std::move(*m);
}

// Each call prepares a new chain owned by the returned pointer, so a test can configure a bus with
// one and later replace it with another.
ChainPtr gain_chain() {
  std::vector<chain::BlockSpec> blocks;
  blocks.push_back(chain::BlockSpec::make(chain::Kind{chain::Kind::Gain{}}, chain::Field::Attitude));
  auto c = chain::Chain::prepare(chain::ChainSpec{std::move(blocks), 1}, {48000.0});
  EXPECT_TRUE(c.has_value());
  return std::make_unique<chain::Chain>(std::move(*c));
}

// Peak of the output over `frames` frames of a 0.25 sine at 440 Hz fed to
// track 0 on `bus`; false in `finite` when any output frame was not.
float tone_peak(Mixer& m, std::size_t bus, std::size_t frames, bool& finite) {
  float peak = 0.0f;
  for (std::size_t n = 0; n < frames; ++n) {
    // The phase restarts at zero on each call. 2400 frames hold exactly 22 cycles, so calls of
    // that length or its multiples join smoothly; 480 frames hold 4.4, so the next call starts
    // with a jump.
    const auto x = static_cast<float>(0.25 * std::sin(2.0 * 3.141592653589793 * 440.0 * static_cast<double>(n) / 48000.0));
    EXPECT_TRUE(m.add(0, bus, {x, x}).has_value());
    auto r = m.process_with_monitor({}, {}, {});
    EXPECT_TRUE(r.has_value());
    // EXPECT_TRUE records a failure but carries on, so this return keeps an empty result from
    // being dereferenced below.
    if (!r) return peak;
    // The flag is only ever cleared, so the caller starts it at true and one check at the end
    // covers several calls.
    finite = finite && std::isfinite(r->output.left) && std::isfinite(r->output.right);
    // std::max keeps `peak` when the new value is NaN, because the comparison is false. A NaN
    // would therefore not show in the peak, which is why finiteness is tracked separately.
    peak = std::max(peak, std::fabs(r->output.left));
  }
  return peak;
}

TEST(MixerHostile, ReplacingABusChainWithoutAlignmentKeepsPlaying) {
  Mixer m = make(false);
  ASSERT_TRUE(m.configure_bus(12, BusProfile{}, gain_chain()).first.has_value());
  ASSERT_TRUE(m.activate(0, 12).has_value());
  bool finite = true;
  EXPECT_GT(tone_peak(m, 12, 2400, finite), 0.0f);
  // The swap happens while track 0 is active on the bus and has just been sounding.
  auto [ok, back] = m.set_sound(12, BusProfile{}, gain_chain());
  ASSERT_TRUE(ok.has_value());
  EXPECT_GT(tone_peak(m, 12, 4800, finite), 0.0f);
  EXPECT_TRUE(finite);
}

TEST(MixerHostile, FaderAndStripLevelsStopAtPlus24Decibels) {
  Mixer m = make(true);
  constexpr double ceiling = 15.848931924611133;  // +24 dB
  EXPECT_TRUE(m.set_bus_fader(true, 3, ceiling, 0.0, 0.01).has_value());
  // The cases run from just over the limit, about 15.8505, through a value near the top of float's
  // range and one that only a double can hold, to infinity.
  for (const double level : {ceiling * 1.0001, 3e38, 1e300, inf}) {
    EXPECT_EQ(m.set_bus_fader(true, 3, level, 0.0, 0.01).error(), Error::InvalidParameter) << level;
    EXPECT_EQ(m.set_strip(0, 0, level, 0.01).error(), Error::InvalidParameter) << level;
  }
  // The limit is inclusive: the exact ceiling is accepted for a strip, as it was for the fader
  // above.
  EXPECT_TRUE(m.set_strip(0, 0, ceiling, 0.01).has_value());
}

TEST(MixerHostile, TheLoudestFaderTakenBackLeavesTheOutputFinite) {
  Mixer m = make(true);
  ASSERT_TRUE(m.activate(0, 3).has_value());
  bool finite = true;
  const float before = tone_peak(m, 3, 9600, finite);
  ASSERT_TRUE(m.set_bus_fader(true, 3, 15.848931924611133, 0.0, 0.01).has_value());
  tone_peak(m, 3, 480, finite);
  ASSERT_TRUE(m.set_bus_fader(true, 3, 1.0, 0.0, 0.01).has_value());
  // One second at unity lets the mixer settle before the measurement; its peak is discarded, but
  // its frames still count towards `finite`.
  tone_peak(m, 3, 48000, finite);
  EXPECT_NEAR(tone_peak(m, 3, 9600, finite), before, before * 0.05);
  EXPECT_TRUE(finite);
}

TEST(MixerHostile, AHugeInputFrameIsRecoveredFrom) {
  Mixer m = make(true);
  ASSERT_TRUE(m.activate(0, 3).has_value());
  bool finite = true;
  const float before = tone_peak(m, 3, 9600, finite);
  // The samples are finite but close to float's maximum of about 3.4e38, so doubling one, or
  // subtracting one channel from the other, overflows. The frame's own output is not tested for
  // finiteness, only the frames after it.
  ASSERT_TRUE(m.add(0, 3, {3e38f, -3e38f}).has_value());
  ASSERT_TRUE(m.process_with_monitor({}, {}, {}).has_value());
  tone_peak(m, 3, 96000, finite);
  EXPECT_NEAR(tone_peak(m, 3, 9600, finite), before, before * 0.05);
  EXPECT_TRUE(finite);
}

TEST(MixerHostile, BeatGridsThatNeverAdvanceEndAtOnce) {
  struct Case {
    const char* name;
    double frames_per_beat;
    double next_tick;
  };
  // Stepping tick by tick would not catch up in any of these: adding zero stays put, a negative
  // step moves back, NaN fails every ordered comparison, and -1e300 + 24000 rounds back to -1e300.
  const Case cases[] = {
      {"zero frames per beat", 0.0, 0.0},
      {"negative frames per beat", -24000.0, 0.0},
      {"NaN frames per beat", std::numeric_limits<double>::quiet_NaN(), 0.0},
      {"next tick far behind", 24000.0, -1e300},
      {"next tick minus infinity", 24000.0, -inf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mixer live = make(true);
    live.set_beat_grid(BeatGrid{c.frames_per_beat, 0.0}, c.next_tick);
    // An endless catch-up loop would show as a hang here, not as a failed expectation.
    for (int n = 0; n < 256; ++n) ASSERT_TRUE(live.process_with_monitor({}, {}, {}).has_value());

    vorn_test::ForkJoinPool pool(1, "vorn-render-");
    block::PoolRunner<vorn_test::ForkJoinPool> runner(pool);
    Mixer blocks = make(true);
    ASSERT_TRUE(blocks.activate(0, 3).has_value());
    ASSERT_TRUE(blocks.activate(1, 4).has_value());
    blocks.enable_block_mix();
    blocks.set_beat_grid(BeatGrid{c.frames_per_beat, 0.0}, c.next_tick);
    std::uint64_t stats = 0;
    int planned_blocks = 0;
    for (int b = 0; b < 4; ++b) {
      const bool planned = blocks.begin_mix_block(256);
      planned_blocks += planned ? 1 : 0;
      for (int f = 0; f < 256; ++f) {
        ASSERT_TRUE(blocks.add(0, 3, {0.1f, 0.1f}).has_value());
        ASSERT_TRUE(blocks.add(1, 4, {0.1f, 0.1f}).has_value());
        // Closes one frame of input, so a planned block has all 256 frames captured before it is
        // prepared and the first one is processed.
        if (planned) blocks.next_mix_input_frame();
      }
      if (planned) blocks.prepare_mix_block(runner, stats);
      for (int f = 0; f < 256; ++f) ASSERT_TRUE(blocks.process_with_monitor({}, {}, {}).has_value());
    }
    // Without this the test could pass with every block refused by `begin_mix_block`, leaving the
    // planned path unexercised.
    EXPECT_GT(planned_blocks, 0);
  }
}

TEST(MixerHostileDeathTest, IndicesPastTheBusesAreBrokenPreconditionsNotOverflows) {
  Mixer m = make(true);
  // Each death check runs its statement in a child process, so `m` survives for the next one. The
  // text must match what the child prints to stderr, which ties the death to the index check and
  // not to some other crash.
  EXPECT_DEATH(m.warm(27), "a warmed bus exists");
  EXPECT_DEATH((void)m.path_latency(27), "a bus asked for its latency exists");
  EXPECT_DEATH((void)m.push_drain(DrainPlace{DrainKind::Bus, 27}, nullptr, false, false, 1.0f), "a drained bus exists");
  EXPECT_DEATH((void)m.push_drain(DrainPlace{DrainKind::Rack, 8}, nullptr, false, false, 1.0f), "a drained rack exists");
}

}  // namespace
}  // namespace vorn_dsp::mixer
