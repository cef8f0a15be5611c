#include "dsp/blocks/src/convolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/src/realtime.h"
#include "dsp/blocks/src/biquad.h"
#include "test-support/src/alloc_guard.h"
#include "test-support/src/room_reference.h"
#include "test-support/src/signals.h"
#include "test-support/src/workers.h"

namespace {

using vorn_dsp::Error;
using vorn_dsp::convolver::Convolver;
using vorn_dsp::convolver::Frame;
using vorn_dsp::convolver::Impulse;
using vorn_dsp::convolver::Prepared;

vorn_test::TestWorkers workers;

struct Stereo {
  std::vector<float> left, right;
};

float uniform(std::uint32_t& s) {
  s = s * 747796405u + 2891336453u;
  return static_cast<float>(s >> 8) / 8388608.0f - 1.0f;
}

Stereo random_response(std::size_t n, std::uint32_t seed) {
  Stereo r{std::vector<float>(n), std::vector<float>(n)};
  // A decaying response keeps the output near unit level at any length.
  const double scale = 1.0 / std::sqrt(static_cast<double>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const double decay = std::exp(-3.0 * static_cast<double>(i) / static_cast<double>(n));
    r.left[i] = static_cast<float>(uniform(seed) * scale * decay);
    r.right[i] = static_cast<float>(uniform(seed) * scale * decay);
  }
  return r;
}

Convolver make(const Stereo& r) {
  auto impulse = Impulse::create(r.left, std::span<const float>(r.right), false, 48000.0);
  EXPECT_TRUE(impulse.has_value());
  auto prepared = Prepared::create(std::move(*impulse));
  EXPECT_TRUE(prepared.has_value());
  auto convolver = Convolver::create(std::move(*prepared), &workers);
  EXPECT_TRUE(convolver.has_value());
  return std::move(*convolver);
}

// Real-time work for the real-time sanitizer: frames [from, to) of `input`
// (zeros past its end) into out, holding the worker for the stretches where
// `held` says so.
void process(Convolver& cv, std::span<const Frame> input, std::span<Frame> out, std::size_t from, std::size_t to,
             bool (*held)(std::size_t)) noexcept VORN_NONBLOCKING {
  for (std::size_t n = from; n < to; ++n) {
    if (held != nullptr && n % 4096 == 0) cv.hold_worker(held(n));
    out[n] = cv.process(n < input.size() ? input[n] : Frame{0.0f, 0.0f});
  }
}

// Feeds `input` (then zeros up to `frames`) under the allocation trap.
std::vector<Frame> run(Convolver& cv, const std::vector<Frame>& input, std::size_t frames,
                       bool (*held)(std::size_t) = nullptr) {
  std::vector<Frame> out(frames);
  VORN_EXPECT_NO_ALLOC(process(cv, input, out, 0, frames, held));
  return out;
}

// The convolution by its definition, in double precision.
std::vector<std::array<double, 2>> direct(const Stereo& r, const std::vector<Frame>& input, std::size_t frames) {
  std::vector<std::array<double, 2>> out(frames, {0.0, 0.0});
  for (std::size_t j = 0; j < input.size(); ++j) {
    if (input[j][0] == 0.0f && input[j][1] == 0.0f) continue;
    for (std::size_t i = 0; i < r.left.size() && i + j < frames; ++i) {
      out[i + j][0] += static_cast<double>(r.left[i]) * input[j][0];
      out[i + j][1] += static_cast<double>(r.right[i]) * input[j][1];
    }
  }
  return out;
}

// Random stereo with a stretch where only the left channel plays and a
// stretch of silence, so silent blocks and silent channels are exercised.
std::vector<Frame> patchy_input(std::size_t n, std::uint32_t seed) {
  std::vector<Frame> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float l = uniform(seed), r = uniform(seed);
    const double at = static_cast<double>(i) / static_cast<double>(n);
    if (at < 0.25) x[i] = {l, r};
    else if (at < 0.5) x[i] = {l, 0.0f};
    else if (at < 0.7) x[i] = {0.0f, 0.0f};
    else x[i] = {l, r};
  }
  return x;
}

// Short bursts a long-group block apart (one left only, one right only), so a
// long response sees several sounding input blocks at a cheap reference cost.
std::vector<Frame> bursts(std::uint32_t seed) {
  std::vector<Frame> x(6600, Frame{0.0f, 0.0f});
  const std::size_t starts[] = {0, 2100, 4300, 6500};
  for (std::size_t b = 0; b < 4; ++b) {
    for (std::size_t i = starts[b]; i < starts[b] + 60; ++i) {
      const float l = uniform(seed), r = uniform(seed);
      x[i] = {b == 2 ? 0.0f : l, b == 1 ? 0.0f : r};
    }
  }
  return x;
}

struct LengthCase {
  std::size_t frames;
  std::size_t input;  // frames of patchy input, or 0 for the bursts
};

class ConvolverLengths : public ::testing::TestWithParam<LengthCase> {};

