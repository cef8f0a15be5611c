// The compressor's frame and block paths against a plain copy of the frame
// step that calls libm for every sine, logarithm, arcsine and power it needs:
// the caches and bounds that skip those calls must give the same bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <span>
#include <thread>
#include <vector>

#include "dsp/blocks/src/compressor.h"
#include "test-support/src/alloc_guard.h"

using vorn_dsp::compressor::Compressor;
using vorn_dsp::compressor::Curve;
using vorn_dsp::compressor::Frame;
using vorn_dsp::compressor::Settings;

namespace {

float db(float x) { return 20.0f * std::log10(x); }
float linear(float d) { return std::pow(10.0f, d / 20.0f); }
float flush(float v) { return std::fpclassify(v) == FP_SUBNORMAL ? 0.0f : v; }

// Every frame through every call, no resting: resting is proven to repeat
// these bits, so the compared outputs and meter readings must agree either way.
class Reference {
 public:
  Reference(const Settings& s, double rate) : rate_(static_cast<float>(rate)) {
    lookahead_ = std::min(static_cast<std::uint32_t>(std::floor(0.006f * rate_)), std::uint32_t{1023});
    meter_coefficient_ = static_cast<float>(1.0 - std::exp(-1.0 / (0.325 * static_cast<double>(rate_))));
    unity_rise_ = linear(2.0f / (0.0025f * rate_)) - 1.0f;
    configure(s);
  }
  void configure(const Settings& s) {
    settings_ = s;
    curve_ = Curve::make(s.threshold_db, s.knee_db, s.ratio);
    makeup_ = curve_.makeup();
    left_.fill(0.0f);
    right_.fill(0.0f);
    read_ = 0;
    write_ = lookahead_;
    frame_ = 0;
    detector_ = 0.0f;
    warped_ = 1.0f;
    target_ = 0.0f;
    step_ = 0.0f;
    peak_ = -1.0f;
    meter_ = 1.0f;
    reduction_ = 0.0f;
    pending_ = false;
  }
  void set_targets(const Settings& s) {
    next_ = s;
    pending_ = true;
  }
  float reduction_db() const { return reduction_; }

  Frame process(Frame in) {
    if (frame_ % 128 == 0 && pending_) {
      pending_ = false;
      if (next_.threshold_db != settings_.threshold_db || next_.knee_db != settings_.knee_db ||
          next_.ratio != settings_.ratio) {
        curve_ = Curve::make(next_.threshold_db, next_.knee_db, next_.ratio);
        makeup_ = curve_.makeup();
      }
      settings_ = next_;
    }
    if (frame_ % 32 == 0) update_step();
    left_[write_] = in[0];
    right_[write_] = in[1];
    const float x = std::fmax(std::fabs(in[0]), std::fabs(in[1]));
    const float g = x <= 0.0001f ? 1.0f : curve_.gain(x);
    if (g > detector_) {
      const float c = g == 1.0f ? unity_rise_ : linear(std::max(-db(g), 2.0f) / (0.0025f * rate_)) - 1.0f;
      detector_ = std::min(detector_ + (g - detector_) * c, 1.0f);
    } else {
      detector_ = g;
    }
    if (!std::isfinite(detector_)) detector_ = 1.0f;
    if (step_ < 1.0f) {
      warped_ += (target_ - warped_) * step_;
    } else {
      warped_ = std::fmin(std::max(warped_, std::numeric_limits<float>::min()) * step_, 1.0f);
    }
    applied_ = static_cast<float>(std::sin(static_cast<double>(warped_ * 1.5707964f)));
    applied_db_ = db(std::max(applied_, std::numeric_limits<float>::min()));
    if (applied_db_ < meter_) {
      meter_ = applied_db_;
    } else {
      meter_ += (applied_db_ - meter_) * meter_coefficient_;
    }
    const float l = left_[read_];
    const float r = right_[read_];
    read_ = (read_ + 1) & 1023;
    write_ = (write_ + 1) & 1023;
    ++frame_;
    if (frame_ % 32 == 0) {
      detector_ = flush(detector_);
      warped_ = flush(warped_);
    }
    if (frame_ % 128 == 0) reduction_ = meter_;
    return {flush(l * applied_ * makeup_), flush(r * applied_ * makeup_)};
  }

