/*
 * Checks the limiter's latency, its interpolation kernels, the ceiling it holds and its recovery,
 * by rendering synthetic frames and inspecting the output. Most tests build a block with make,
 * pass a signal through render and compare output frame i plus the latency with input frame i.
 * Peaks are judged twice: by detector_peak, which reuses the limiter's own kernels, and by ffmpeg,
 * which reads a temporary WAV file and serves as an independent meter. isp_signal supplies the
 * overshooting material for both, and for the reset test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "dsp/chain/src/limiter.h"
#include "dsp/chain/tests/chain_block_support.h"
#include "test-support/src/alloc_guard.h"

namespace {

using vorn_dsp::chain::limiter::Limiter;
using namespace vorn_test::chain_block;

// The order of the values fixes the indices that set() takes, so index 1 is the release time in
// seconds. The defaults at 48 kHz give a latency of 87 frames, which later tests use as a literal.
Limiter make(double rate, double ceiling_db = -1.0, double release = 0.08, double push_db = 0.0,
             double lookahead = 0.0015) {
  const std::vector<double> values{ceiling_db, release, push_db, 1.0};
  return Limiter::with_lookahead(values, vorn_base::ProcessSpec{rate}, lookahead);
}

TEST(ChainLimiter, LatencyIsLookaheadPlusFifteen) {
  struct Case {
    double rate;
    double lookahead;
    std::uint64_t latency;
  };
  // The lookahead is rounded up to whole frames: 44100 * 0.0015 = 66.15 becomes 67, and 67 + 15 =
  // 82. A lookahead of zero still counts as one frame, hence 16.
  for (const Case c : {Case{48000, 0.0015, 87}, Case{44100, 0.0015, 82}, Case{8000, 0.0015, 27},
                       Case{96000, 0.0015, 159}, Case{384000, 0.0015, 591}, Case{48000, 0.001, 63},
                       Case{48000, 0.0, 16}}) {
    Limiter l = make(c.rate, -1.0, 0.08, 0.0, c.lookahead);
    EXPECT_EQ(l.latency(), c.latency) << "rate " << c.rate << " lookahead " << c.lookahead;
    // A quiet impulse leaves exactly `latency` frames later, untouched.
    Frames in = silence(c.latency + 8);
    in[3] = {0.25f, -0.125f};
    const Frames out = render(l, in);
    for (std::size_t i = 0; i < out.size(); ++i) {
      const auto expect = i == 3 + c.latency ? vorn_base::Frame{0.25f, -0.125f} : vorn_base::Frame{0.0f, 0.0f};
      ASSERT_EQ(out[i], expect) << "frame " << i << " rate " << c.rate;
    }
  }
}

TEST(ChainLimiter, KernelsInterpolateWithUnityGain) {
  const auto k = vorn_dsp::chain::limiter::kernels();
  for (const auto& kernel : k) {
    double sum = 0.0;
    for (const float t : kernel) sum += t;
    EXPECT_NEAR(sum, 1.0, 1e-6);
  }
  EXPECT_NEAR(k[1][15], 0.635340, 5e-7);
  EXPECT_EQ(k[1][15], k[1][16]);
  // The middle kernel estimates the point halfway between taps 15 and 16, so it has to be
  // symmetric about that gap.
  for (std::size_t j = 0; j < 32; ++j) EXPECT_EQ(k[1][j], k[1][31 - j]) << "tap " << j;
  // The quarter kernels mirror each other.
  for (std::size_t j = 0; j < 31; ++j) EXPECT_NEAR(k[0][j + 1], k[2][30 - j], 1e-7) << "tap " << j;
}

// The detector's own estimate of the true peak of a rendered signal.
double detector_peak(const Frames& f) {
  // Starts from the plain sample peak and raises it with every kernel's value at each full
  // 32-frame window of both channels. A signal shorter than 32 frames has no such window and
  // yields its sample peak alone.
  const auto k = vorn_dsp::chain::limiter::kernels();
  double p = peak(f);
  for (std::size_t c = 0; c < 2; ++c) {
    for (std::size_t i = 0; i + 32 <= f.size(); ++i) {
      for (const auto& kernel : k) {
        double v = 0.0;
        for (std::size_t j = 0; j < 32; ++j) v += double{kernel[j]} * f[i + j][c];
        p = std::max(p, std::fabs(v));
      }
    }
  }
  return p;
}

// Inter-sample-peak material: a quarter-rate sine 45° off its peaks, square
// bursts at full scale and beyond, and a loud sine.
Frames isp_signal(double rate) {
  Frames in;
  auto add = [&in](const Frames& part) { in.insert(in.end(), part.begin(), part.end()); };
  add(sine(24000, rate / 4.0, rate, 1.0, std::numbers::pi / 4.0));
  add(silence(4800));
  // The half period grows from 3 to 10 samples while the left level climbs from 1.0 to 2.75. The
  // right stays at full scale with opposite polarity, so the two channels carry different peaks.
  for (int burst = 0; burst < 8; ++burst) {
    Frames sq(2400);
    const int half = 3 + burst;
    for (std::size_t i = 0; i < sq.size(); ++i) {
      const float v = (i / static_cast<std::size_t>(half)) % 2 == 0 ? 1.0f : -1.0f;
      sq[i] = {v * (1.0f + 0.25f * static_cast<float>(burst)), -v};
    }
    add(sq);
    add(silence(1200));
  }
  add(sine(24000, 997.0, rate, 3.0));
  add(sine(24000, 11025.0, rate, 1.4, 0.3));
  return in;
}

TEST(ChainLimiter, OwnDetectorNeverSeesTheCeilingPassed) {
  for (const double rate : {44100.0, 48000.0, 96000.0}) {
    Limiter l = make(rate);
    const Frames out = render(l, isp_signal(rate));
    // Every output sample stays under the aimed-at level; between samples the
    // gain varies across the interpolation window, so allow a hair more.
    const double samples = peak(out);
    // 0.886135 is 10^(-1.05/20): with the ceiling at -1 dB the limiter aims 0.05 dB lower, which
    // leaves room for estimation error between samples.
    EXPECT_LE(samples, 0.886135 * (1.0 + 1e-6)) << "rate " << rate << ": sample peak " << samples;
    const double p = detector_peak(out);
    EXPECT_LE(p, std::pow(10.0, -1.04 / 20.0)) << "rate " << rate << ": peak " << 20.0 * std::log10(p)
                                               << " dB, expected about -1.05";
  }
}

// Integers and samples are written in host byte order, so the file is valid only on a
// little-endian machine. Frame must be two packed floats, 8 bytes, and the data must fit a 32-bit
// size.
void write_float_wav(const std::string& path, const Frames& frames, std::uint32_t rate) {
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&f](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&f](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  const auto data_bytes = static_cast<std::uint32_t>(frames.size() * 8);
  f.write("RIFF", 4);
  // The RIFF size leaves out its own 8-byte header: 4 bytes of WAVE, 24 of format chunk and 8 of
  // data chunk header make 36.
  u32(36 + data_bytes);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(3);  // IEEE float
  u16(2);
  u32(rate);
  u32(rate * 8);
  u16(8);
  u16(32);
  f.write("data", 4);
  u32(data_bytes);
  f.write(reinterpret_cast<const char*>(frames.data()), static_cast<std::streamsize>(data_bytes));
}

// The true peak ffmpeg's loudness meter reports for a file, in dBTP.
std::optional<double> ffmpeg_true_peak(const std::string& path) {
  // ffmpeg logs its summary to stderr, so 2>&1 is needed for the pipe to see it.
  const std::string cmd = "ffmpeg -nostats -hide_banner -i '" + path + "' -af ebur128=peak=true -f null - 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string text;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) text += buf;
  pclose(pipe);
  const auto summary = text.rfind("True peak:");
  if (summary == std::string::npos) return std::nullopt;
  // The search is case-sensitive, so it passes over the "peak:" of the heading and finds the
  // value's own "Peak:" label after it. Skipping those 5 characters leaves strtod at the number,
  // and it stops at the unit.
  const auto at = text.find("Peak:", summary);
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(text.c_str() + at + 5, nullptr);
}

TEST(ChainLimiter, HoldsCeilingInTruePeakMeasuredByFfmpeg) {
  if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  for (const std::uint32_t rate : {44100u, 48000u}) {
    Limiter l = make(rate);
    const Frames in = isp_signal(rate);
    const Frames out = render(l, in);
    const std::string path = std::string(VORN_TEST_BINARY_DIR) + "/limiter_true_peak_" + std::to_string(rate) + ".wav";
    write_float_wav(path, out, rate);
    const auto tp = ffmpeg_true_peak(path);
    ASSERT_TRUE(tp.has_value()) << "no true peak in ffmpeg's summary";
    std::printf("limiter true peak at %u Hz: %.2f dBTP\n", rate, *tp);
    EXPECT_LE(*tp, -1.0) << "rate " << rate << ": " << *tp << " dBTP, expected at most about -1.05";
    // The unlimited input really does overshoot.
    write_float_wav(path, in, rate);
    // A missing measurement becomes -100 and fails the check instead of passing unnoticed.
    EXPECT_GT(ffmpeg_true_peak(path).value_or(-100.0), 0.0);
    std::remove(path.c_str());
  }
}

TEST(ChainLimiter, InterSamplePeakIsLimitedAsFullScale) {
  const double rate = 48000.0;
  Limiter l = make(rate);
  const Frames out = render(l, sine(9600, rate / 4.0, rate, 1.0, std::numbers::pi / 4.0));
  // Samples of 0.7071 carry a peak of 1, so they leave scaled to the ceiling.
  const double settled = peak(out, 4800);
  // The first 4800 frames are left out so that the gain has settled. The expected sample peak is
  // 0.7071 * 0.8861, about 0.627.
  EXPECT_NEAR(settled, 0.70710678 * std::pow(10.0, -1.05 / 20.0), 2e-3) << "settled sample peak " << settled;
}

TEST(ChainLimiter, PushRaisesInputBeforeDetection) {
  Limiter l = make(48000.0, 0.0, 0.08, 6.0);
  Frames in = silence(200);
  in[0] = {0.1f, -0.2f};
  const Frames out = render(l, in);
  const float push = static_cast<float>(std::pow(10.0, 6.0 / 20.0));
  // 0.2 pushed by 6 dB is about 0.4, well below the ceiling, so the gain stays at 1 and the
  // product must match exactly.
  EXPECT_EQ(out[87][0], 0.1f * push);
  EXPECT_EQ(out[87][1], -0.2f * push);
}

TEST(ChainLimiter, SingleFullScaleSampleLeavesAtCeilingAndGainRecoversExactly) {
  const double rate = 48000.0;
  Limiter l = make(rate, -1.0, 0.005);
  Frames in(20000, {0.1f, 0.1f});
  in[1000] = {1.0f, 1.0f};
  const Frames out = render(l, in);
  const double ceiling = std::pow(10.0, -1.05 / 20.0);
  EXPECT_LE(out[1000 + 87][0], ceiling * (1.0 + 1e-6));
  // The lookahead is 72 frames, so 60 frames ahead of the peak the gain is already falling, while
  // 80 frames ahead the audio is still untouched.
  EXPECT_LT(out[1000 + 87 - 60][0], 0.1f) << "the gain falls before the peak leaves";
  EXPECT_EQ(out[1000 + 87 - 80][0], 0.1f);
  // About 18900 frames follow the peak, many times the 240-frame release, and the gain must come
  // back to exactly 1.0, not merely close to it.
  EXPECT_EQ(l.smoothed(), 1.0);
  EXPECT_EQ(out.back()[0], 0.1f) << "after recovery the audio passes without multiplication";
}

TEST(ChainLimiter, ResetMatchesFreshBlockAndFramesDoNotAllocate) {
  const double rate = 48000.0;
  Limiter fresh = make(rate);
  Limiter used = make(rate);
  const Frames in = isp_signal(rate);
  Frames a, b;
  {
    vorn_test::NoAllocScope guard;
    // These frames come from the full-scale sine at the start of the signal, so the block is
    // reducing gain and holds history that reset has to clear.
    for (std::size_t i = 0; i < 3000; ++i) {
      float x = in[i][0];
      float y = in[i][1];
      used.process(x, y);
    }
    // Moving the release away and back leaves both blocks with equal settings, and checks that a
    // parameter write does not allocate either.
    used.set(1, 0.3);
    used.set(1, 0.08);
  }
  // Let the pending release glide settle, as a fresh block's is.
  for (int i = 0; i < 20000; ++i) {
    float x = 0.0f, y = 0.0f;
    used.process(x, y);
  }
  used.reset();
  a = render(fresh, in);
  b = render(used, in);
  const auto diff = first_difference(a, b);
  EXPECT_FALSE(diff.has_value()) << "first difference at " << diff.value_or(0);
  EXPECT_FALSE(used.rests());
  EXPECT_EQ(used.tail_frames(), 512u);
}

}  // namespace