TEST_P(ConvolverLengths, EqualsDirectConvolutionWithoutDelay) {
  const auto [length, input_frames] = GetParam();
  const Stereo r = random_response(length, 1234u + static_cast<std::uint32_t>(length));
  Convolver cv = make(r);
  const std::vector<Frame> input = input_frames == 0 ? bursts(99u) : patchy_input(input_frames, 99u);
  const std::size_t frames = input.size() + length + 64;
  const std::vector<Frame> out = run(cv, input, frames);
  const auto want = direct(r, input, frames);

  double worst = 0.0, power = 0.0;
  std::size_t at = 0;
  for (std::size_t n = 0; n < frames; ++n) {
    for (std::size_t c = 0; c < 2; ++c) {
      power += want[n][c] * want[n][c];
      const double e = std::abs(out[n][c] - want[n][c]);
      if (e > worst) worst = e, at = n;
    }
  }
  const double rms = std::sqrt(power / static_cast<double>(2 * frames));
  EXPECT_LE(worst, 2e-5 * rms + 1e-7) << "response of " << length << " frames: error " << worst << " at frame "
                                      << at << " (output rms " << rms << ")";
}

INSTANTIATE_TEST_SUITE_P(ResponseLengths, ConvolverLengths,
                         ::testing::Values(LengthCase{1, 3000}, LengthCase{77, 3000}, LengthCase{128, 3000}, LengthCase{129, 3000},
                                           LengthCase{2000, 6000}, LengthCase{4096, 5000},
                                           LengthCase{4097, 5000}, LengthCase{100000, 0}),
                         [](const auto& info) { return std::to_string(info.param.frames); });

TEST(Convolver, MonoResponsesAndSilentResponseChannels) {
  const Stereo r = random_response(5000, 17u);
  const std::vector<Frame> input = patchy_input(2000, 4u);
  const std::size_t frames = 7100;

  // A mono response convolves both sides with its one channel.
  auto mono = Impulse::create(r.left, std::nullopt, false, 48000.0);
  ASSERT_TRUE(mono.has_value());
  auto prepared = Prepared::create(std::move(*mono));
  ASSERT_TRUE(prepared.has_value());
  auto cv = Convolver::create(std::move(*prepared), &workers);
  ASSERT_TRUE(cv.has_value());
  const auto out = run(*cv, input, frames);
  const auto want = direct(Stereo{r.left, r.left}, input, frames);
  for (std::size_t n = 0; n < frames; ++n) {
    ASSERT_NEAR(out[n][0], want[n][0], 2e-6) << "frame " << n;
    ASSERT_NEAR(out[n][1], want[n][1], 2e-6) << "frame " << n;
  }

  // A response silent on the right leaves the right output exactly silent.
  const Stereo left_only{r.left, std::vector<float>(r.left.size(), 0.0f)};
  Convolver one_sided = make(left_only);
  EXPECT_FALSE(one_sided.prepared().head_right());
  const auto side = run(one_sided, input, frames);
  for (std::size_t n = 0; n < frames; ++n) {
    ASSERT_NEAR(side[n][0], want[n][0], 2e-6) << "frame " << n;
    ASSERT_EQ(side[n][1], 0.0f) << "frame " << n;
  }
}

TEST(Convolver, ImpulseGivesTheResponseAtOnce) {
  const Stereo r = random_response(9000, 5u);
  Convolver cv = make(r);
  const std::vector<Frame> out = run(cv, {Frame{1.0f, 1.0f}}, 9100);
  for (std::size_t n = 0; n < 9100; ++n) {
    const float l = n < 9000 ? r.left[n] : 0.0f, rr = n < 9000 ? r.right[n] : 0.0f;
    ASSERT_NEAR(out[n][0], l, 2e-6) << "frame " << n;
    ASSERT_NEAR(out[n][1], rr, 2e-6) << "frame " << n;
  }
  EXPECT_EQ(out[0][0], r.left[0]);
  EXPECT_EQ(out[0][1], r.right[0]);
}

TEST(Convolver, OneFrameResponseIsAGain) {
  const float g = 0.37f;
  auto impulse = Impulse::create(std::vector<float>{g}, std::nullopt, false, 44100.0);
  ASSERT_TRUE(impulse.has_value());
  auto prepared = Prepared::create(std::move(*impulse));
  ASSERT_TRUE(prepared.has_value());
  EXPECT_TRUE(prepared->groups().empty());
  EXPECT_EQ(prepared->ring_length(), 1u);
  EXPECT_EQ(prepared->tail(), 0u);
  auto cv = Convolver::create(std::move(*prepared), &workers);
  ASSERT_TRUE(cv.has_value());
  std::uint32_t s = 3;
  vorn_test::NoAllocScope guard;
  for (int n = 0; n < 1000; ++n) {
    const float l = uniform(s);
    const float r = uniform(s);
    const Frame y = cv->process({l, r});
    ASSERT_EQ(y[0], l * g) << "frame " << n;
    ASSERT_EQ(y[1], r * g) << "frame " << n;
  }
}

