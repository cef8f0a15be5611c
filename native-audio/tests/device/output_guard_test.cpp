/*
 * Drives the output guard through `finish`, the last step before a buffer reaches the device, and
 * checks what it leaves in the buffer, what it returns and which fault it latches. Each case
 * builds a fresh guard with its own lifecycle and shared state. `finish` works in place: it either
 * applies the current gain and returns the number of non-zero samples, or fills the buffer with
 * silence and returns 0. A trip stores a fault in the lifecycle and clears `audible`, so it
 * outlasts the buffer that caused it. Tests that expect full gain must first run the fade-in to
 * its end.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "native-audio/src/device/output_guard.h"

namespace {

using namespace vorn_native_audio::device;
using vorn_native_audio::lifecycle::Lifecycle;
using vorn_native_audio::lifecycle::Phase;
using output_guard::OutputGuard;

constexpr std::uint32_t rate = 48'000;

struct Guarded {
  Lifecycle lifecycle = Lifecycle::make();
  vorn_audio_render::Shared shared;
  OutputGuard guard{lifecycle, 0};
  // The monitor has to be on from the start, or `finish` would silence each buffer before the
  // behaviour under test shows.
  Guarded() { shared.audible.store(true); }
  // Buffers until the fade-in is complete.
  void settle() {
    // 1,024 stereo frames are more than the 480 frames of a 10 ms fade at 48 kHz, so the gain has
    // reached 1 afterwards. Zeros cannot clip, so warming up trips nothing.
    std::vector<float> warm(2 * 1024, 0.0f);
    guard.finish(std::span(warm), 2, rate, 0, shared);
  }
};

TEST(OutputGuard, AClippedFloatSampleTripsFault2) {
  Guarded g;
  g.settle();
  std::vector<float> buffer(2 * 256, 0.5f);
  // Index 301 is the right channel of frame 150: one bad sample in the middle must silence the
  // whole buffer, including the frames before it.
  buffer[301] = 0.99995f;
  EXPECT_EQ(g.guard.finish(std::span(buffer), 2, rate, 0, g.shared), 0u);
  EXPECT_EQ(g.lifecycle.output_fault().load(), output_guard::clipped_fault);
  EXPECT_FALSE(g.shared.audible.load());
  for (const float s : buffer) ASSERT_EQ(s, 0.0f);
  // Latched: the next clean buffer stays silent too.
  std::vector<float> clean(2 * 256, 0.5f);
  EXPECT_EQ(g.guard.finish(std::span(clean), 2, rate, 0, g.shared), 0u);
  EXPECT_EQ(clean[0], 0.0f);
}

TEST(OutputGuard, IntegerFormatsTripOnTheirFullScale) {
  {
    Guarded g;
    std::vector<std::int16_t> buffer(2 * 64, 1000);
    // No `settle` here, so the gain at this sample, frame 5, is still about 6/480. The trip
    // therefore shows that samples are judged before the fade scales them down.
    buffer[10] = 32767;  // 0.99997
    EXPECT_EQ(g.guard.finish(std::span(buffer), 2, rate, 0, g.shared), 0u);
    EXPECT_EQ(g.lifecycle.output_fault().load(), output_guard::clipped_fault);
    for (const auto s : buffer) ASSERT_EQ(s, 0);
  }
  {
    Guarded g;
    // Unsigned samples rest at 0x8000, so silence must be written as that value; a plain 0 is the
    // negative full scale.
    std::vector<std::uint16_t> buffer(2 * 64, 0x8000 + 1000);
    buffer[10] = 0;  // −1.0
    EXPECT_EQ(g.guard.finish(std::span(buffer), 2, rate, 0, g.shared), 0u);
    EXPECT_EQ(g.lifecycle.output_fault().load(), output_guard::clipped_fault);
    for (const auto s : buffer) ASSERT_EQ(s, 0x8000);
  }
  {
    Guarded g;
    std::vector<float> buffer(4, 0.1f);
    // NaN fails every ordinary comparison, so a simple "greater than the limit" test would let it
    // through; it has to trip as clipped output does.
    buffer[2] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(g.guard.finish(std::span(buffer), 2, rate, 0, g.shared), 0u);
    EXPECT_EQ(g.lifecycle.output_fault().load(), output_guard::clipped_fault);
  }
}

TEST(OutputGuard, ACallbackThatRanLongerThanTwoBuffersTripsFault1) {
  Guarded g;
  g.settle();
  std::vector<float> buffer(2 * 256, 0.25f);
  // 256 frames at 48 kHz last 5.33 ms; two of them are 10.67 ms.
  std::vector<float> in_time = buffer;
  // 10.6 ms is just inside two periods, so all 512 samples pass. The copy is needed because
  // `finish` changes its buffer in place.
  EXPECT_EQ(g.guard.finish(std::span(in_time), 2, rate, 10'600'000, g.shared), 512u);
  EXPECT_EQ(g.guard.finish(std::span(buffer), 2, rate, 11'000'000, g.shared), 0u);
  EXPECT_EQ(g.lifecycle.output_fault().load(), output_guard::late_fault);
  EXPECT_FALSE(g.shared.audible.load());
  EXPECT_EQ(buffer[0], 0.0f);
}

TEST(OutputGuard, FadesInLinearlyOver10MillisecondsAfterEveryCut) {
  Guarded g;
  g.settle();
  g.lifecycle.cut_output();
  std::vector<float> buffer(960, 0.5f);
  EXPECT_EQ(g.guard.finish(std::span(buffer), 1, rate, 0, g.shared), 0u);  // silent while cut
  g.lifecycle.resume_output_after(~std::uint64_t{0});
  // The call made while the output was cut overwrote the buffer with silence, so it must be
  // refilled to show the ramp.
  std::fill(buffer.begin(), buffer.end(), 0.5f);
  EXPECT_EQ(g.guard.finish(std::span(buffer), 1, rate, 0, g.shared), 960u);
  // Mono, so sample k is frame k. The gain is (k + 1)/480: the first sample is 0.5/480, about
  // 0.00104 and already non-zero, and sample 479 reaches the full 0.5.
  for (std::size_t k = 0; k < 480; ++k) ASSERT_NEAR(buffer[k], 0.5 * static_cast<double>(k + 1) / 480.0, 1e-5) << k;
  for (std::size_t k = 480; k < 960; ++k) ASSERT_EQ(buffer[k], 0.5f) << k;
}

TEST(OutputGuard, SilencesWheneverTheOutputMustNotSound) {
  // `condition` picks the state set up in the loop: 0 leaves it alone, so the arguments themselves
  // are at fault. For "part of a frame", 8 samples over 3 channels leave 2 over.
  const struct {
    const char* what;
    std::size_t channels;
    std::uint32_t rate;
    std::size_t samples;
    int condition;
  } cases[] = {
      {"no channels", 0, rate, 8, 0},       {"no rate", 2, 0, 8, 0},          {"part of a frame", 3, rate, 8, 0},
      {"engine fault", 2, rate, 8, 1},      {"output cut", 2, rate, 8, 2},    {"latched fault", 2, rate, 8, 3},
      {"monitor off", 2, rate, 8, 4},
  };
  for (const auto& c : cases) {
    Guarded g;
    g.settle();
    if (c.condition == 1) g.shared.fail(5);
    if (c.condition == 2) g.lifecycle.cut_output();
    if (c.condition == 3) g.lifecycle.output_fault().store(output_guard::late_fault);
    if (c.condition == 4) g.shared.audible.store(false);
    std::vector<std::uint16_t> buffer(c.samples, 0x8000 + 500);
    EXPECT_EQ(g.guard.finish(std::span(buffer), c.channels, c.rate, 0, g.shared), 0u) << c.what;
    for (const auto s : buffer) ASSERT_EQ(s, 0x8000) << c.what;
    // The gain falls back to 0 as well, so sound that returns later starts with a new fade instead
    // of a jump.
    EXPECT_EQ(g.guard.gain(), 0.0f) << c.what;
  }
  Guarded g;
  std::vector<float> none;
  EXPECT_EQ(g.guard.finish(std::span(none), 2, rate, 0, g.shared), 0u);
}

TEST(OutputGuard, CountsTheNonZeroSamplesItWrites) {
  Guarded g;
  g.settle();
  // At full gain the samples pass unchanged and even the smallest step, 1, is counted: 100, -100
  // and 1 make three.
  std::vector<std::int16_t> buffer = {0, 100, -100, 0, 1, 0};
  EXPECT_EQ(g.guard.finish(std::span(buffer), 2, rate, 0, g.shared), 3u);
  EXPECT_EQ(buffer[1], 100);
  EXPECT_EQ(buffer[2], -100);
}

}  // namespace
