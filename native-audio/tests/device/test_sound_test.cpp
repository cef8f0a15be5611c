/*
 * Plays the test beep into plain buffers, with no audio device: a small harness holds the
 * lifecycle, the render state and the signal they share. A request checks those conditions and
 * arms the signal, then the diagnostic mixes the beep into each block while the harness moves the
 * clock on. The tests measure the beep's length, pitch and level, the order of refusals, the
 * channels it reaches and the count of audible samples. A request has to come before the first
 * block, or there is nothing to mix.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "native-audio/src/device/output_guard.h"
#include "native-audio/src/device/test_sound.h"
#include "test-support/src/temp_folder.h"

namespace {

using namespace vorn_native_audio::device;
using vorn_native_audio::lifecycle::Lifecycle;
using vorn_native_audio::lifecycle::Phase;
using test_sound::Diagnostic;
using test_sound::Signal;

// Frame counts below rest on this rate: 0.42 s × 48,000 = 20,160 frames.
constexpr std::uint32_t rate = 48'000;

// The diagnostic is built from the three members above it, so it has to stay declared after them.
struct Beeper {
  Lifecycle lifecycle = Lifecycle::make();
  std::shared_ptr<vorn_audio_render::Shared> shared = std::make_shared<vorn_audio_render::Shared>();
  std::shared_ptr<Signal> signal = std::make_shared<Signal>(rate, false);
  Diagnostic diagnostic{signal, shared, lifecycle};
  // Without this a request is refused as muted, as stage 6 of the refusal test shows.
  Beeper() { shared->audible.store(true); }
  vorn_base::Result<> request() { return signal->request(*shared, lifecycle); }
  // Plays `frames` frames of silence through the beep, advancing the renderer's clock.
  template <class Sample>
  std::vector<Sample> play(std::size_t frames, std::size_t channels, Sample silence) {
    // Samples are interleaved, so the buffer holds frames × channels values.
    std::vector<Sample> buffer(frames * channels, silence);
    diagnostic.mix(std::span(buffer), channels);
    // The clock counts frames, not samples, and moves after the mix, so each block is mixed at the
    // position of its own first frame.
    shared->position.fetch_add(frames);
    return buffer;
  }
};

TEST(TestSound, ABeepIs420MillisecondsOf440HzPeakingAt30Milliseconds) {
  EXPECT_EQ(test_sound::beep_frames(48'000), 20'160u);
  EXPECT_EQ(test_sound::beep_frames(44'100), 18'522u);
  Beeper b;
  ASSERT_TRUE(b.request());
  std::vector<float> heard;
  // 100 blocks of 256 make 25,600 frames, past the beep's 20,160, so its end falls inside what was
  // heard.
  for (int i = 0; i < 100; ++i) {
    const auto buffer = b.play<float>(256, 1, 0.0f);
    heard.insert(heard.end(), buffer.begin(), buffer.end());
  }
  std::size_t last = 0;
  float peak = 0.0f;
  for (std::size_t i = 0; i < heard.size(); ++i) {
    if (heard[i] != 0.0f) last = i;
    peak = std::max(peak, std::fabs(heard[i]));
  }
  EXPECT_LT(last, 20'160u);
  // The lower bound is loose because the very end of the beep may already be zero.
  EXPECT_GT(last, 19'000u);
  EXPECT_FALSE(b.diagnostic.active());
  EXPECT_LE(peak, 0.05f);
  // The sampled sine need not land on its crest, so the peak may sit a little under 0.05. The next
  // check reads frame 1440, which is 0.03 s × 48,000, and divides the sine out to leave the
  // envelope alone.
  EXPECT_GT(peak, 0.0499f);
  // The envelope's top, where the rise ends.
  EXPECT_NEAR(std::fabs(test_sound::beep_value(1440 + 0, rate)) /
                  std::fabs(std::sin(2.0 * 3.14159265358979 * 440.0 * 0.03)),
              0.05, 1e-6);

  // A Python oracle finds the tone's frequency by a finely padded spectrum.
  vorn_test::TempFolder folder;
  const auto path = folder / "beep.f32";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(heard.data()), static_cast<std::streamsize>(20'160 * sizeof(float)));
  }
  // Padding to 2^23 points puts the bins about 0.006 Hz apart; the bare 20,160 frames would give
  // steps of about 2.4 Hz, too coarse for the 0.1 Hz tolerance.
  const std::string command = "/usr/bin/python3 -c \"import numpy as n; x=n.fromfile('" + path.string() +
                              "', dtype='<f4').astype(float); N=1<<23; s=abs(n.fft.rfft(x, N)); "
                              "k=int(s.argmax()); print('%.4f' % (k*48000.0/N))\"";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[64] = {};
  // The result is kept and asserted after the pipe is closed, because a failed assertion leaves
  // the test at once.
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  ASSERT_TRUE(read);
  EXPECT_NEAR(std::stod(line), 440.0, 0.1);
}

TEST(TestSound, RequestsAreRefusedInOrder) {
  // The stage says which obstacle should win when several stand together.
  const struct {
    const char* expected;
    int stage;
  } cases[] = {
      {"Sound is locked off in this test session.", 0},
      {"The native session is still starting.", 1},
      {"The native session is closing.", 2},
      {"Audio output is unavailable. Check the output device.", 3},
      {"Sound muted after a long audio delay. Test sound is unavailable while muted.", 4},
      {"Sound muted after invalid or clipped output. Test sound is unavailable while muted.", 5},
      {"Sound is muted. Turn on sound before testing the output.", 6},
      {"Stop silenced the output. Play a note or resume playback before testing sound.", 7},
  };
  for (const auto& c : cases) {
    Lifecycle lifecycle = c.stage == 1 ? Lifecycle::starting() : Lifecycle::make();
    vorn_audio_render::Shared shared;
    shared.audible.store(c.stage != 6);
    // Every later condition holds as well, so only the order decides.
    if (c.stage == 2) lifecycle.close();
    // Stage 3, for example, has a failed output, a fault and a cut at once, and must still name
    // the output.
    if (c.stage <= 3) shared.fail(1);
    if (c.stage <= 4) lifecycle.output_fault().store(1);
    if (c.stage == 5) lifecycle.output_fault().store(2);
    if (c.stage <= 7) lifecycle.cut_output();
    Signal signal(rate, c.stage == 0);
    const auto r = signal.request(shared, lifecycle);
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(r.error(), c.expected);
    // A refusal leaves the identity at 0, so no beep was started.
    EXPECT_EQ(signal.identity.load(), 0u);
  }
  Lifecycle lifecycle = Lifecycle::make();
  vorn_audio_render::Shared shared;
  shared.audible.store(true);
  // Only 100 frames remain before the 64-bit clock wraps, too few for an end 20,160 frames ahead.
  shared.position.store(~std::uint64_t{0} - 100);
  Signal signal(rate, false);
  EXPECT_EQ(signal.request(shared, lifecycle).error(), "Output test clock exhausted.");
}

TEST(TestSound, TwoRequestsUnderTheSameConditionsMakeOneBeep) {
  Beeper b;
  ASSERT_TRUE(b.request());
  (void)b.play<float>(256, 2, 0.0f);
  ASSERT_TRUE(b.request());
  EXPECT_EQ(b.signal->identity.load(), 1u);
  // The end stays where the first request put it, though the clock has moved to 256.
  EXPECT_EQ(b.signal->until.load(), 20'160u);
  // Sound turned off and on again: a new request makes a new beep.
  b.signal->sound_on_count.fetch_add(1);
  ASSERT_TRUE(b.request());
  EXPECT_EQ(b.signal->identity.load(), 2u);
  EXPECT_EQ(b.signal->until.load(), 256u + 20'160u);
}

TEST(TestSound, SoundsOnTheFirstTwoChannelsOnly) {
  for (const std::size_t channels : {1u, 2u, 4u}) {
    Beeper b;
    ASSERT_TRUE(b.request());
    (void)b.play<float>(64, channels, 0.0f);  // the first frame is 0 at t = 0
    // A 440 Hz sine at this rate crosses zero on a whole frame only every 600 frames, so frames 64
    // to 127 can all be required to sound.
    const auto buffer = b.play<float>(64, channels, 0.0f);
    for (std::size_t i = 0; i < 64; ++i) {
      const float* frame = buffer.data() + i * channels;
      ASSERT_NE(frame[0], 0.0f) << channels << " channels, frame " << i;
      if (channels >= 2) {
        ASSERT_EQ(frame[1], frame[0]);
      }
      for (std::size_t c = 2; c < channels; ++c) ASSERT_EQ(frame[c], 0.0f);
    }
  }
}

TEST(TestSound, FullScaleStaysFullScale) {
  Beeper b;
  ASSERT_TRUE(b.request());
  (void)b.play<float>(256, 1, 0.0f);
  // The beep is added to samples already at 1.0, so its positive half has to be held at the limit.
  const auto buffer = b.play<float>(256, 1, 1.0f);
  for (const float s : buffer) ASSERT_LE(s, 1.0f);
  EXPECT_EQ(*std::max_element(buffer.begin(), buffer.end()), 1.0f);
}

TEST(TestSound, AChangeOfConditionsEndsTheBeepForGood) {
  Beeper b;
  ASSERT_TRUE(b.request());
  (void)b.play<float>(256, 2, 0.0f);
  EXPECT_TRUE(b.diagnostic.active());
  b.shared->audible.store(false);
  (void)b.play<float>(256, 2, 0.0f);
  EXPECT_FALSE(b.diagnostic.active());
  b.shared->audible.store(true);
  // Even with sound back on and counted as a new turn, only a new request could start a beep.
  b.signal->sound_on_count.fetch_add(1);
  const auto after = b.play<float>(256, 2, 0.0f);
  for (const float s : after) ASSERT_EQ(s, 0.0f);

  // A cut made and ended meanwhile, too.
  Beeper c;
  ASSERT_TRUE(c.request());
  (void)c.play<float>(256, 2, 0.0f);
  c.lifecycle.cut_output();
  // No block is mixed between the cut and its end, so the beep has to notice afterwards that a cut
  // took place.
  c.lifecycle.resume_output_after(~std::uint64_t{0});
  const auto cut = c.play<float>(256, 2, 0.0f);
  for (const float s : cut) ASSERT_EQ(s, 0.0f);
  EXPECT_FALSE(c.diagnostic.active());
}

template <class Sample>
void expect_exact_count(Sample silence, Sample loud) {
  Beeper b;
  ASSERT_TRUE(b.request());
  // Some samples sound before the beep: the count starts as the renderer left it.
  std::vector<Sample> buffer(2 * 512, silence);
  // An odd step puts loud samples in both channels of the interleaved pairs.
  for (std::size_t i = 0; i < buffer.size(); i += 7) buffer[i] = loud;
  std::uint64_t before = 0;
  for (const Sample s : buffer) before += s != silence;
  b.shared->audible_samples.store(before);
  b.diagnostic.mix(std::span(buffer), 2);
  std::uint64_t after = 0;
  for (const Sample s : buffer) after += s != silence;
  EXPECT_EQ(b.shared->audible_samples.load(), after);
  // Guards against a beep that added nothing, for which equal counts would prove little.
  EXPECT_GT(after, before);
}

TEST(TestSound, KeepsTheNonZeroCountExactInEveryFormat) {
  expect_exact_count<float>(0.0f, 0.5f);
  expect_exact_count<std::int16_t>(0, 1000);
  // Unsigned samples rest at 0x8000, so the count compares with silence, not with zero.
  expect_exact_count<std::uint16_t>(0x8000, 0x8000 + 1000);
}

}  // namespace