TEST(Convolver, GroupLayoutRingAndTail) {
  struct Case {
    std::size_t frames;
    std::vector<std::size_t> starts;
    std::vector<std::size_t> blocks;
    std::size_t ring;
    std::uint64_t tail;
  };
  const std::vector<Case> cases = {
      {128, {}, {}, 1, 127},
      {129, {128}, {1}, 512, 383},
      {2000, {128, 256, 512, 1024}, {1, 1, 1, 1}, 4096, 3071},
      {4096, {128, 256, 512, 1024}, {1, 1, 1, 3}, 4096, 5119},
      {4097, {128, 256, 512, 1024, 4096}, {1, 1, 1, 3, 1}, 16384, 8191},
      {115200, {128, 256, 512, 1024, 4096}, {1, 1, 1, 3, 55}, 16384, 4096 + 2048 * 56 - 1},
  };
  for (const Case& c : cases) {
    const Stereo r = random_response(c.frames, 8u);
    auto impulse = Impulse::create(r.left, std::span<const float>(r.right), false, 48000.0);
    ASSERT_TRUE(impulse.has_value());
    auto p = Prepared::create(std::move(*impulse));
    ASSERT_TRUE(p.has_value());
    std::vector<std::size_t> starts, blocks;
    for (const auto& g : p->groups()) starts.push_back(g.start), blocks.push_back(g.blocks);
    EXPECT_EQ(starts, c.starts) << c.frames << " frames";
    EXPECT_EQ(blocks, c.blocks) << c.frames << " frames";
    EXPECT_EQ(p->ring_length(), c.ring) << c.frames << " frames";
    EXPECT_EQ(p->tail(), c.tail) << c.frames << " frames";
    EXPECT_EQ(p->head_length(), std::min<std::size_t>(c.frames, 128));
  }
}

TEST(Convolver, LateResponseSkipsSilentPartsAndStartsOnTime) {
  // Silent up to frame 4500, so only the long group is kept.
  std::vector<float> left(6000, 0.0f), right(6000, 0.0f);
  std::uint32_t s = 11;
  for (std::size_t i = 4500; i < 6000; ++i) left[i] = uniform(s) * 0.1f, right[i] = uniform(s) * 0.1f;
  auto impulse = Impulse::create(left, std::span<const float>(right), false, 96000.0);
  ASSERT_TRUE(impulse.has_value());
  auto p = Prepared::create(std::move(*impulse));
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->head_left());
  EXPECT_FALSE(p->head_right());
  ASSERT_EQ(p->groups().size(), 1u);
  EXPECT_EQ(p->groups()[0].start, 4096u);
  auto cv = Convolver::create(std::move(*p), &workers);
  ASSERT_TRUE(cv.has_value());
  const std::vector<Frame> out = run(*cv, {Frame{1.0f, -1.0f}}, 6100);
  // Nothing reaches the output before the long group's first frame; from there
  // to the first non-zero frame only transform rounding does.
  for (std::size_t n = 0; n < 4500; ++n) {
    const float bound = n < 4096 ? 0.0f : 1e-6f;
    ASSERT_LE(std::abs(out[n][0]), bound) << "frame " << n;
    ASSERT_LE(std::abs(out[n][1]), bound) << "frame " << n;
  }
  for (std::size_t n = 4500; n < 6000; ++n) {
    ASSERT_NEAR(out[n][0], left[n], 1e-6) << "frame " << n;
    ASSERT_NEAR(out[n][1], -right[n], 1e-6) << "frame " << n;
  }
}

TEST(Convolver, ResetGivesTheSameOutputAsNew) {
  const Stereo r = random_response(10000, 21u);
  Convolver used = make(r);
  Convolver fresh = make(r);
  // Stop mid-block for every group, with work of the long group pending.
  run(used, patchy_input(7000, 5u), 7000 + 333);
  VORN_EXPECT_NO_ALLOC(used.reset());
  EXPECT_EQ(used.frame(), 0u);
  const std::vector<Frame> input = patchy_input(9000, 6u);
  const std::vector<Frame> a = run(used, input, 20000);
  const std::vector<Frame> b = run(fresh, input, 20000);
  std::vector<float> fa, fb;
  for (std::size_t n = 0; n < a.size(); ++n) fa.insert(fa.end(), {a[n][0], a[n][1]}), fb.insert(fb.end(), {b[n][0], b[n][1]});
  const auto diff = vorn_test::first_difference<float>(fa, fb);
  EXPECT_FALSE(diff.has_value()) << "first difference at sample " << *diff;
}

TEST(Convolver, ACopiedResponseGivesTheBitsOfTheOriginal) {
  const Stereo r = random_response(10000, 23u);
  auto impulse = Impulse::create(r.left, std::span<const float>(r.right), false, 48000.0);
  ASSERT_TRUE(impulse.has_value());
  auto original = Prepared::create(std::move(*impulse));
  ASSERT_TRUE(original.has_value());
  auto copy = original->copy();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->ring_length(), original->ring_length());
  EXPECT_EQ(copy->tail(), original->tail());
  auto a = Convolver::create(std::move(*original), &workers);
  auto b = Convolver::create(std::move(*copy), &workers);
  ASSERT_TRUE(a.has_value() && b.has_value());
  const std::vector<Frame> input = patchy_input(9000, 8u);
  const std::vector<Frame> x = run(*a, input, 20000);
  const std::vector<Frame> y = run(*b, input, 20000);
  std::vector<float> fx, fy;
  for (std::size_t n = 0; n < x.size(); ++n) fx.insert(fx.end(), {x[n][0], x[n][1]}), fy.insert(fy.end(), {y[n][0], y[n][1]});
  const auto diff = vorn_test::first_difference<float>(fx, fy);
  EXPECT_FALSE(diff.has_value()) << "first difference at sample " << *diff;
}

