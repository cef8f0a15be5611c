#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/voices/src/resonator_piano/knock.h"
#include "test-support/src/alloc_guard.h"

namespace rp = vorn_dsp::resonator_piano;

namespace {

struct Fixture {
  rp::Key key;
  rp::Derived derived;
};

Fixture knock_key(std::vector<rp::KnockEntry> modes, std::vector<rp::KnockEntry> noise = {}) {
  Fixture f;
  f.key.midi = 60;
  f.key.knock.modes = std::move(modes);
  f.key.knock.noise = std::move(noise);
  f.key.knock.pulse_s = 0.002f;
  f.derived = rp::Derived::make(f.key);
  return f;
}

void arm(rp::KnockBank& bank, Fixture& f, double rate, double pulse = 0.002) {
  f.derived = rp::Derived::make(f.key);
  bank.set(f.key.knock, f.key.image, f.derived, f.key.midi, {}, pulse, 0.0, rate, 0.0, false);
}

std::vector<float> render(rp::KnockBank& bank, std::size_t frames, std::vector<float>* right_out = nullptr) {
  std::vector<float> l(frames, 0.0f), r(frames, 0.0f);
  bank.render_add_stereo(l.data(), frames, r.data(), r.size());
  if (right_out) *right_out = r;
  return l;
}

}  // namespace

TEST(StablePole, StaysInsideTheUnitCircle) {
  for (double th : {0.0, 0.001, 0.5, 1.0, 3.0}) {
    for (double r : {1.0, 0.99999999, 1.5}) {
      const auto [re, im] = rp::stable_pole(r, th);
      EXPECT_LE(std::hypot(static_cast<double>(re), static_cast<double>(im)), static_cast<double>(rp::max_radius))
          << r << " " << th;
    }
  }
  const auto [re, im] = rp::stable_pole(0.5, 0.25);
  // Rounded to 32 bits, then nudged back inside the requested radius if needed.
  EXPECT_LE(std::hypot(static_cast<double>(re), static_cast<double>(im)), 0.5);
  EXPECT_NEAR(re, 0.5 * std::cos(0.25), 1e-7);
  EXPECT_NEAR(im, 0.5 * std::sin(0.25), 1e-7);
  const auto [a, b] = rp::rescale_pole(re, im, 1.0);
  EXPECT_LE(std::hypot(static_cast<double>(a), static_cast<double>(b)), static_cast<double>(rp::max_radius));
}

TEST(KnockBank, BandPulseGain) {
  EXPECT_DOUBLE_EQ(rp::band_pulse_gain(0.0, 0.002), 1.0);
  EXPECT_NEAR(rp::band_pulse_gain(100.0, 0.0001), 1.0, 1e-3);  // far below the pulse's first null
  EXPECT_LT(rp::band_pulse_gain(2000.0, 0.002), 0.05);
}

TEST(KnockBank, ModesAboveTheLimitAreSkipped) {
  Fixture f = knock_key({{23000.0f, 0.0f, 0.1f, 1.0f}});
  rp::KnockBank bank;
  arm(bank, f, 48000.0);  // 0.47 × 48000 = 22560
  EXPECT_TRUE(bank.empty());
  for (float v : render(bank, 64)) EXPECT_EQ(v, 0.0f);
}

TEST(KnockBank, OneFramePulseHasForceTwo) {
  Fixture f = knock_key({{1000.0f, 0.0f, 0.1f, 1.0f}});
  rp::KnockBank bank;
  arm(bank, f, 48000.0, 1.4 / 48000.0);
  EXPECT_EQ(bank.pulse_frames, 1u);
  const float g = bank.gain[0];
  render(bank, 1);
  EXPECT_FLOAT_EQ(bank.re[0], 2.0f * g);

  // A longer pulse's forces sum to 1.
  rp::KnockBank slow;
  Fixture s = knock_key({{1.0f, 0.0f, 60.0f, 1.0f}});
  arm(slow, s, 48000.0, 0.002);
  EXPECT_EQ(slow.pulse_frames, 96u);
  render(slow, 96);
  EXPECT_NEAR(slow.re[0] / slow.gain[0], 1.0, 1e-3);  // a near-static pole keeps the sum
}

