/*
 * Checks the first stage of the capture analysis: the pitch range must be usable, and a recording
 * must become a 48 kHz signal with left, right and mono channels. Unusable audio has to give an
 * empty signal that can still be queried. The power envelope is compared with a direct average and
 * then, bit for bit, with prefix sums.
 */
#include "instrument-lab/src/capture/signal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "instrument-lab/tests/capture/fixtures.h"

using namespace capture_test;

namespace {

TEST(CaptureSettings, CheckRefusesAnUnusableRange) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double lowest, highest;
    const char* why;
  };
  // A NaN compares false with everything, so neither the "above 0 Hz" nor the "below the highest"
  // comparison could be trusted to catch it; it needs the finiteness check. Equal limits are
  // refused too, because the range must not be empty.
  for (const Case c : {Case{1500, 200, "the lowest pitch (1500 Hz) must lie below the highest (200 Hz)"},
                       Case{0, 2000, "the lowest pitch (0 Hz) must be above 0 Hz"},
                       Case{-5, 2000, "the lowest pitch (-5 Hz) must be above 0 Hz"},
                       Case{nan, 2000, "the pitch range needs finite lowest and highest frequencies"},
                       Case{40, std::numeric_limits<double>::infinity(),
                            "the pitch range needs finite lowest and highest frequencies"},
                       Case{300, 300, "the lowest pitch (300 Hz) must lie below the highest (300 Hz)"}}) {
    capture::AnalysisSettings s{c.lowest, c.highest};
    // The expected text is wrapped in an optional, so a range wrongly accepted (nullopt) shows up
    // as a mismatch instead of being dereferenced.
    EXPECT_EQ(s.check(), std::optional<std::string>(c.why)) << c.lowest << " " << c.highest;
  }
  const capture::AnalysisSettings defaults;
  EXPECT_EQ(defaults.check(), std::nullopt);
  EXPECT_EQ(defaults.lowest_hz, 40.0);
  EXPECT_EQ(defaults.highest_hz, 2000.0);
  EXPECT_EQ(defaults.seed, 0x5EED1A11u);
}

TEST(CaptureSignal, FortyEightKilohertzPassesUnchanged) {
  const auto l = sine(440, 0.5, 4800), r = sine(660, 0.25, 4800);
  const auto a = audio(l, r);
  const auto s = capture::Signal::create(a);
  ASSERT_EQ(s.left.size(), 4800u);
  // Exact equality holds because float converts to double without loss and audio already at 48 kHz
  // is not resampled.
  for (std::size_t i = 0; i < 4800; ++i) {
    ASSERT_EQ(s.left[i], static_cast<double>(a.left[i]));
    ASSERT_EQ(s.right[i], static_cast<double>(a.right[i]));
    ASSERT_EQ(s.mono[i], (s.left[i] + s.right[i]) * 0.5);
  }
  EXPECT_TRUE(s.stereo);
  EXPECT_EQ(s.rate, 48000.0);
  EXPECT_EQ(s.bandwidth, 24000.0);
  EXPECT_EQ(s.source_mono.size(), 4800u);
}

TEST(CaptureSignal, StereoOnlyWhenTheChannelsDiffer) {
  // 44100 samples at 44.1 kHz last 1 s and so become 48000. The bandwidth stays at half the source
  // rate, 22050 Hz, since resampling adds no content above it.
  auto a = audio(sine(440, 0.5, 44100), 44100);
  const auto mono = capture::Signal::create(a);
  EXPECT_FALSE(mono.stereo);
  EXPECT_EQ(mono.left, mono.right);
  EXPECT_EQ(mono.left.size(), 48000u);
  EXPECT_EQ(mono.bandwidth, 22050.0);
  // One sample out of 44100 that differs by 0.001 is enough to make the recording stereo.
  a.right[30000] += 1e-3f;
  EXPECT_TRUE(capture::Signal::create(a).stereo);
}

TEST(CaptureSignal, KeepsTheFirst180Seconds) {
  // 200 s are cut to 180 * 48000 = 8640000 samples.
  const auto s = capture::Signal::create(audio(std::vector<double>(200 * 48000, 0.01)));
  EXPECT_EQ(s.mono.size(), 180u * 48000u);
  EXPECT_NEAR(s.duration(), 180.0, 1e-12);
}