// Copies share one response: two convolvers from it, run frame about frame
// on different inputs (each with its worker) after the original is gone,
// give each the bits of its own lone convolver.
TEST(Convolver, ConvolversSharingAResponseRunSideBySide) {
  const Stereo r = random_response(60000, 29u);
  auto impulse = Impulse::create(r.left, std::span<const float>(r.right), false, 48000.0);
  ASSERT_TRUE(impulse.has_value());
  std::optional<Prepared> original;
  {
    auto made = Prepared::create(std::move(*impulse));
    ASSERT_TRUE(made.has_value());
    original.emplace(std::move(*made));
  }
  auto first = original->copy();
  auto second = original->copy();
  ASSERT_TRUE(first.has_value() && second.has_value());
  original.reset();
  auto a = Convolver::create(std::move(*first), &workers);
  auto b = Convolver::create(std::move(*second), &workers);
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_TRUE(a->has_worker() && b->has_worker());
  const std::size_t frames = 90000;
  const std::vector<Frame> in_a = patchy_input(30000, 31u), in_b = patchy_input(20000, 37u);
  std::vector<Frame> out_a(frames), out_b(frames);
  for (std::size_t n = 0; n < frames; ++n) {
    process(*a, in_a, out_a, n, n + 1, nullptr);
    process(*b, in_b, out_b, n, n + 1, nullptr);
  }
  for (const auto& [input, out] : {std::pair{&in_a, &out_a}, std::pair{&in_b, &out_b}}) {
    Convolver lone = make(r);
    const std::vector<Frame> want = run(lone, *input, frames);
    std::vector<float> fw, fo;
    for (std::size_t n = 0; n < frames; ++n)
      fw.insert(fw.end(), {want[n][0], want[n][1]}), fo.insert(fo.end(), {(*out)[n][0], (*out)[n][1]});
    const auto diff = vorn_test::first_difference<float>(fw, fo);
    EXPECT_FALSE(diff.has_value()) << "first difference at sample " << *diff;
  }
}

// How the long group's worker is driven in a run.
enum class Drive { free, held, toggled };

TEST(Convolver, WorkerGivesTheSpreadBitsWhateverItsTiming) {
  struct Case {
    std::size_t frames;  // response length
    bool worker;         // whether the long group has time for a worker
  };
  // One long block (its output due at once), two (one step to spare), a few,
  // the room's length, and the longest response, whose blocks the worker
  // rarely finishes in time when the input comes this fast.
  const Case cases[] = {{5000, false}, {6145, true}, {12000, true}, {100000, true}, {1'048'576, true}};
  for (const Case& c : cases) {
    const Stereo r = random_response(c.frames, 31u);
    const auto prepare = [&] {
      auto impulse = Impulse::create(r.left, std::span<const float>(r.right), false, 48000.0);
      auto prepared = Prepared::create(std::move(*impulse));
      return std::move(*prepared);
    };
    auto spread = Convolver::create(prepare(), nullptr);
    ASSERT_TRUE(spread.has_value());
    EXPECT_FALSE(spread->has_worker());
    const std::vector<Frame> first = patchy_input(9000, 12u), second = patchy_input(30000, 13u);
    // Stopped with a block of the long group in flight, then reset.
    run(*spread, first, 9000 + 1000);
    spread->reset();
    const std::vector<Frame> want = run(*spread, second, 40000);

    for (const Drive drive : {Drive::free, Drive::held, Drive::toggled}) {
      auto cv = Convolver::create(prepare(), &workers);
      ASSERT_TRUE(cv.has_value());
      ASSERT_EQ(cv->has_worker(), c.worker) << c.frames << " frames";
      cv->hold_worker(drive == Drive::held);
      run(*cv, first, 9000 + 1000);
      cv->reset();
      // Toggled: held for a few long blocks, then free for a few.
      const std::vector<Frame> got =
          run(*cv, second, 40000, drive == Drive::toggled ? +[](std::size_t n) { return n % 16384 < 8192; } : nullptr);
      if (drive == Drive::held && c.worker) {
        EXPECT_GT(cv->late_blocks(), 0u) << c.frames << " frames";
      }
      for (std::size_t n = 0; n < got.size(); ++n) {
        ASSERT_TRUE(std::bit_cast<std::uint64_t>(got[n]) == std::bit_cast<std::uint64_t>(want[n]))
            << c.frames << " frames, drive " << static_cast<int>(drive) << ": first difference at frame " << n
            << " (late blocks " << cv->late_blocks() << ")";
      }
    }
  }
}