TEST(KnockBank, LagDelaysOneChannel) {
  struct Case { double rate; float lag_s; std::uint32_t frames; bool right; };
  for (const Case c : {Case{48000.0, 0.005f, 240, true}, Case{384000.0, 0.005f, 1023, true},
                       Case{48000.0, -0.001f, 48, false}}) {
    Fixture f = knock_key({{500.0f, 0.0f, 0.2f, 1.0f}});
    f.key.image.knock_lag_s = c.lag_s;
    rp::KnockBank bank;
    arm(bank, f, c.rate);
    EXPECT_TRUE(bank.has_image);
    EXPECT_EQ(bank.lag_length, c.frames) << c.rate;
    EXPECT_EQ(bank.lag_on_right, c.right);
    std::vector<float> r;
    auto l = render(bank, 2048, &r);
    const auto& lead = c.right ? l : r;
    const auto& lag = c.right ? r : l;
    for (std::size_t i = 0; i + c.frames < 2048; ++i) ASSERT_EQ(lag[i + c.frames], lead[i]) << i;
    for (std::size_t i = 0; i < c.frames; ++i) ASSERT_EQ(lag[i], 0.0f);
  }
}

TEST(KnockBank, HeldAndCountdown) {
  Fixture f = knock_key({{500.0f, 0.0f, 0.2f, 1.0f}});
  rp::KnockBank bank;
  arm(bank, f, 48000.0);
  bank.onset_countdown = rp::KnockBank::held;
  EXPECT_FALSE(bank.sounding());
  for (int i = 0; i < 100; ++i)
    for (float v : render(bank, 64)) ASSERT_EQ(v, 0.0f);
  bank.onset_countdown = 100;
  for (float v : render(bank, 64)) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(bank.onset_countdown, 36u);
  auto next = render(bank, 64);
  for (std::size_t i = 0; i <= 36; ++i) EXPECT_EQ(next[i], 0.0f) << i;  // the state moves only from frame 36
  bool sound = false;
  for (float v : next) sound |= v != 0.0f;
  EXPECT_TRUE(sound);
}

TEST(KnockBank, CorrelatedBandUsesOneGenerator) {
  Fixture f = knock_key({}, {{1000.0f, 0.0f, 0.05f, 1.0f}});
  f.key.image.knock_noise = {{0.0f, -6.0f, 1.0f}};
  rp::KnockBank bank;
  arm(bank, f, 48000.0);
  const std::uint32_t second = bank.noise2;
  std::vector<float> r;
  auto l = render(bank, 512, &r);
  EXPECT_EQ(bank.noise2, second);
  const float ratio = std::pow(10.0f, -6.0f / 20.0f);
  for (std::size_t i = 0; i < 512; ++i) EXPECT_FLOAT_EQ(r[i], l[i] * ratio) << i;
}

TEST(KnockBank, DecaysCullsAndRepeats) {
  Fixture f = knock_key({{700.0f, 0.0f, 0.02f, 1.0f}, {1500.0f, -3.0f, 0.03f, -1.0f}},
                        {{3000.0f, -6.0f, 0.02f, 1.0f}});
  f.key.image.knock_modes = {{0, 0, -3, 0.5f}, {-3, 0, 0, 0}};
  rp::KnockBank a, b;
  arm(a, f, 48000.0);
  arm(b, f, 48000.0);
  std::vector<float> ar, br;
  const auto al = render(a, 4096, &ar);
  const auto bl = render(b, 4096, &br);
  EXPECT_EQ(al, bl);
  EXPECT_EQ(ar, br);
  VORN_EXPECT_NO_ALLOC({
    float l[256] = {}, r[256] = {};
    for (int i = 0; i < 400 && !a.empty(); ++i) a.render_add_stereo(l, 256, r, 256);
  });
  EXPECT_TRUE(a.empty());  // rung out and culled
}