TEST(CaptureSignal, DegenerateRecordingsGiveTheEmptySignal) {
  wav::Audio empty;
  // The rate is valid here, so the missing samples are the only reason for the empty result.
  empty.rate = 48000;
  auto zero_rate = audio(sine(440, 0.5, 4800));
  zero_rate.rate = 0;
  auto too_fast = audio(sine(440, 0.5, 4800));
  too_fast.rate = 400000;
  auto no_right = audio(sine(440, 0.5, 4800));
  no_right.right.clear();
  for (const auto* a : {&empty, &zero_rate, &too_fast, &no_right}) {
    const auto s = capture::Signal::create(*a);
    EXPECT_TRUE(s.left.empty() && s.right.empty() && s.mono.empty() && s.source_mono.empty()) << a->rate;
    EXPECT_FALSE(s.stereo);
    // Asking an empty signal for its envelope must give no frames.
    EXPECT_TRUE(s.power_envelope(0.001, 0.002).empty());
  }
  // A right channel shorter than the left bounds the stretch.
  auto short_right = audio(sine(440, 0.5, 4800));
  short_right.right.resize(1000);
  const auto s = capture::Signal::create(short_right);
  EXPECT_EQ(s.left.size(), 1000u);
  EXPECT_EQ(s.right.size(), 1000u);
}

TEST(CaptureSignal, PowerEnvelopeAveragesTheCentredWindow) {
  std::vector<double> l(4800), r(4800);
  // The repeat lengths 97 and 31 share no factor with the 48-sample hop, so frames see different
  // parts of the pattern and a shifted window would change the averages.
  for (std::size_t i = 0; i < l.size(); ++i) {
    l[i] = 0.001 * static_cast<double>(i % 97);
    r[i] = -0.0005 * static_cast<double>(i % 31);
  }
  const auto s = capture::Signal::create(audio(l, r));
  const auto e = s.power_envelope(0.001, 0.002);
  ASSERT_EQ(e.size(), 100u);
  for (std::size_t j : {0u, 1u, 50u, 99u}) {
    // At 48 kHz the hop is 48 samples and the window 96, centred on the frame. Frame 0 has nothing
    // to its left and averages only samples 0 to 47, while frame 99 ends exactly at 4800. The c >
    // 48 test keeps the unsigned subtraction from wrapping.
    const std::size_t c = j * 48, lo = c > 48 ? c - 48 : 0, hi = std::min<std::size_t>(4800, c + 48);
    double sum = 0;
    // Sums the channels of `s`, not `l` and `r`, whose values may have been rounded on the way
    // through the audio samples.
    for (std::size_t i = lo; i < hi; ++i) sum += (s.left[i] * s.left[i] + s.right[i] * s.right[i]) / 2;
    EXPECT_NEAR(e[j], sum / static_cast<double>(hi - lo), 1e-15) << j;
  }
}

// Every caller's hop and window: each value is the difference of two prefix
// sums of the whole signal, bit for bit, not a sum over the window alone.
TEST(CaptureSignal, PowerEnvelopeIsTheDifferenceOfPrefixSums) {
  std::vector<double> l(9600), r(9600);
  for (std::size_t i = 0; i < l.size(); ++i) {
    l[i] = 0.3 * std::sin(0.01 * static_cast<double>(i)) + 0.001 * static_cast<double>(i % 7);
    r[i] = 0.2 * std::cos(0.013 * static_cast<double>(i));
  }
  const auto s = capture::Signal::create(audio(l, r));
  // prefix[i] is the sum of the first i powers, so a window from lo to hi is prefix[hi] -
  // prefix[lo]. The extra entry lets hi equal the signal's length.
  std::vector<double> prefix(s.mono.size() + 1, 0.0);
  for (std::size_t i = 0; i < s.mono.size(); ++i)
    prefix[i + 1] = prefix[i] + (s.left[i] * s.left[i] + s.right[i] * s.right[i]) / 2.0;
  struct Case {
    double hop, window;
    std::size_t h, w;
  };
  for (const Case c : {Case{0.001, 0.002, 48, 96}, Case{0.01, 0.02, 480, 960}, Case{0.05, 0.05, 2400, 2400}}) {
    const auto e = s.power_envelope(c.hop, c.window);
    ASSERT_EQ(e.size(), s.mono.size() / c.h) << c.hop;
    for (std::size_t j = 0; j < e.size(); ++j) {
      const std::size_t at = j * c.h, lo = at > c.w / 2 ? at - c.w / 2 : 0;
      // Taking w - w / 2 on the right keeps the full length if w is odd. In the last case, frame 3
      // is centred at 7200 and covers 6000 to 8400.
      const std::size_t hi = std::min(s.mono.size(), at + c.w - c.w / 2);
      // Rounding depends on the order of additions, so this holds only while the envelope adds the
      // same terms in the same order from the first sample. The divisor is the clipped length: 48
      // instead of 96 for the first frame of the first case.
      ASSERT_EQ(e[j], (prefix[hi] - prefix[lo]) / static_cast<double>(hi - lo)) << c.hop << " frame " << j;
    }
  }
}

}  // namespace