TEST(Convolver, AWorkerStalledInABlockNeverHoldsUpProcessing) {
  // A few long blocks (the worker's pin then holds most of the slots a block
  // needs) and many; held for far more blocks than either keeps, then let go
  // in the middle of a block it read long ago.
  for (const std::size_t frames : {12000, 60000}) {
    const Stereo r = random_response(frames, 51u);
    const auto prepare = [&] {
      auto impulse = Impulse::create(r.left, std::span<const float>(r.right), false, 48000.0);
      auto prepared = Prepared::create(std::move(*impulse));
      return std::move(*prepared);
    };
    auto spread = Convolver::create(prepare(), nullptr);
    auto cv = Convolver::create(prepare(), &workers);
    ASSERT_TRUE(spread.has_value() && cv.has_value());
    ASSERT_TRUE(cv->has_worker());
    constexpr std::size_t held_frames = 2048 * 80, length = held_frames + 2048 * 40;
    const std::vector<Frame> input = patchy_input(length, 17u);
    const std::vector<Frame> want = run(*spread, input, length);
    cv->hold_worker(true);
    std::vector<Frame> got = run(*cv, std::vector<Frame>(input.begin(), input.begin() + held_frames), held_frames);
    EXPECT_GE(cv->late_blocks(), held_frames / 2048 - 2) << frames << " frames";
    cv->hold_worker(false);
    got.resize(length);
    VORN_EXPECT_NO_ALLOC(process(*cv, input, got, held_frames, length, nullptr));
    for (std::size_t n = 0; n < length; ++n) {
      ASSERT_TRUE(std::bit_cast<std::uint64_t>(got[n]) == std::bit_cast<std::uint64_t>(want[n]))
          << frames << " frames: first difference at frame " << n;
    }
  }
}

TEST(Convolver, MovingAConvolverKeepsItsWorker) {
  const Stereo r = random_response(30000, 41u);
  Convolver a = make(r);
  Convolver b = make(r);
  ASSERT_TRUE(a.has_worker());
  const std::vector<Frame> input = patchy_input(20000, 7u);
  const std::vector<Frame> want = run(a, input, 40000);
  // Moved mid-block, and moved onto a convolver whose worker then stops.
  const std::vector<Frame> head(input.begin(), input.begin() + 5000);
  run(b, head, 5000);
  Convolver moved = std::move(b);
  Convolver target = make(r);
  target = std::move(moved);
  EXPECT_TRUE(target.has_worker());
  std::vector<Frame> got(40000);
  for (std::size_t n = 0; n < 5000; ++n) got[n] = want[n];
  process(target, input, got, 5000, got.size(), nullptr);
  for (std::size_t n = 0; n < got.size(); ++n) {
    ASSERT_TRUE(std::bit_cast<std::uint64_t>(got[n]) == std::bit_cast<std::uint64_t>(want[n])) << "frame " << n;
  }
}

TEST(Convolver, WithoutAThreadFromItsOwnerTheLongGroupIsSpread) {
  // An owner with no worker to give, and one whose worker's thread will not start.
  struct NoWorkers final : vorn_dsp::Workers {
    std::unique_ptr<vorn_dsp::Worker> make() noexcept override { return nullptr; }
  };
  struct Unstartable final : vorn_test::TestWorker {
    bool start(void (*)(void*) noexcept, void*) noexcept override { return false; }
  };
  struct UnstartableWorkers final : vorn_dsp::Workers {
    std::unique_ptr<vorn_dsp::Worker> make() noexcept override { return std::make_unique<Unstartable>(); }
  };
  NoWorkers none;
  UnstartableWorkers unstartable;
  const Stereo r = random_response(30000, 43u);
  const std::vector<Frame> input = patchy_input(20000, 9u);
  Convolver with_worker = make(r);
  ASSERT_TRUE(with_worker.has_worker());
  const std::vector<Frame> want = run(with_worker, input, 40000);
  for (vorn_dsp::Workers* owner : {static_cast<vorn_dsp::Workers*>(&none), static_cast<vorn_dsp::Workers*>(&unstartable)}) {
    auto impulse = Impulse::create(r.left, std::span<const float>(r.right), false, 48000.0);
    auto cv = Convolver::create(std::move(*Prepared::create(std::move(*impulse))), owner);
    ASSERT_TRUE(cv.has_value());
    EXPECT_FALSE(cv->has_worker());
    const std::vector<Frame> got = run(*cv, input, 40000);
    for (std::size_t n = 0; n < got.size(); ++n) {
      ASSERT_TRUE(std::bit_cast<std::uint64_t>(got[n]) == std::bit_cast<std::uint64_t>(want[n])) << "frame " << n;
    }
  }
}

TEST(Convolver, SilenceStaysExactlySilent) {
  Convolver cv = make(random_response(20000, 2u));
  const std::vector<Frame> out = run(cv, {}, 30000);
  for (std::size_t n = 0; n < out.size(); ++n) {
    ASSERT_EQ(out[n][0], 0.0f) << "frame " << n;
    ASSERT_EQ(out[n][1], 0.0f) << "frame " << n;
  }
}

