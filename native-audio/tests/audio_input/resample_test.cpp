/*
 * Tests two resamplers. The monitor one runs live between an input and an output whose clocks
 * drift apart; a rig simulates both sides in time order and checks the step, the queue target,
 * underruns and drops. The offline one converts a whole buffer by a ratio; it is checked for its
 * limits and lengths, against a reference script, by the purity of a tone and against the lengths
 * sox gives.
 */
#include "native-audio/src/audio_input/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "test-support/src/alloc_guard.h"
#include "test-support/src/temp_folder.h"

namespace {

namespace capture = vorn_native_audio::audio_input::capture;
namespace resample = vorn_native_audio::audio_input::resample;
using resample::MonitorResampler;
using resample::resample_offline;
using vorn_base::Frame;

// ---- Monitor resampler, on a clock the test steps.

struct MonitorRig {
  // Members are built in declaration order, and shared and monitor are both set up from rings, so
  // rings must stay first.
  capture::InputRings rings = capture::input_rings();
  capture::InputShared& shared = *rings.shared;
  MonitorResampler monitor;
  double input_rate;
  std::uint64_t now = 1'000'000'000;
  // Instants in nanoseconds, kept as doubles because a period is rarely whole: 256 frames at 48
  // kHz last 5,333,333.3 ns, and rounding each one would add a drift of its own.
  double next_in = 0;
  double next_out = 0;
  std::uint64_t in_frames = 0;
  std::vector<float> in_buf = std::vector<float>(2 * 256);
  std::vector<Frame> out_buf = std::vector<Frame>(4'096);

  explicit MonitorRig(double input_rate_hz)
      : monitor(std::move(rings.monitor), rings.shared, 48'000), input_rate(input_rate_hz) {
    shared.monitoring = true;
    next_in = static_cast<double>(now);
    next_out = static_cast<double>(now);
  }

  // Runs input buffers of 256 frames at the input's true rate and output blocks
  // of `block` frames at 48 kHz, in the order their instants fall.
  void run_for(double seconds, std::size_t block = 256) {
    // Counts from the last event handled, since now is left there and not at the end of the
    // previous run.
    const double end = static_cast<double>(now) + seconds * 1e9;
    while (next_in < end || next_out < end) {
      // On a tie the input goes first, so the output finds the buffer that falls on the same
      // instant.
      if (next_in <= next_out) {
        now = static_cast<std::uint64_t>(next_in);
        for (std::size_t i = 0; i < 256; ++i) {
          // The phase runs on across buffers through in_frames, so the signal has no jumps at
          // buffer edges.
          const float v = 0.5f * static_cast<float>(std::sin(0.01 * static_cast<double>(in_frames + i)));
          in_buf[2 * i] = v;
          in_buf[2 * i + 1] = v;
        }
        in_frames += 256;
        rings.processor.process_at(std::span<const float>(in_buf), 2, now, now);
        next_in += 256e9 / input_rate;
      } else {
        now = static_cast<std::uint64_t>(next_out);
        // Rendering belongs to the real-time audio path, where an allocation could stall the
        // output, so every block is checked for it.
        VORN_EXPECT_NO_ALLOC(monitor.render_at(std::span(out_buf.data(), block), now));
        next_out += static_cast<double>(block) * 1e9 / 48'000.0;
      }
    }
  }
};

TEST(MonitorResampler, FollowsAnInputThatRunsSlightlyFast) {
  MonitorRig rig(48'000 * 1.002);
  rig.run_for(120);
  const double nominal = rig.monitor.nominal();
  // An input 0.2 % fast brings 96 extra frames a second, 11,520 over the run. Only a step that
  // follows the true rate takes them up without drops.
  EXPECT_NEAR(rig.monitor.step() / nominal, 1.002, 0.0005);
  EXPECT_EQ(rig.monitor.underruns(), 0U);
  EXPECT_EQ(rig.monitor.drops(), 0U);
  EXPECT_TRUE(rig.monitor.started());
  float loudest = 0.0f;
  for (std::size_t i = 0; i < 256; ++i) loudest = std::max(loudest, std::fabs(rig.out_buf[i].left));
  EXPECT_GT(loudest, 0.1f);
}

TEST(MonitorResampler, ClampsTheCorrectionAndDropsSurplusBeyondIt) {
  MonitorRig rig(48'000 * 1.008);
  rig.run_for(60);
  // The input is 0.8 % fast but the correction stops at 0.5 %, so about 144 frames a second pile
  // up and have to be dropped.
  EXPECT_DOUBLE_EQ(rig.monitor.step(), rig.monitor.nominal() * 1.005);
  EXPECT_GT(rig.monitor.drops(), 0U);
}

TEST(MonitorResampler, ANewEpochDiscardsTheQueueAndStaysSilentUntilTheTarget) {
  MonitorRig rig(48'000);
  rig.run_for(1);
  ASSERT_TRUE(rig.monitor.started());
  // A new epoch makes everything queued so far stale, so the next render must discard it.
  rig.shared.epoch = 1;
  Frame out[64];
  // The old queue alone would reach the target: silence here means it went.
  rig.monitor.render_at(out, rig.now);
  EXPECT_FALSE(rig.monitor.started());
  for (const Frame& f : out) EXPECT_EQ(f, Frame{});
  // It starts again once the new queue reaches the target.
  rig.run_for(0.05, 64);
  EXPECT_TRUE(rig.monitor.started());
}

TEST(MonitorResampler, OneLargeBlockRaisesTheTargetUntilReset) {
  MonitorRig rig(48'000);
  rig.run_for(0.5);
  const double before = rig.monitor.target();
  rig.run_for(0.1, 4'096);
  rig.run_for(0.5);
  EXPECT_EQ(rig.monitor.largest_block(), 4'096U);
  // The block grew by 3,840 frames, from 256 to 4,096. The target must keep most of that rise even
  // after half a second of small blocks.
  EXPECT_GT(rig.monitor.target(), before + 3'000);
  // Turning monitoring off is what resets the target; the short run after it lets a render notice
  // the change.
  rig.shared.monitoring = false;
  rig.run_for(0.01);
  EXPECT_EQ(rig.monitor.largest_block(), 0U);
  EXPECT_FALSE(rig.monitor.started());
}

TEST(MonitorResampler, AnUnderrunSilencesTheRestAndWaitsForTheTarget) {
  MonitorRig rig(48'000);
  rig.run_for(0.5);
  // The input stops; the output keeps pulling.
  rig.next_in = std::numeric_limits<double>::infinity();
  rig.run_for(0.1);
  // About 18 blocks are pulled in this time, yet only the one that ran dry counts: the silence
  // while waiting for the target is no further underrun.
  EXPECT_EQ(rig.monitor.underruns(), 1U);
  EXPECT_FALSE(rig.monitor.started());
  for (std::size_t i = 0; i < 256; ++i) EXPECT_EQ(rig.out_buf[i], Frame{});
}

// ---- Offline resampler.

std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> d(0.0f, 0.3f);
  std::vector<float> out(n);
  for (float& v : out) v = d(gen);
  return out;
}

TEST(ResampleOffline, RatioOneCopiesWhateverTheShape) {
  const std::vector<float> in{1, 2, 3, 4, 5};
  // Five samples do not divide into three channels, and the next line passes no channels at all:
  // ratio 1 has to copy the input before any such check.
  EXPECT_EQ(resample_offline(in, 3, 1.0), in);
  EXPECT_EQ(resample_offline(in, 0, 1.0), in);
}

TEST(ResampleOffline, RefusesBadRatiosChannelsAndOversizedOutputs) {
  const std::vector<float> in(100, 0.5f);
  struct Case {
    std::size_t channels;
    double ratio;
  };
  // An empty result means refused. The last two ratios lie just outside the accepted range of 1/48
  // to 48, whose ends are shown to work below.
  for (const Case& c : {Case{0, 2.0}, Case{1, 0.0}, Case{1, -2.0}, Case{1, std::nan("")},
                        Case{1, std::numeric_limits<double>::infinity()}, Case{1, 1e9},
                        Case{1, 48.001}, Case{1, 1.0 / 48.5}}) {
    EXPECT_TRUE(resample_offline(in, c.channels, c.ratio).empty()) << c.channels << " " << c.ratio;
  }
  EXPECT_EQ(resample_offline(in, 1, 48.0).size(), 4'800U);
  EXPECT_EQ(resample_offline(in, 1, 1.0 / 48.0).size(), 2U);
  // A file claiming 1 Hz asks for 48,000 times its length: refused before any allocation.
  const std::vector<float> long_take(12'000, 0.0f);
  // 13,421,773 samples times 40 is 536,870,920, eight more than 2^29. The ratio itself is within
  // range, so only the limit on the output size can refuse this.
  const std::vector<float> just_over((std::size_t{1} << 29) / 40 + 1, 0.0f);
  // Opened after the inputs are built, so their memory does not count and the peak belongs to the
  // two calls alone.
  vorn_test::PeakBytesScope peak;
  EXPECT_TRUE(resample_offline(long_take, 1, 48'000.0).empty());
  EXPECT_TRUE(resample_offline(just_over, 1, 40.0).empty());
  EXPECT_LT(peak.peak(), 1U << 20);
}

TEST(ResampleOffline, LengthsRoundHalvesAwayAndDropAnIncompleteFrame) {
  EXPECT_EQ(resample_offline(std::vector<float>(1'000, 0.1f), 1, 2.0).size(), 2'000U);
  EXPECT_EQ(resample_offline(std::vector<float>(3, 0.1f), 1, 0.5).size(), 2U);  // 1.5 → 2
  EXPECT_EQ(resample_offline(std::vector<float>(7, 0.1f), 2, 2.0).size(), 12U);  // 3 frames → 6
  // Going down, the filter widens by the inverse of the ratio, 33 / 0.5 = 66; going up it keeps
  // its base length of 33.
  EXPECT_EQ(resample::offline_half_length(0.5), 66U);
  EXPECT_EQ(resample::offline_half_length(1.0), 33U);
  EXPECT_EQ(resample::offline_half_length(2.0), 33U);
}

TEST(ResampleOffline, MatchesTheReferenceWithinFloatRounding) {
  vorn_test::TempFolder dir;
  const std::vector<float> in = noise(2 * 1'000, 7);
  vorn_test::write_file(dir / "in.f32", std::string_view(reinterpret_cast<const char*>(in.data()),
                                                         in.size() * sizeof(float)));
  for (const double ratio : {2.0, 0.5, 48.0 / 44.1, 44.1 / 48.0}) {
    const std::vector<float> got = resample_offline(in, 2, ratio);
    char ratio_text[32];
    // 17 significant digits carry a double through text unchanged, so the script works with
    // exactly the same ratio.
    std::snprintf(ratio_text, sizeof ratio_text, "%.17g", ratio);
    ASSERT_TRUE(vorn_test::shell("/usr/bin/python3 " VORN_TEST_DATA_DIR "/resample_reference.py " +
                                 vorn_test::quoted(dir / "in.f32") + " 2 " + ratio_text +
                                 " " + vorn_test::quoted(dir / "out.f64")));
    const std::string bytes = vorn_test::read_file(dir / "out.f64");
    std::vector<double> want(bytes.size() / 8);
    std::memcpy(want.data(), bytes.data(), want.size() * 8);
    ASSERT_EQ(got.size(), want.size()) << "ratio " << ratio;
    double power = 0.0;
    double error = 0.0;
    for (std::size_t i = 0; i < want.size(); ++i) {
      power += want[i] * want[i];
      const double d = static_cast<double>(got[i]) - want[i];
      error += d * d;
    }
    // Compares the root of the summed squared error with that of the signal, so the bound is
    // relative and does not depend on level or length.
    EXPECT_LT(std::sqrt(error), 1e-6 * std::sqrt(power)) << "ratio " << ratio;
  }
}

TEST(ResampleOffline, KeepsAToneLevelAndPushesImagesDown) {
  constexpr double in_rate = 44'100.0;
  constexpr double out_rate = 48'000.0;
  std::vector<float> in(44'100);
  for (std::size_t i = 0; i < in.size(); ++i)
    in[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 1'000.0 * static_cast<double>(i) / in_rate));
  const std::vector<float> out = resample_offline(in, 1, out_rate / in_rate);
  ASSERT_EQ(out.size(), 48'000U);
  // Least-squares fit of the 1 kHz tone over the middle, away from the edges.
  double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
  // Leaves out 0.1 s at either end of the 48,000 output frames, where the filter reaches past the
  // input.
  const std::size_t lo = 4'800;
  const std::size_t hi = 43'200;
  for (std::size_t i = lo; i < hi; ++i) {
    const double w = 2.0 * std::numbers::pi * 1'000.0 * static_cast<double>(i) / out_rate;
    const double s = std::sin(w);
    const double c = std::cos(w);
    ss += s * s;
    sc += s * c;
    cc += c * c;
    xs += out[i] * s;
    xc += out[i] * c;
  }
  // Solves the two normal equations for the sine and cosine parts. The level is taken from both
  // together, so a phase shift does not count as a loss; 0.01 dB allows about 0.1 %.
  const double det = ss * cc - sc * sc;
  const double a = (xs * cc - xc * sc) / det;
  const double b = (xc * ss - xs * sc) / det;
  const double level_db = 20.0 * std::log10(std::hypot(a, b) / 0.5);
  EXPECT_LT(std::fabs(level_db), 0.01);
  // What the fitted tone does not explain is image or noise; -80 dB means less than a
  // hundred-millionth of the tone's power.
  double residual = 0.0;
  double tone = 0.0;
  for (std::size_t i = lo; i < hi; ++i) {
    const double w = 2.0 * std::numbers::pi * 1'000.0 * static_cast<double>(i) / out_rate;
    const double fit = a * std::sin(w) + b * std::cos(w);
    residual += (out[i] - fit) * (out[i] - fit);
    tone += fit * fit;
  }
  EXPECT_LT(10.0 * std::log10(residual / tone), -80.0);
}

TEST(ResampleOffline, LengthsAgreeWithSox) {
  vorn_test::TempFolder dir;
  for (const std::size_t frames : {1'000U, 44'099U, 12'345U}) {
    const std::vector<float> in(frames, 0.25f);
    vorn_test::write_file(dir / "in.f32", std::string_view(reinterpret_cast<const char*>(in.data()),
                                                           in.size() * sizeof(float)));
    ASSERT_TRUE(vorn_test::shell("sox -D -t f32 -r 44100 -c 1 " + vorn_test::quoted(dir / "in.f32") +
                                 " -t f32 -r 48000 " + vorn_test::quoted(dir / "out.f32")));
    const auto sox_frames = static_cast<double>(vorn_test::read_file(dir / "out.f32").size() / 4);
    const auto ours = static_cast<double>(resample_offline(in, 1, 48'000.0 / 44'100.0).size());
    // One frame of slack covers different rounding: 12,345 frames come to 13,436.7, which rounds
    // to 13,437 here.
    EXPECT_LE(std::fabs(ours - sox_frames), 1.0) << frames << " frames";
  }
}

}  // namespace
