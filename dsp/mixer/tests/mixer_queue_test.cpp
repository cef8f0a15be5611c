/*
 * Drives one mixer through queue_frame and take_frames and a twin through process_with_monitor,
 * and demands the same samples from both. build makes each twin from scratch with equal settings,
 * and step gives both the same scripted events by frame number. Within a frame the order is fixed:
 * step first, for the setters and sources, then the call that processes or queues the frame.
 * Refusals, mixing the two forms and allocation have tests of their own.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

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

ChainPtr gain_chain() {
  std::vector<chain::BlockSpec> blocks;
  blocks.push_back(chain::BlockSpec::make(chain::Kind{chain::Kind::Gain{}}, chain::Field::Attitude));
  auto c = chain::Chain::prepare(chain::ChainSpec{std::move(blocks), 1}, {48000.0});
  EXPECT_TRUE(c.has_value());
  return std::make_unique<chain::Chain>(std::move(*c));
}

struct Config {
  const char* name;
  bool align;
  bool limiter;
  bool master_processing;
};

// A failed with_mix gives an empty optional, which the callers' ASSERT_TRUE turns into a stopped
// test before anything is dereferenced.
std::optional<Mixer> build(const Config& c) {
  Mix mix;
  mix.spec.rate = 48000.0;
  mix.strips.assign(4, strip::Parameters{1.0, 0.0, 0.0, 0.0, 0.0});
  mix.volume = 0.9;
  mix.reverb = 0.2;
  std::array<BusProfile, 9> profiles{};
  for (auto& b : profiles) b.compressor = compressor::Settings{-12.0f, 6.0f, 3.0f, 0.003f, 0.25f};
  MixOptions options;
  options.master_processing = c.master_processing;
  auto m = Mixer::with_mix(mix, room(mix.spec.rate), profiles, c.align, c.limiter, options);
  EXPECT_TRUE(m.has_value());
  if (!m) return std::nullopt;
  EXPECT_TRUE(m->activate(0, 0).has_value());
  EXPECT_TRUE(m->activate(1, 10).has_value());
  EXPECT_TRUE(m->configure_bus(10, BusProfile{}, gain_chain()).first.has_value());
  return std::move(*m);
}

struct Inputs {
  Frame monitor{};
  Frame click{};
  Frame post{};
};

// One frame's events, the same for both twins: loud sound the guard shapes,
// the monitor guard turned down by a click over sound, a volume glide and a
// mute, a silence long enough for the guard to settle, and a volume lane
// that goes NaN for a while (the guard's curve leaves it finite; without
// the guard it is counted and left as silence).
Inputs step(Mixer& m, int n) {
  // Events fire on exact equality with n, so a caller that skipped a frame number would lose them.
  // Setters and sources act on m at once; the three extra inputs are only returned, for the caller
  // to pass on.
  Inputs in;
  // This frame is inside a block for every size above 1: offset 9 of a 77-frame block, 97 of 128
  // and 225 of 256.
  if (n == 4321) {
    EXPECT_TRUE(m.set_volume(0.4).has_value());
  }
  if (n == 9003) m.set_muted(true);
  if (n == 9517) m.set_muted(false);
  if (n == 13001) {
    auto program = std::make_unique<VolumeProgram>();
    // The lane stays NaN until the empty program 110 frames later, while the sources sound from
    // 12500 to 13999, so the NaN meets real signal.
    program->lanes[7] = {{0.0, std::numeric_limits<double>::quiet_NaN()}};
    (void)m.set_volume_program(std::move(program));
  }
  if (n == 13111) (void)m.set_volume_program(std::make_unique<VolumeProgram>());
  const float s = static_cast<float>(std::sin(0.021 * n));
  if ((n >= 500 && n < 6000) || (n >= 12500 && n < 14000)) {
    EXPECT_TRUE(m.add(0, 0, {1.7f * s, -1.4f * s}).has_value());
    EXPECT_TRUE(m.add(1, 10, {0.6f * s, 0.8f * s}).has_value());
  }
  if (n >= 2000 && n < 2600) in.click = {0.7f, -0.7f};
  if (n >= 2000 && n < 4000) in.post = {0.5f * s, 0.5f * s};
  if (n >= 3000 && n < 3500) in.monitor = {0.3f * s, -0.3f * s};
  return in;
}

// The first two differ only in alignment. Only the last must count non-finite samples; the other
// tests use the first.
constexpr Config configs[] = {
    {"guard, aligned", true, false, true},
    {"guard, unaligned", false, false, true},
    {"limiter", true, true, true},
    {"no master processing", true, false, false},
};

// Frames queued and taken a block at a time give every sample of frame by
// frame, with the setters landing inside blocks.
TEST(MixerQueue, BlocksKeepTheBitsOfFrameByFrame) {
  constexpr int frames = 20000;
  for (const Config& c : configs)
    for (const std::size_t block : {std::size_t{1}, std::size_t{77}, std::size_t{128}, std::size_t{256}}) {
      SCOPED_TRACE(testing::Message() << c.name << ", block " << block);
      auto plain = build(c);
      auto queued = build(c);
      ASSERT_TRUE(plain && queued);
      float peak = 0.0f;
      int checked = 0;
      for (int n0 = 0; n0 < frames; n0 += static_cast<int>(block)) {
        // 20000 is not a multiple of 77, 128 or 256, so those runs end on short blocks of 57, 32
        // and 32 frames.
        const int end = std::min(frames, n0 + static_cast<int>(block));
        // This bounds the block sizes above: a block longer than queue_capacity would run past the
        // end of want.
        std::array<Processed, Mixer::queue_capacity> want{};
        for (int n = n0; n < end; ++n) {
          const Inputs a = step(*plain, n);
          const auto r = plain->process_with_monitor(a.monitor, a.click, a.post);
          ASSERT_TRUE(r);
          want[static_cast<std::size_t>(n - n0)] = *r;
          const Inputs b = step(*queued, n);
          ASSERT_TRUE(queued->queue_frame(b.monitor, b.click, b.post));
        }
        // Compared before anything is taken: queueing a frame must already move the clock, as
        // processing it does.
        ASSERT_EQ(queued->clock(), plain->clock());
        const auto got = queued->take_frames();
        ASSERT_EQ(got.size(), static_cast<std::size_t>(end - n0));
        EXPECT_EQ(queued->queued_frames(), 0u);
        for (std::size_t i = 0; i < got.size(); ++i, ++checked) {
          // The two floats of a Frame are compared as 64 raw bits, so 0.0 against -0.0 fails and
          // identical NaNs pass, unlike float equality.
          ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i].main), std::bit_cast<std::uint64_t>(want[i].main))
              << "main, frame " << n0 + static_cast<int>(i) << ": " << got[i].main[0] << " vs " << want[i].main[0];
          ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i].output), std::bit_cast<std::uint64_t>(want[i].output))
              << "output, frame " << n0 + static_cast<int>(i) << ": " << got[i].output[0] << " vs "
              << want[i].output[0];
          peak = std::max({peak, std::fabs(want[i].output[0]), std::fabs(want[i].output[1])});
        }
      }
      EXPECT_EQ(checked, frames);
      // Two silent mixers would also match bit for bit; the peak rules out such an empty pass.
      EXPECT_GT(peak, 0.5f) << "the script sounds";
      EXPECT_EQ(queued->nonfinite_samples(), plain->nonfinite_samples());
      if (!c.master_processing) {
        EXPECT_GT(plain->nonfinite_samples(), 0u) << "the NaN lane is counted";
      }
      EXPECT_EQ(queued->busy_until(), plain->busy_until());
      EXPECT_EQ(queued->monitor_guard().scale, plain->monitor_guard().scale);
      EXPECT_EQ(queued->take_limiter_floor(), plain->take_limiter_floor());
    }
}

// A refused frame leaves the queue as it was; a full queue refuses; a frame
// through the whole path settles what waits first, so the order holds.
TEST(MixerQueue, RefusalsAndMixedForms) {
  auto plain = build(configs[0]);
  auto queued = build(configs[0]);
  ASSERT_TRUE(plain && queued);
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(queued->queue_frame({inf, 0.0f}, {}, {}).error(), Error::InvalidParameter);
  EXPECT_EQ(queued->queued_frames(), 0u);
  EXPECT_EQ(queued->clock(), plain->clock());
  // Frames 0 to capacity - 2 queued, the next through the whole path, the
  // last queued again: the queue is full.
  constexpr std::size_t whole = Mixer::queue_capacity - 1;
  std::array<Processed, Mixer::queue_capacity + 1> want{};
  for (std::size_t n = 0; n <= Mixer::queue_capacity; ++n) {
    const Inputs a = step(*plain, static_cast<int>(n) + 2000);
    want[n] = *plain->process_with_monitor(a.monitor, a.click, a.post);
    const Inputs b = step(*queued, static_cast<int>(n) + 2000);
    // Every earlier frame is still waiting when this one arrives. Its result comes straight back
    // and it takes no queue place, which leaves one for the last frame.
    if (n == whole) {
      const auto r = queued->process_with_monitor(b.monitor, b.click, b.post);
      ASSERT_TRUE(r);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(r->output), std::bit_cast<std::uint64_t>(want[n].output));
    } else {
      ASSERT_TRUE(queued->queue_frame(b.monitor, b.click, b.post));
    }
  }
  EXPECT_EQ(queued->queue_frame({}, {}, {}).error(), Error::Capacity);
  EXPECT_EQ(queued->clock(), plain->clock());
  const auto got = queued->take_frames();
  ASSERT_EQ(got.size(), Mixer::queue_capacity);
  for (std::size_t i = 0; i < Mixer::queue_capacity; ++i) {
    // want holds every frame, but the one processed directly is not in got, so from index whole on
    // the expected entry is one further along.
    const Processed& w = want[i < whole ? i : i + 1];
    ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i].main), std::bit_cast<std::uint64_t>(w.main)) << i;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i].output), std::bit_cast<std::uint64_t>(w.output)) << i;
  }
  EXPECT_TRUE(queued->take_frames().empty());
}

TEST(MixerQueue, RunsWithoutAllocating) {
  auto m = build(configs[0]);
  ASSERT_TRUE(m);
  // Building stays outside the guarded block. The offset of 500 keeps step within frames 500 to
  // 1523, clear of those where it would allocate a VolumeProgram.
  VORN_EXPECT_NO_ALLOC({
    for (int n = 0; n < 1024; ++n) {
      const Inputs in = step(*m, n + 500);
      (void)m->queue_frame(in.monitor, in.click, in.post);
      // At most 200 frames wait at once, and 1024 frames leave 24 for the final take.
      if (n % 200 == 199) (void)m->take_frames();
    }
    (void)m->take_frames();
  });
}

}  // namespace
}  // namespace vorn_dsp::mixer