 private:
  void update_step() {
    if (!std::isfinite(detector_)) detector_ = 1.0f;
    target_ = static_cast<float>(std::asin(static_cast<double>(detector_)) / (std::numbers::pi / 2.0));
    const float u = warped_;
    const float l = target_;
    const float delta = l == 0.0f ? (u >= 0.0f ? 1.0f : db(u / l)) : db(u / l);
    if (u >= l) {
      if (!std::isnan(delta)) peak_ = std::max(peak_, delta);
      const float base = 0.25f / std::max(peak_, 0.5f);
      step_ = 1.0f - std::pow(base, 1.0f / (std::max(settings_.attack, 0.001f) * rate_));
    } else {
      peak_ = -1.0f;
      const float d = std::isnan(delta) ? -1.0f : std::clamp(delta, -12.0f, 0.0f);
      const float t = (d + 12.0f) / 4.0f;
      const float s = rate_ * settings_.release *
                      (0.09f + 0.005988747f * t + 0.05040951f * t * t + 0.0126554165f * t * t * t +
                       0.0009463206f * t * t * t * t);
      step_ = linear(5.0f / s);
    }
  }

  float rate_;
  std::uint32_t lookahead_ = 0;
  float meter_coefficient_ = 0.0f;
  float unity_rise_ = 0.0f;
  Settings settings_{};
  Settings next_{};
  bool pending_ = false;
  Curve curve_{};
  float makeup_ = 1.0f;
  std::array<float, 1024> left_{};
  std::array<float, 1024> right_{};
  std::uint32_t read_ = 0;
  std::uint32_t write_ = 0;
  std::uint64_t frame_ = 0;
  float detector_ = 0.0f;
  float warped_ = 1.0f;
  float target_ = 0.0f;
  float step_ = 0.0f;
  float peak_ = -1.0f;
  float applied_ = 1.0f;
  float applied_db_ = 0.0f;
  float meter_ = 1.0f;
  float reduction_ = 0.0f;
};

constexpr Settings hard{-20.0f, 0.0f, 4.0f, 0.01f, 0.1f};
constexpr Settings soft{-30.0f, 12.0f, 6.0f, 0.005f, 0.2f};
constexpr Settings suite{-14.0f, 12.0f, 2.0f, 0.025f, 0.2f};
constexpr Settings neutral{0.0f, 0.0f, 1.0f, 0.003f, 0.25f};
constexpr Settings instant{-40.0f, 40.0f, 20.0f, 0.0f, 0.0f};

// Decaying notes that cross the knee, a quiet passage under the threshold,
// a full-scale and a far-over burst, silence long enough to rest, and NaNs
// and an infinity on one channel at a time.
Frame input(std::size_t n) {
  constexpr float qnan = std::numeric_limits<float>::quiet_NaN();
  constexpr float inf = std::numeric_limits<float>::infinity();
  if (n == 9001) return {qnan, 0.2f};
  if (n == 15007) return {0.3f, -qnan};
  if (n == 41003) return {0.1f, -inf};
  if (n >= 60000 && n < 80000) return {};
  const double t = static_cast<double>(n % 12000) / 48000.0;
  const double level = n < 24000 ? 1.4 : n < 48000 ? 0.08 : n < 54000 ? 1.0 : n < 56000 ? 30.0 : 0.6;
  const double env = level * std::exp(-4.0 * t);
  return {static_cast<float>(env * std::sin(2.0 * std::numbers::pi * 330.0 * t)),
          static_cast<float>(-0.7 * env * std::sin(2.0 * std::numbers::pi * 495.0 * t + 0.3))};
}

struct Change {
  std::size_t frame;
  Settings settings;
  bool restart;
};

void compare(const Settings& first, double rate, std::size_t block, std::span<const Change> changes) {
  constexpr std::size_t frames = 100000;
  Reference want(first, rate);
  Compressor by_frame = Compressor::make(first, vorn_base::ProcessSpec{rate}).value();
  Compressor by_block = Compressor::make(first, vorn_base::ProcessSpec{rate}).value();
  std::vector<Frame> in(block);
  std::vector<Frame> out(block);
  std::size_t next = 0;
  for (std::size_t start = 0; start < frames; start += block) {
    // Changes land between blocks, as a mix job sees them, at the first
    // block boundary at or after their frame.
    while (next < changes.size() && changes[next].frame <= start) {
      const Change& c = changes[next++];
      if (c.restart) {
        want.configure(c.settings);
        ASSERT_TRUE(by_frame.configure(c.settings).has_value());
        ASSERT_TRUE(by_block.configure(c.settings).has_value());
      } else {
        want.set_targets(c.settings);
        ASSERT_TRUE(by_frame.set_targets(c.settings).has_value());
        ASSERT_TRUE(by_block.set_targets(c.settings).has_value());
      }
    }
    for (std::size_t i = 0; i < block; ++i) in[i] = input(start + i);
    VORN_EXPECT_NO_ALLOC(by_block.process_block(in, out));
    for (std::size_t i = 0; i < block; ++i) {
      const Frame w = want.process(in[i]);
      const Frame f = by_frame.process(in[i]);
      ASSERT_EQ(std::bit_cast<std::uint64_t>(f), std::bit_cast<std::uint64_t>(w))
          << "frame step, frame " << start + i << ": " << f[0] << ", " << f[1] << " against " << w[0] << ", " << w[1];
      ASSERT_EQ(std::bit_cast<std::uint64_t>(out[i]), std::bit_cast<std::uint64_t>(w))
          << "block, frame " << start + i << ": " << out[i][0] << ", " << out[i][1] << " against " << w[0] << ", "
          << w[1];
    }
    ASSERT_EQ(std::bit_cast<std::uint32_t>(by_block.reduction_db()), std::bit_cast<std::uint32_t>(want.reduction_db()))
        << "after frame " << start + block << ": " << by_block.reduction_db() << " against " << want.reduction_db();
    ASSERT_EQ(std::bit_cast<std::uint32_t>(by_frame.reduction_db()), std::bit_cast<std::uint32_t>(want.reduction_db()))
        << "after frame " << start + block;
  }
}

TEST(CompressorReference, EveryPathGivesThePlainStepsBits) {
  // New settings while compressing and while resting (taken over at the next
  // 128-frame step), and a restart.
  const std::array<Change, 4> changes{Change{20100, soft, false}, Change{50000, hard, false},
                                      Change{70000, suite, false}, Change{85000, instant, true}};
  for (const Settings& s : {suite, hard, soft, neutral, instant})
    for (const double rate : {8000.0, 48000.0, 384000.0})
      for (const std::size_t block : {std::size_t{1}, std::size_t{77}, std::size_t{128}, std::size_t{256}}) {
        SCOPED_TRACE(::testing::Message() << "threshold " << s.threshold_db << ", ratio " << s.ratio << ", rate "
                                          << rate << ", blocks of " << block);
        compare(s, rate, block, changes);
        if (HasFatalFailure()) return;
      }
}

// Every float from the floor up to 1: the detector's rise coefficient, as the
// frame step would work it out, is the unity rise.
TEST(CompressorReference, TargetsAboveTheRiseFloorRiseAsUnity) {
  for (const double rate : {8000.0, 44100.0, 48000.0, 96000.0, 384000.0}) {
    const auto r = static_cast<float>(rate);
    const float unity = linear(2.0f / (0.0025f * r)) - 1.0f;
    for (float g = Compressor::unity_rise_floor; g <= 1.0f; g = std::nextafter(g, 2.0f)) {
      const float c = linear(std::max(-db(g), 2.0f) / (0.0025f * r)) - 1.0f;
      ASSERT_EQ(std::bit_cast<std::uint32_t>(c), std::bit_cast<std::uint32_t>(unity)) << "target " << g << ", rate " << rate;
    }
  }
}

float libm_gain(float w) { return static_cast<float>(std::sin(static_cast<double>(w * 1.5707964f))); }

// Both paths take the applied gain's sine from a series wherever the series
// lies further than `series_error` from a float's rounding edge: that needs
// the series within `series_error` of libm's double for every warped gain
// from 0 to 1. Every float there, over four threads, with the gain the
// compressor takes from it against libm's, bit for bit, wherever the choice
// is close; and the values outside, which libm decides.
TEST(CompressorReference, TheSineSeriesStaysNearLibmOnEveryWarpedGain) {
  constexpr std::uint32_t top = std::bit_cast<std::uint32_t>(1.0f);
  constexpr std::uint32_t parts = 4;
  std::array<double, parts> worst{};
  std::array<std::uint32_t, parts> worst_at{};
  std::array<std::uint32_t, parts> wrong{};
  std::array<std::uint32_t, parts> wrong_at{};
  std::vector<std::thread> threads;
  for (std::uint32_t p = 0; p < parts; ++p)
    threads.emplace_back([&, p] {
      for (std::uint32_t bits = p; bits <= top; bits += parts) {
        const float w = std::bit_cast<float>(bits);
        const double a = static_cast<double>(w * 1.5707964f);
        const double libm = std::sin(a);
        const double series = Compressor::series_sine(a);
        const double e = std::fabs(series - libm);
        if (!(e <= worst[p])) {
          worst[p] = e;
          worst_at[p] = bits;
        }
        // The gain itself where the series lies near a rounding edge, where
        // the choice between series and libm is made, and at every 64th float.
        // Under 2^-24 (most of the floats here) a float's half step is under
        // `series_error`, so libm always decides: sampled too.
        const auto v = static_cast<float>(series);
        const auto vb = std::bit_cast<std::uint32_t>(v);
        const double below = (static_cast<double>(v) + static_cast<double>(std::bit_cast<float>(vb - 1))) / 2.0;
        const double above = (static_cast<double>(v) + static_cast<double>(std::bit_cast<float>(vb + 1))) / 2.0;
        const bool near =
            v >= 0x1p-24f && !(std::min(series - below, above - series) > 10.0 * Compressor::series_error);
        if ((near || bits % 64 == 0) && std::bit_cast<std::uint32_t>(Compressor::applied_sine(w)) !=
                                            std::bit_cast<std::uint32_t>(static_cast<float>(libm))) {
          ++wrong[p];
          wrong_at[p] = bits;
        }
      }
    });
  for (std::thread& t : threads) t.join();
  for (std::uint32_t p = 0; p < parts; ++p) {
    EXPECT_LE(worst[p], Compressor::series_error / 8.0)
        << "warped gain " << std::bit_cast<float>(worst_at[p]) << ": the series is " << worst[p] << " from libm";
    EXPECT_EQ(wrong[p], 0u) << "gains differing from libm's, the last at warped gain "
                            << std::bit_cast<float>(wrong_at[p]);
  }
  constexpr float qnan = std::numeric_limits<float>::quiet_NaN();
  for (const float w : {-0.0f, -1e-30f, -0.5f, -1.0f, std::nextafter(1.0f, 2.0f), 1.5f, 3.0f, 1e30f, qnan,
                        std::numeric_limits<float>::infinity()}) {
    const float want = libm_gain(w);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(Compressor::applied_sine(w)), std::bit_cast<std::uint32_t>(want))
        << "warped gain " << w;
  }
}

}  // namespace