TEST(Impulse, RefusesInvalidResponses) {
  const std::vector<float> ok(16, 0.5f), nan_sample = {0.1f, std::numeric_limits<float>::quiet_NaN()},
                           inf_sample = {std::numeric_limits<float>::infinity()}, too_long(1'048'577, 0.1f),
                           longest(1'048'576, 0.0f), other_length(15, 0.5f), none;
  struct Case {
    const char* what;
    const std::vector<float>& left;
    const std::vector<float>* right;
    double rate;
  };
  const Case refused[] = {
      {"1,048,577 frames", too_long, nullptr, 48000.0},
      {"no frames", none, nullptr, 48000.0},
      {"NaN sample", nan_sample, nullptr, 48000.0},
      {"infinite sample", inf_sample, nullptr, 48000.0},
      {"right of another length", ok, &other_length, 48000.0},
      {"NaN in the right channel", nan_sample, &nan_sample, 48000.0},
      {"rate 7999", ok, nullptr, 7999.0},
      {"rate 384001", ok, nullptr, 384001.0},
      {"rate NaN", ok, nullptr, std::numeric_limits<double>::quiet_NaN()},
      {"rate infinite", ok, nullptr, std::numeric_limits<double>::infinity()},
  };
  for (const Case& c : refused) {
    std::optional<std::span<const float>> right;
    if (c.right) right = std::span<const float>(*c.right);
    auto r = Impulse::create(c.left, right, false, c.rate);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), Error::InvalidParameter) << c.what;
  }
  EXPECT_TRUE(Impulse::create(longest, std::nullopt, false, 8000.0).has_value());
  EXPECT_TRUE(Impulse::create(ok, std::span<const float>(ok), false, 384000.0).has_value());
  for (const double rate : {7999.0, 384001.0, -1.0, 1e300, std::numeric_limits<double>::quiet_NaN()}) {
    auto room = Impulse::room(false, rate);
    ASSERT_FALSE(room.has_value()) << "rate " << rate;
    EXPECT_EQ(room.error(), Error::InvalidParameter) << "rate " << rate;
  }
  // The rate is checked as the single-precision value the room is built at.
  for (const double rate : {7999.9998, 384000.01}) {
    auto room = Impulse::room(false, rate);
    ASSERT_TRUE(room.has_value()) << "rate " << rate;
    EXPECT_EQ(room->rate(), static_cast<double>(static_cast<float>(rate)));
  }
}

TEST(Impulse, ChannelsRateAndNormalisation) {
  const std::vector<float> quiet(400, 0.0001f), loud(400, 0.5f), loud_right(400, -0.25f);
  auto mono = Impulse::create(quiet, std::nullopt, true, 48000.0);
  ASSERT_TRUE(mono.has_value());
  EXPECT_EQ(mono->channels(), 1u);
  EXPECT_EQ(mono->frames()[7][1], 0.0001f);
  // Below the rms floor of 0.000125 the floor is used.
  EXPECT_EQ(mono->gain(), static_cast<float>(std::pow(10.0, -2.9) * (44100.0 / 48000.0) / 0.000125));

  auto stereo = Impulse::create(loud, std::span<const float>(loud_right), true, 44100.0);
  ASSERT_TRUE(stereo.has_value());
  EXPECT_EQ(stereo->channels(), 2u);
  EXPECT_EQ(stereo->frames()[3][1], -0.25f);
  const double rms = std::sqrt((0.25 + 0.0625) / 2.0);
  EXPECT_FLOAT_EQ(stereo->gain(), static_cast<float>(std::pow(10.0, -2.9) / rms));
  EXPECT_EQ(Impulse::create(loud, std::nullopt, false, 44100.0)->gain(), 1.0f);

  // The rate is kept at single precision.
  auto odd = Impulse::create(loud, std::nullopt, false, 44100.0000001);
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->rate(), 44100.0);
}

// The room's noise by its recipe, without the reflections.
std::vector<std::array<double, 2>> room_noise(double rate) {
  const std::size_t pre = static_cast<std::size_t>(std::floor(0.016 * rate));
  const std::size_t count = static_cast<std::size_t>(std::floor(2.4 * rate));
  std::vector<std::array<double, 2>> out(count, {0.0, 0.0});
  std::uint32_t s = 127;
  for (std::size_t c = 0; c < 2; ++c) {
    double m = 0.0, h = 0.0;
    for (std::size_t n = pre; n < count; ++n) {
      s = s * 1664525u + 1013904223u;
      const double r = s / 2147483648.0 - 1.0;
      m += (r - m) * 0.19;
      h += (m - h) * 0.004;
      const double t = static_cast<double>(n) / rate - 0.016;
      out[n][c] = std::min(t / 0.03, 1.0) * ((r - m) * 0.15 * std::exp(-7.0 * t) + (m - h) * std::exp(-3.6 * t));
    }
  }
  return out;
}

