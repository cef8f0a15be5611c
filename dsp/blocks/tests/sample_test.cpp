/*
 * Checks sample data and the source that plays it. Pcm accepts only valid rates, lengths and
 * values and reports the onset of the sound. Source::create takes just the sample's shape, the
 * current clock, a start and an output rate; the samples themselves are passed again at each
 * render call. A source therefore carries its position, clock and end frame from call to call, and
 * the tests compare its output bit for bit across buffer sizes. The helpers source and render
 * build one and run it in buffers of a chosen length.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "dsp/blocks/src/sample.h"
#include "test-support/src/alloc_guard.h"

using vorn_dsp::Error;
using vorn_dsp::sample::Pcm;
using vorn_dsp::sample::Source;
using vorn_dsp::sample::SourceStart;

namespace {

// Values start at 0.001 and never touch 0, so a zero in output rendered from this can only mean
// silence.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i + 1) * 0.001f;
  return v;
}

Pcm make(double rate, std::vector<float> left, std::optional<std::vector<float>> right = std::nullopt) {
  auto p = Pcm::create(rate, std::move(left), std::move(right));
  EXPECT_TRUE(p.has_value());
  return std::move(*p);
}

}  // namespace

TEST(Pcm, RateLimits) {
  // Both limits are themselves accepted, and NaN and infinity are refused with the same error as a
  // rate out of range.
  const struct {
    double rate;
    bool ok;
  } cases[] = {{7999.99, false},  {8000.0, true}, {384000.0, true}, {384000.01, false},
               {std::numeric_limits<double>::infinity(), false}, {std::nan(""), false}, {0.0, false}};
  for (const auto& c : cases) {
    auto p = Pcm::create(c.rate, {0.5f});
    EXPECT_EQ(p.has_value(), c.ok) << "rate " << c.rate;
    if (!c.ok) {
      EXPECT_EQ(p.error(), Error::InvalidSampleRate) << "rate " << c.rate;
    }
  }
}

TEST(Pcm, LengthAndValueChecks) {
  EXPECT_EQ(Pcm::create(48000.0, {}).error(), Error::InvalidParameter);
  EXPECT_EQ(Pcm::create(48000.0, std::vector<float>(8'000'001)).error(), Error::InvalidParameter);
  auto big = Pcm::create(48000.0, std::vector<float>(8'000'000));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->frames(), 8'000'000u);

  EXPECT_EQ(Pcm::create(48000.0, ramp(10), ramp(9)).error(), Error::InvalidParameter);
  auto nan_left = ramp(10);
  nan_left[7] = std::nanf("");
  EXPECT_EQ(Pcm::create(48000.0, nan_left, ramp(10)).error(), Error::InvalidParameter);
  auto inf_right = ramp(10);
  inf_right[0] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(Pcm::create(48000.0, ramp(10), inf_right).error(), Error::InvalidParameter);
  // The rate check comes first.
  EXPECT_EQ(Pcm::create(1.0, {}).error(), Error::InvalidSampleRate);
}

TEST(Pcm, ShapeAndChannels) {
  const Pcm mono = make(44100.0, ramp(5));
  EXPECT_EQ(mono.channels(), 1u);
  EXPECT_FALSE(mono.right().has_value());
  EXPECT_EQ(mono.frames(), 5u);
  EXPECT_EQ(mono.rate(), 44100.0);
  const Pcm stereo = make(44100.0, ramp(5), std::vector<float>(5, -0.25f));
  EXPECT_EQ(stereo.channels(), 2u);
  ASSERT_TRUE(stereo.right().has_value());
  EXPECT_EQ((*stereo.right())[4], -0.25f);
  EXPECT_EQ(stereo.left()[4], ramp(5)[4]);
}

TEST(Pcm, Onset) {
  // A silent first half second has onset 0, whatever follows it.
  std::vector<float> late(30000, 0.0f);
  // The onset window is half a second, 24000 frames at 48 kHz, so frame 24000 is the first one
  // outside it.
  late[24000] = 1.0f;
  EXPECT_EQ(make(48000.0, late).onset(), 0.0);

  // A rise from silence: peak 1 at frame 1000, 5% first reached at 525.
  std::vector<float> rise(48000, 0.0f);
  for (int i = 500; i <= 1000; ++i) rise[static_cast<std::size_t>(i)] = static_cast<float>(i - 500) / 500.0f;
  // Frame 524 is lifted from 0.048 to the float just below 0.05, so a threshold even slightly too
  // low would move the onset to 524.
  rise[524] = std::nextafter(0.05f, 0.0f);
  EXPECT_EQ(make(48000.0, rise).onset(), 525.0 / 48000.0);

  // The louder channel sets the level, and only the window counts: a later
  // louder peak does not move the threshold.
  std::vector<float> l(30000, 0.0f), r(30000, 0.0f);
  // The peak in the window is 0.1, so the threshold is 0.005. The right channel's -0.01 passes it
  // by magnitude at frame 100, while 5% of the later 100.0 would be 5, which nothing in the window
  // reaches.
  r[100] = -0.01f;
  l[200] = 0.1f;
  l[25000] = 100.0f;
  EXPECT_EQ(make(48000.0, l, r).onset(), 100.0 / 48000.0);
}

TEST(Pcm, OnsetWindowShorterThanTheSample) {
  // At 8 kHz the window is 4000 frames.
  std::vector<float> v(5000, 0.0f);
  // Index 4000 is just past the window of frames 0 to 3999 and is not seen; 3999, set below, is
  // the last that is.
  v[4000] = 1.0f;
  EXPECT_EQ(make(8000.0, v).onset(), 0.0);
  v[3999] = 0.5f;
  EXPECT_EQ(make(8000.0, v).onset(), 3999.0 / 8000.0);
}

namespace {

constexpr double out_rate = 48000.0;

// The source is made from the shape alone; the caller must later render with a Pcm of the same
// rate, length and channel count, or process refuses it.
Source source(const Pcm& pcm, std::uint64_t now, SourceStart s, double rate = out_rate) {
  auto src = Source::create(pcm.shape(), now, s, vorn_base::ProcessSpec{rate});
  EXPECT_TRUE(src.has_value());
  return *src;
}

// Renders n frames in buffers of `block` frames; returns left then right.
std::pair<std::vector<float>, std::vector<float>> render(Source& src, const Pcm& pcm, std::size_t n,
                                                         std::size_t block) {
  // Buffers begin at 9.0, a value no test expects, so a frame the source fails to write shows up
  // instead of passing as silence.
  std::vector<float> l(n, 9.0f), r(n, 9.0f);
  VORN_EXPECT_NO_ALLOC({
    for (std::size_t at = 0; at < n; at += block) {
      const std::size_t len = std::min(block, n - at);
      auto ok = src.process(pcm, std::span(l).subspan(at, len), std::span(r).subspan(at, len));
      EXPECT_TRUE(ok.has_value());
    }
  });
  return {l, r};
}

}  // namespace

TEST(Source, Refusals) {
  using vorn_dsp::sample::Shape;
  const double inf = std::numeric_limits<double>::infinity();
  // Start times are in seconds: a start of 2^64 frames no longer fits the 64-bit frame count, and
  // -1.0 is reported as a start in the past rather than a bad parameter. Among the ratios,
  // 0x1.ffffffp127 lies halfway between the largest float and 2^128 and rounds to infinity.
  const struct {
    Shape shape;
    std::uint64_t now;
    SourceStart start;
    double rate;
    Error error;
  } cases[] = {
      {{7999.0, 10, 1}, 0, {0, 0, 1}, out_rate, Error::InvalidSampleRate},
      {{48000, 10, 1}, 0, {0, 0, 1}, 384000.5, Error::InvalidSampleRate},
      {{48000, 10, 1}, 0, {0, 0, 1}, inf, Error::InvalidSampleRate},
      {{48000, 0, 1}, 0, {0, 0, 1}, out_rate, Error::InvalidParameter},
      {{48000, 8'000'001, 1}, 0, {0, 0, 1}, out_rate, Error::InvalidParameter},
      {{48000, 10, 3}, 0, {0, 0, 1}, out_rate, Error::InvalidParameter},
      {{48000, 10, 0}, 0, {0, 0, 1}, out_rate, Error::InvalidParameter},
      {{48000, 10, 1}, 0, {std::nan(""), 0, 1}, out_rate, Error::InvalidParameter},
      {{48000, 10, 1}, 0, {0, -0.1, 1}, out_rate, Error::InvalidParameter},
      {{48000, 10, 1}, 0, {0, 0, -1}, out_rate, Error::InvalidParameter},
      {{48000, 10, 1}, 0, {0, 0, 1e39}, out_rate, Error::InvalidParameter},
      {{48000, 10, 1}, 0, {0, 0, 0x1.ffffffp127}, out_rate, Error::InvalidParameter},
      {{48000, 10, 1}, 0, {0, inf, 1}, out_rate, Error::InvalidParameter},
      {{48000, 10, 1}, 0, {18446744073709551616.0 / out_rate, 0, 1}, out_rate, Error::InvalidParameter},
      {{48000, 10, 1}, 100, {99.0 / out_rate, 0, 1}, out_rate, Error::StartInPast},
      {{48000, 10, 1}, 0, {-1.0, 0, 1}, out_rate, Error::StartInPast},
  };
  for (const auto& c : cases) {
    auto s = Source::create(c.shape, c.now, c.start, vorn_base::ProcessSpec{c.rate});
    ASSERT_FALSE(s.has_value()) << "start " << c.start.start << " rate " << c.rate;
    EXPECT_EQ(s.error(), c.error) << "start " << c.start.start << " rate " << c.rate;
  }
  auto at_clock = Source::create({48000, 10, 1}, 100, {100.0 / out_rate, 0, 1}, vorn_base::ProcessSpec{out_rate});
  ASSERT_TRUE(at_clock.has_value());
  EXPECT_EQ(at_clock->start_frame(), 100u);
  EXPECT_EQ(at_clock->clock(), 100u);
  // Just below the rounding point the ratio is the largest float.
  auto huge = Source::create({48000, 10, 1}, 0, {0, 0, 0x1.fffffefffffffp127}, vorn_base::ProcessSpec{out_rate});
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->ratio(), std::numeric_limits<float>::max());
}

TEST(Source, ReproducesTheSampleFrameForFrame) {
  const Pcm pcm = make(out_rate, ramp(300), std::vector<float>(300, -0.5f));
  for (std::size_t block : {1u, 37u, 128u, 256u}) {
    Source src = source(pcm, 5, {50.0 / out_rate, 0.0, 1.0});
    auto [l, r] = render(src, pcm, 400, block);
    for (std::size_t i = 0; i < 400; ++i) {
      // The clock starts at 5, so output index i is frame i + 5; the sample starts at frame 50 and
      // its 300 frames end before frame 350.
      const std::size_t clock = i + 5;
      const float want = clock >= 50 && clock < 350 ? pcm.left()[clock - 50] : 0.0f;
      ASSERT_EQ(l[i], want) << "frame " << clock << " block " << block;
      ASSERT_EQ(r[i], want == 0.0f ? 0.0f : -0.5f) << "frame " << clock << " block " << block;
    }
    EXPECT_TRUE(src.finished());
    EXPECT_EQ(src.ended_at(), 350u);
    EXPECT_EQ(src.clock(), 405u);
  }
}

TEST(Source, RenderIsTheSameInAnyBlocking) {
  const Pcm pcm = make(44100.0, ramp(3000));
  std::vector<float> first;
  for (std::size_t block : {1u, 7u, 128u, 256u}) {
    // A sub-frame start, an offset, a fractional ratio and a gliding detune are all in play, and
    // the results are compared with ==, so rounding must not depend on the buffer size.
    Source src = source(pcm, 0, {10.3 / out_rate, 0.01, 0.77});
    ASSERT_TRUE(src.detune().set(0, 35.0, 0.002, out_rate).has_value());
    auto [l, r] = render(src, pcm, 4000, block);
    EXPECT_EQ(l, r);  // mono copies left
    if (first.empty()) {
      first = l;
    } else {
      EXPECT_EQ(l, first) << "block " << block;
    }
  }
  // The one-frame call, past the sample's end.
  Source one = source(pcm, 0, {10.3 / out_rate, 0.01, 0.77});
  ASSERT_TRUE(one.detune().set(0, 35.0, 0.002, out_rate).has_value());
  Source blocked = source(pcm, 0, {10.3 / out_rate, 0.01, 0.77});
  ASSERT_TRUE(blocked.detune().set(0, 35.0, 0.002, out_rate).has_value());
  (void)render(blocked, pcm, 4000, 256);
  std::vector<float> l(4000), r(4000);
  VORN_EXPECT_NO_ALLOC({
    for (std::size_t i = 0; i < l.size(); ++i) EXPECT_TRUE(one.process_one(pcm, l[i], r[i]).has_value());
  });
  EXPECT_EQ(l, first);
  EXPECT_EQ(r, first);
  EXPECT_TRUE(one.finished());
  EXPECT_EQ(one.ended_at(), blocked.ended_at());
  EXPECT_EQ(one.clock(), blocked.clock());
}

// Stereo reads with two different channels, at ratios whose runs end inside
// a block, far from the end and right at it: the block path's bits are the
// one-frame call's.
TEST(Source, StereoBlocksMatchTheOneFrameCall) {
  std::vector<float> right = ramp(3000);
  // The right channel is made unlike the left so that swapped or copied channels cannot pass.
  for (float& x : right) x = 0.25f - x * 0.7f;
  const Pcm pcm = make(44100.0, ramp(3000), right);
  for (const double ratio : {0.77, 1.0, 3.3, 700.0}) {
    Source blocked = source(pcm, 0, {10.3 / out_rate, 0.01, ratio});
    Source one = source(pcm, 0, {10.3 / out_rate, 0.01, ratio});
    auto [bl, br] = render(blocked, pcm, 4000, 256);
    std::vector<float> l(4000), r(4000);
    for (std::size_t i = 0; i < l.size(); ++i) ASSERT_TRUE(one.process_one(pcm, l[i], r[i]).has_value());
    for (std::size_t i = 0; i < l.size(); ++i) {
      ASSERT_EQ(bl[i], l[i]) << "ratio " << ratio << " frame " << i;
      ASSERT_EQ(br[i], r[i]) << "ratio " << ratio << " frame " << i;
    }
    EXPECT_EQ(blocked.ended_at(), one.ended_at()) << "ratio " << ratio;
  }
}

TEST(Source, RenderErrors) {
  const Pcm pcm = make(out_rate, ramp(10));
  const Pcm other_len = make(out_rate, ramp(11));
  const Pcm other_rate = make(44100.0, ramp(10));
  const Pcm other_channels = make(out_rate, ramp(10), ramp(10));
  Source src = source(pcm, 0, {0, 0, 1});
  float a[4], b[3];
  EXPECT_EQ(src.process(pcm, a, b).error(), Error::UnequalChannels);
  float c[4];
  // Each of the three differs from the source's shape in one property only: length, rate or
  // channel count.
  for (const Pcm* p : {&other_len, &other_rate, &other_channels}) {
    EXPECT_EQ(src.process(*p, a, c).error(), Error::InvalidParameter);
    EXPECT_EQ(src.process_one(*p, a[0], c[0]).error(), Error::InvalidParameter);
  }
  EXPECT_EQ(src.clock(), 0u);
  EXPECT_TRUE(src.process(pcm, std::span<float>(), std::span<float>()).has_value());
  EXPECT_EQ(src.clock(), 0u);
  EXPECT_FALSE(src.started());
}

TEST(Source, StepNeverExceeds1024) {
  const Pcm pcm = make(384000.0, std::vector<float>(100000, 0.25f));
  // The step asked for is 384000 / 8000 * 1e6 = 48,000,000 sample frames per output frame. Held at
  // 1024, two frames end at position 2048, still inside the 100000-frame sample.
  Source src = source(pcm, 0, {0, 0, 1e6}, 8000.0);
  auto [l, r] = render(src, pcm, 2, 1);
  EXPECT_EQ(src.step(), 1024.0);
  EXPECT_EQ(src.position(), 2048.0);
}

TEST(Source, OffsetAtOrPastTheEndFinishesSilently) {
  const Pcm pcm = make(out_rate, ramp(480));
  // 480 frames last 0.01 s, so the first offset lands exactly on the end. The source still waits
  // for its start and ends on frame 3, with nothing sounded.
  for (double offset : {0.01, 0.02, 5.0}) {
    Source src = source(pcm, 0, {3.0 / out_rate, offset, 1.0});
    auto [l, r] = render(src, pcm, 8, 8);
    for (float x : l) EXPECT_EQ(x, 0.0f);
    EXPECT_TRUE(src.finished()) << "offset " << offset;
    EXPECT_EQ(src.ended_at(), 3u) << "offset " << offset;
  }
}

TEST(Source, InterpolationCarriesTheLastSlope) {
  const Pcm pcm = make(out_rate, {0.0f, 1.0f});
  Source src = source(pcm, 0, {0, 0, 0.5});
  auto [l, r] = render(src, pcm, 6, 1);
  // Reads fall at 0, 0.5, 1 and 1.5. The last lies past the final frame and continues the slope, 1
  // + 0.5 * 1 = 1.5; position 2 equals the length and ends the source at frame 4.
  const std::vector<float> want = {0.0f, 0.5f, 1.0f, 1.5f, 0.0f, 0.0f};
  EXPECT_EQ(l, want);
  EXPECT_EQ(src.ended_at(), 4u);

  // A one-frame sample holds its value.
  const Pcm one = make(out_rate, {0.75f});
  Source s1 = source(one, 0, {0, 0, 0.5});
  auto [l1, r1] = render(s1, one, 3, 1);
  EXPECT_EQ(l1, (std::vector<float>{0.75f, 0.75f, 0.0f}));
}

TEST(Source, SubFrameStartAlignsTheFirstRead) {
  const Pcm pcm = make(out_rate, ramp(100));
  // 10.25 frames: first sounding frame 11, read 0.75 frames in.
  Source src = source(pcm, 0, {10.25 / out_rate, 0, 1});
  EXPECT_EQ(src.start_frame(), 11u);
  EXPECT_EQ(src.start_fraction(), -0.75);
  auto [l, r] = render(src, pcm, 13, 13);
  EXPECT_EQ(l[10], 0.0f);
  // The ramp gives 0.001 + 0.75 * 0.001 = 0.00175. Frames 11 and 12 were rendered, moving the
  // position from 0.75 to 2.75.
  EXPECT_NEAR(l[11], 0.00175f, 1e-7f);
  EXPECT_NEAR(src.position(), 2.75, 1e-12);

  // Just past a whole frame (below 1/2048): the start frame itself stays silent.
  Source late = source(pcm, 0, {(20.0 + 1.0 / 4096.0) / out_rate, 0, 1});
  // The start is rounded down here instead of up, so the fraction is positive: frame 20 comes
  // before the exact start, and the first read falls on frame 21.
  EXPECT_EQ(late.start_frame(), 20u);
  EXPECT_GT(late.start_fraction(), 0.0);
  auto [ll, lr] = render(late, pcm, 22, 22);
  EXPECT_EQ(ll[20], 0.0f);
  EXPECT_NE(ll[21], 0.0f);
}

TEST(Source, StopFrame) {
  const Pcm pcm = make(out_rate, ramp(100));
  Source src = source(pcm, 0, {0, 0, 1});
  const double nan = std::nan("");
  for (double bad : {-1.0, nan, std::numeric_limits<double>::infinity(), 1e20}) {
    EXPECT_EQ(src.set_stop(bad).error(), Error::InvalidParameter) << bad;
  }
  EXPECT_TRUE(src.set_stop(-0.0).has_value());
  EXPECT_EQ(src.stop_frame(), 0u);
  ASSERT_TRUE(src.set_stop(5.5 / out_rate).has_value());
  // A stop at 5.5 frames rounds up to 6, the first silent frame, so frames 0 to 5 sound.
  EXPECT_EQ(src.stop_frame(), 6u);
  auto [l, r] = render(src, pcm, 10, 3);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(l[i], i < 6 ? pcm.left()[i] : 0.0f) << i;
  EXPECT_TRUE(src.finished());
  EXPECT_EQ(src.ended_at(), 6u);
  // A finished source keeps its stop frame.
  ASSERT_TRUE(src.set_stop(50.0 / out_rate).has_value());
  EXPECT_EQ(src.stop_frame(), 6u);
}

TEST(Source, DetuneRaisesTheStepAtBlockBoundaries) {
  const Pcm pcm = make(out_rate, std::vector<float>(10000, 0.1f));
  Source src = source(pcm, 0, {0, 0, 1});
  ASSERT_TRUE(src.detune().set(src.clock(), 1200.0, 1e-6, src.output_rate()).has_value());
  // A glide with a time constant of 1e-6 s is done in one step, but the detune is only taken up
  // every 128 frames, so eight buffers of 16 stay at step 1. The next frame opens a new block, and
  // a detune of 1200, an octave, doubles the step.
  render(src, pcm, 128, 16);
  EXPECT_EQ(src.step(), 1.0);
  render(src, pcm, 1, 1);
  EXPECT_EQ(src.step(), 2.0);
}