TEST(Impulse, RoomLengthPreDelayAndReflections) {
  auto room = Impulse::room(false, 48000.0);
  ASSERT_TRUE(room.has_value());
  EXPECT_EQ(room->channels(), 2u);
  EXPECT_EQ(room->rate(), 48000.0);
  EXPECT_EQ(room->gain(), 1.0f);
  const auto frames = room->frames();
  ASSERT_EQ(frames.size(), 115200u);
  for (std::size_t n = 0; n < 768; ++n) {
    ASSERT_EQ(frames[n][0], 0.0f) << "frame " << n;
    ASSERT_EQ(frames[n][1], 0.0f) << "frame " << n;
  }
  EXPECT_NE(frames[769][0], 0.0f);
  EXPECT_NE(frames[769][1], 0.0f);

  const auto noise = room_noise(48000.0);
  const std::size_t reflection[2][4] = {{1296, 1968, 3216, 4464}, {1440, 2112, 3360, 4608}};
  const double level[4] = {0.12, 0.06, 0.04, 0.03};
  for (std::size_t c = 0; c < 2; ++c) {
    std::vector<double> extra(frames.size());
    for (std::size_t n = 0; n < frames.size(); ++n) extra[n] = frames[n][c] - noise[n][c];
    for (std::size_t k = 0; k < 4; ++k) {
      EXPECT_NEAR(extra[reflection[c][k]], level[k], 1e-6) << "channel " << c << " reflection " << k;
      extra[reflection[c][k]] = 0.0;
    }
    const double rest = *std::max_element(extra.begin(), extra.end(), [](double a, double b) { return std::abs(a) < std::abs(b); });
    EXPECT_LE(std::abs(rest), 1e-7) << "channel " << c << ": noise differs from its recipe";

    // At 48 kHz the room is the recipe to the bit: every render there keeps its samples.
    std::vector<float> exact(frames.size());
    for (std::size_t n = 0; n < frames.size(); ++n) exact[n] = static_cast<float>(noise[n][c]);
    for (std::size_t k = 0; k < 4; ++k) {
      float& f = exact[reflection[c][k]];
      f = static_cast<float>(static_cast<double>(f) + level[k]);
    }
    for (std::size_t n = 0; n < frames.size(); ++n) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(frames[n][c]), std::bit_cast<std::uint32_t>(exact[n]))
          << "channel " << c << " frame " << n;
    }
  }
  double e = 0.0;
  for (const Frame& f : frames) e += static_cast<double>(f[0]) * f[0] + static_cast<double>(f[1]) * f[1];
  EXPECT_EQ(Impulse::room(true, 48000.0)->gain(),
            static_cast<float>(std::pow(10.0, -2.9) * (44100.0 / 48000.0) /
                               std::max(std::sqrt(e / (2.0 * static_cast<double>(frames.size()))), 0.000125)));

}

TEST(Impulse, RoomAcrossRates) {
  struct Case {
    double rate;
    std::size_t frames;
    // Frames before the first non-zero one: the pre-delay floor(0.016 R), plus
    // the frame at t = 0 where the fade-in is exactly 0 (at 44.1 kHz the
    // pre-delay ends just before t = 0, so that frame is already non-zero).
    std::size_t silent;
    std::size_t first_reflection;
  };
  for (const Case& c : {Case{8000.0, 19200, 129, 216}, Case{44100.0, 105840, 705, 1190},
                        Case{96000.0, 230400, 1537, 2592}, Case{384000.0, 921600, 6145, 10368}}) {
    auto room = Impulse::room(true, c.rate);
    ASSERT_TRUE(room.has_value()) << c.rate;
    const auto frames = room->frames();
    ASSERT_EQ(frames.size(), c.frames) << c.rate;
    const auto first = std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f[0] != 0.0f; });
    EXPECT_EQ(static_cast<std::size_t>(first - frames.begin()), c.silent) << c.rate;
    // The first reflection stands well above the faded-in noise around it,
    // where that noise is smooth from frame to frame (at 8 kHz its band part
    // reaches near half the rate and steps by more than a reflection).
    if (c.rate >= 44100.0) {
      EXPECT_GT(frames[c.first_reflection][0] - frames[c.first_reflection - 1][0], 0.05f) << c.rate;
    }
    EXPECT_TRUE(std::isfinite(room->gain()) && room->gain() > 0.0f) << c.rate;
  }
}

// Away from 48 kHz the room is the bands read at its frame times, tap by tap,
// to the bit, whatever form the build takes: at 44.1 kHz (frame times with no
// short period), at 96 kHz (two phases), at 22.05 kHz and at the 8 kHz floor
// (the widest reach of the taps). Normalised, it takes the 48 kHz room's gain.
TEST(Impulse, RoomAtOtherRatesIsItsPerTapInterpolationToTheBit) {
  const float reference_gain = Impulse::room(true, 48000.0)->gain();
  for (const double rate : {44100.0, 96000.0, 22050.0, 8000.0}) {
    auto room = Impulse::room(false, rate);
    ASSERT_TRUE(room.has_value()) << rate;
    EXPECT_EQ(Impulse::room(true, rate)->gain(), reference_gain) << rate;
    const auto expected = vorn_test::room::per_tap_room(rate);
    const auto frames = room->frames();
    ASSERT_EQ(frames.size(), expected[0].size()) << rate;
    for (std::size_t c = 0; c < 2; ++c) {
      std::vector<float> got(frames.size());
      for (std::size_t n = 0; n < frames.size(); ++n) got[n] = frames[n][c];
      const auto at = vorn_test::first_difference(std::span<const float>(got), std::span<const float>(expected[c]));
      EXPECT_FALSE(at.has_value()) << rate << " Hz, channel " << c << ": frame " << *at << " is " << got[*at]
                                   << ", tap by tap " << expected[c][*at];
    }
  }
}

// The normalised room heard at another rate: the same energy in each band
// (below 500 Hz, 500 Hz to 2 kHz, 2 to 8 kHz), early (20 to 800 ms) and late
// (0.8 to 2 s), as at 48 kHz. A band's energy is counted per second of
// response (the sum over its frames times the rate), which is what a
// band-limited signal convolved with it hears whatever the rate.
TEST(Impulse, RoomSoundsTheSameAtEveryRate) {
  using vorn_dsp::biquad::Biquad;
  using vorn_dsp::biquad::Coefficients;
  using vorn_dsp::biquad::FilterType;
  struct Band {
    double low, high;  // 0: no edge
  };
  constexpr std::array<Band, 3> bands{{{0.0, 500.0}, {500.0, 2000.0}, {2000.0, 8000.0}}};
  constexpr std::array<std::array<double, 2>, 2> windows{{{0.02, 0.8}, {0.8, 2.0}}};
  using Energies = std::array<std::array<double, 2>, 3>;
  const auto measure = [&](double rate) {
    auto room = Impulse::room(true, rate);
    EXPECT_TRUE(room.has_value()) << rate;
    Energies out{};
    if (!room) return out;
    const auto frames = room->frames();
    for (std::size_t b = 0; b < bands.size(); ++b) {
      for (std::size_t c = 0; c < 2; ++c) {
        std::vector<Biquad> chain;
        for (int twice = 0; twice < 2; ++twice) {
          if (bands[b].low > 0.0)
            chain.push_back(Biquad{*Coefficients::rbj(FilterType::Highpass, rate, bands[b].low, M_SQRT1_2, 0.0)});
          chain.push_back(Biquad{*Coefficients::rbj(FilterType::Lowpass, rate, bands[b].high, M_SQRT1_2, 0.0)});
        }
        for (std::size_t n = 0; n < frames.size(); ++n) {
          double y = static_cast<double>(frames[n][c]) * room->gain();
          for (Biquad& f : chain) y = f.process(y);
          const double t = static_cast<double>(n) / rate;
          for (std::size_t w = 0; w < windows.size(); ++w) {
            if (t >= windows[w][0] && t < windows[w][1]) out[b][w] += y * y * rate;
          }
        }
      }
    }
    return out;
  };
  const Energies reference = measure(48000.0);
  for (const double rate : {44100.0, 96000.0}) {
    const Energies heard = measure(rate);
    for (std::size_t b = 0; b < bands.size(); ++b) {
      for (std::size_t w = 0; w < windows.size(); ++w) {
        const double db = 10.0 * std::log10(heard[b][w] / reference[b][w]);
        EXPECT_LE(std::abs(db), 1.0) << rate << " Hz, band to " << bands[b].high << " Hz, "
                                     << (w == 0 ? "early" : "late") << ": " << db << " dB from 48 kHz";
      }
    }
  }
}

// A held tone through the room, at the rate it is heard at: while it sounds
// (its last half second) and in the second after it stops. A room drawn from
// fresh noise at each rate answers each pitch several dB louder or softer;
// the same room at every rate answers each the same.
TEST(Impulse, RoomAnswersEachPitchTheSameAtEveryRate) {
  const auto heard = [](double rate, double hz) {
    auto room = Impulse::room(true, rate);
    EXPECT_TRUE(room.has_value()) << rate;
    std::array<double, 2> out{};
    if (!room) return out;
    auto prepared = Prepared::create(std::move(*room));
    EXPECT_TRUE(prepared.has_value()) << rate;
    auto convolver = Convolver::create(std::move(*prepared), nullptr);
    EXPECT_TRUE(convolver.has_value()) << rate;
    if (!convolver) return out;
    const auto second = static_cast<std::size_t>(rate);
    for (std::size_t n = 0; n < 2 * second; ++n) {
      const double x = n < second ? 0.5 * std::sin(2.0 * M_PI * hz * static_cast<double>(n) / rate) : 0.0;
      const auto y = convolver->process(Frame{static_cast<float>(x), static_cast<float>(x)});
      const double e = (static_cast<double>(y[0]) * y[0] + static_cast<double>(y[1]) * y[1]) / rate;
      if (n >= second / 2 && n < second) out[0] += e;
      if (n >= second) out[1] += e;
    }
    return out;
  };
  for (const double hz : {131.0, 440.0, 445.0, 1760.0, 5000.0}) {
    const auto reference = heard(48000.0, hz);
    for (const double rate : {44100.0, 96000.0}) {
      const auto at = heard(rate, hz);
      for (std::size_t w = 0; w < 2; ++w) {
        const double db = 10.0 * std::log10(at[w] / reference[w]);
        EXPECT_LE(std::abs(db), 0.1) << hz << " Hz at " << rate << ", " << (w == 0 ? "held" : "after")
                                     << ": " << db << " dB from 48 kHz";
      }
    }
  }
}

}  // namespace
