/*
 * Tests the knock of a piano key: decaying modes and filtered noise bands driven by one short
 * pulse, mixed to two channels with an optional lag on one of them. A test builds a Fixture with
 * knock_key, may edit its image, then calls arm to load a KnockBank and render to run it. The bank
 * carries its string of filter states, pulse position, noise generators and lag line from call to
 * call. plain_frame advances those same fields one frame at a time and serves as the reference for
 * the bank's own renderer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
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
  // Derived afresh because tests change the key's image after knock_key has already derived its
  // values once.
  f.derived = rp::Derived::make(f.key);
  bank.set(f.key.knock, f.key.image, f.derived, f.key.midi, {}, pulse, 0.0, rate, 0.0, false);
}

// The bank adds to the buffers it is given, so they start at zero here. The left channel is
// returned, and the right one only if asked for.
std::vector<float> render(rp::KnockBank& bank, std::size_t frames, std::vector<float>* right_out = nullptr) {
  std::vector<float> l(frames, 0.0f), r(frames, 0.0f);
  bank.render_add_stereo(l.data(), frames, r.data(), r.size());
  if (right_out) *right_out = r;
  return l;
}

// The bank's frame as written: one running sum per channel over the modes in
// order, then the bands in order, with the noise drawn band by band.
void plain_frame(rp::KnockBank& k, float& left, float& right) {
  constexpr double two_pi = 2.0 * 3.14159265358979323846;
  float h = 0.0f, c = 0.0f;
  const bool pulsing = k.pulse_position < k.pulse_frames;
  if (pulsing) {
    const double n = static_cast<double>(k.pulse_frames);
    // Samples the pulse at the middle of each frame. The force h sums to 1 over two or more
    // frames, but a pulse of a single frame has x = 0.5 and a force of 2. Its running integral c
    // climbs from 0 towards 1 and shapes the noise.
    const double x = (static_cast<double>(k.pulse_position) + 0.5) / n;
    h = static_cast<float>((1.0 - std::cos(two_pi * x)) / n);
    c = static_cast<float>(x - std::sin(two_pi * x) / two_pi);
    ++k.pulse_position;
  }
  // Rounded up to whole groups of eight, so 11 modes run as 16.
  const std::size_t modes = (k.mode_count + 7) / 8 * 8;
  float out_l = 0.0f, out_r = 0.0f;
  for (std::size_t m = 0; m < modes; ++m) {
    // The output is read from the state before the state moves, so a pulse is not heard in the
    // frame that first applies it. The copies are also needed because the new re is stored before
    // im is worked out from the old one.
    const float zr = k.re[m], zi = k.im[m];
    if (k.has_image) {
      out_l += zr * k.image[0][m] + zi * k.image[1][m];
      out_r += zr * k.image[2][m] + zi * k.image[3][m];
    } else {
      out_l += zi;
    }
    k.re[m] = zr * k.pole_re[m] - zi * k.pole_im[m] + k.gain[m] * h;
    k.im[m] = zr * k.pole_im[m] + zi * k.pole_re[m];
  }
  auto draw = [](std::uint32_t& x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Keeps the top 24 bits and maps them to the range from -1 up to, but not including, 1; a
    // value of 8388608 gives 0. The generator's state must not be zero, since xorshift would then
    // stay at zero.
    return static_cast<float>(x >> 8) * (1.0f / 8388608.0f) - 1.0f;
  };
  for (std::size_t b = 0; b < k.band_count; ++b) {
    // All bands share this generator, so their order decides which draw each one gets.
    const float e1 = draw(k.noise1);
    const bool decorrelated = k.has_image && k.band_image[3][b] > 0.0f;
    // The second generator moves only for a band with a decorrelated part. Drawing for the others
    // as well would shift the noise of every later band.
    const float e2 = decorrelated ? draw(k.noise2) : 0.0f;
    const float y1 = k.c1_im[2][b];
    if (k.has_image) {
      out_l += y1 * k.band_image[0][b];
      float mix = k.band_image[2][b] * y1;
      if (decorrelated) mix += k.band_image[3][b] * k.c2_im[2][b];
      out_r += mix * k.band_image[1][b];
    } else {
      out_l += y1;
    }
    // During the pulse the envelope follows the integral of the force; afterwards it falls by a
    // fixed factor each frame.
    k.envelope[b] = pulsing ? k.band_gain[b] * c : k.envelope[b] * k.envelope_decay[b];
    const float d = k.envelope[b] * k.normalization[b];
    const float pr = k.band_pole_re[b], pi = k.band_pole_im[b];
    auto cascade = [&](auto& sr, auto& si, float drive) {
      // All three stages are read before any is written, so each is fed by what the stage before
      // it held one frame ago. Chaining the new values instead would change the timing and the
      // bits.
      const float r0 = sr[0][b], i0 = si[0][b], r1 = sr[1][b], i1 = si[1][b], r2 = sr[2][b], i2 = si[2][b];
      sr[2][b] = r2 * pr - i2 * pi + r1;
      si[2][b] = r2 * pi + i2 * pr + i1;
      sr[1][b] = r1 * pr - i1 * pi + r0;
      si[1][b] = r1 * pi + i1 * pr + i0;
      sr[0][b] = r0 * pr - i0 * pi + drive;
      si[0][b] = r0 * pi + i0 * pr;
    };
    cascade(k.c1_re, k.c1_im, e1 * d);
    if (k.has_image) cascade(k.c2_re, k.c2_im, e2 * d);
  }
  if (!k.has_image) out_r = out_l;
  if (k.has_image && k.lag_length != 0) {
    float& delayed = k.lag_on_right ? out_r : out_l;
    k.lag_line[k.lag_write] = delayed;
    // The write comes first and the read looks lag_length frames back. Adding lag_size before the
    // subtraction keeps the unsigned index from wrapping below zero.
    delayed = k.lag_line[(k.lag_write + rp::KnockBank::lag_size - k.lag_length) % rp::KnockBank::lag_size];
    k.lag_write = (k.lag_write + 1) % rp::KnockBank::lag_size;
  }
  // Adding to 0 turns a sum of -0 into +0, just as adding into render's zeroed buffers does.
  // Without it the bit comparison could fail on silent frames.
  left = 0.0f + out_l;
  right = 0.0f + out_r;
}

}  // namespace

TEST(StablePole, StaysInsideTheUnitCircle) {
  for (double th : {0.0, 0.001, 0.5, 1.0, 3.0}) {
    // Radii at or past 1 must be pulled in. 0.99999999 belongs with them because it rounds to 1 as
    // a float.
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
  // A raised-cosine pulse of 2 ms has its first null at 1000 Hz, so at 2000 Hz almost nothing is
  // left.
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
  // 1.4 frames round to a pulse of one frame.
  arm(bank, f, 48000.0, 1.4 / 48000.0);
  EXPECT_EQ(bank.pulse_frames, 1u);
  const float g = bank.gain[0];
  render(bank, 1);
  EXPECT_FLOAT_EQ(bank.re[0], 2.0f * g);

  // A longer pulse's forces sum to 1.
  rp::KnockBank slow;
  // At 1 Hz the mode turns by only 0.002 of a cycle over the 96 frames and hardly decays, so its
  // state is close to the plain sum of the forces.
  Fixture s = knock_key({{1.0f, 0.0f, 60.0f, 1.0f}});
  arm(slow, s, 48000.0, 0.002);
  EXPECT_EQ(slow.pulse_frames, 96u);
  render(slow, 96);
  EXPECT_NEAR(slow.re[0] / slow.gain[0], 1.0, 1e-3);  // a near-static pole keeps the sum
}

TEST(KnockBank, LagDelaysOneChannel) {
  struct Case { double rate; float lag_s; std::uint32_t frames; bool right; };
  // The sign of the lag picks the delayed channel: positive delays the right, negative the left.
  // At 384 kHz, 5 ms would be 1920 frames, and the bank caps it at 1023.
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
    // With no pans set both channels carry the same samples, so the late one must equal the early
    // one exactly after the shift. The lag line starts out empty, hence the zeros before it.
    for (std::size_t i = 0; i + c.frames < 2048; ++i) ASSERT_EQ(lag[i + c.frames], lead[i]) << i;
    for (std::size_t i = 0; i < c.frames; ++i) ASSERT_EQ(lag[i], 0.0f);
  }
}

TEST(KnockBank, HeldAndCountdown) {
  Fixture f = knock_key({{500.0f, 0.0f, 0.2f, 1.0f}});
  rp::KnockBank bank;
  arm(bank, f, 48000.0);
  // The held value does not count down, so the bank stays silent through 6400 frames until a real
  // countdown replaces it.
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
  // Full correlation, with the right channel 6 dB below the left: the right is the left times
  // about 0.501, and the second generator must not move.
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
  // Two banks armed alike must draw the same noise, so their output is equal sample for sample.
  EXPECT_EQ(al, bl);
  EXPECT_EQ(ar, br);
  VORN_EXPECT_NO_ALLOC({
    float l[256] = {}, r[256] = {};
    for (int i = 0; i < 400 && !a.empty(); ++i) a.render_add_stereo(l, 256, r, 256);
  });
  EXPECT_TRUE(a.empty());  // rung out and culled
}

// How a caller splits a render into calls changes no bit of the frame as
// written, in either form, with more than eight modes and bands, both kinds
// of band, and a lag.
TEST(KnockBank, SplitRendersKeepTheBits) {
  // Eleven modes and ten bands each spill past one group of eight, so both a full and a partly
  // filled group are run.
  std::vector<rp::KnockEntry> modes, noise;
  for (int i = 0; i < 11; ++i) {
    modes.push_back({180.0f * static_cast<float>(i + 1), -3.0f * static_cast<float>(i), 0.05f + 0.01f * static_cast<float>(i),
                     i % 2 == 0 ? 1.0f : -1.0f});
  }
  for (int i = 0; i < 10; ++i) noise.push_back({400.0f * static_cast<float>(i + 1), -2.0f * static_cast<float>(i), 0.04f, 1.0f});
  for (const bool stereo : {false, true}) {
    Fixture f = knock_key(modes, noise);
    if (stereo) {
      for (int i = 0; i < 11; ++i) f.key.image.knock_modes.push_back({-1.0f * static_cast<float>(i), 0.3f, -2.0f, -0.4f});
      // Bands 0, 3, 6 and 9 are fully correlated and the rest half, which mixes bands that draw
      // from the second generator with bands that do not.
      for (int i = 0; i < 10; ++i) f.key.image.knock_noise.push_back({-1.0f, -3.0f, i % 3 == 0 ? 1.0f : 0.5f});
      f.key.image.knock_lag_s = 0.001f;
    }
    rp::KnockBank whole;
    arm(whole, f, 48000.0);
    ASSERT_EQ(whole.has_image, stereo);
    whole.inside_voice = true;  // no culls, which would reorder the modes between calls
    // Copied after arming and before the first render, so the reference starts from the same state
    // and noise.
    rp::KnockBank plain = whole;
    std::vector<float> right;
    const std::vector<float> left = render(whole, 3000, &right);
    for (std::size_t i = 0; i < left.size(); ++i) {
      float l = 0.0f, r = 0.0f;
      plain_frame(plain, l, r);
      ASSERT_EQ(std::bit_cast<std::uint32_t>(l), std::bit_cast<std::uint32_t>(left[i])) << "stereo " << stereo << " frame " << i;
      ASSERT_EQ(std::bit_cast<std::uint32_t>(r), std::bit_cast<std::uint32_t>(right[i])) << "stereo " << stereo << " frame " << i;
    }
    // Steps of 7 and 33 do not divide 3000, so the last call is shorter: 428 calls of 7 leave 4
    // frames.
    for (const std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{32}, std::size_t{33}, std::size_t{100}}) {
      rp::KnockBank split;
      arm(split, f, 48000.0);
      split.inside_voice = true;
      std::vector<float> l(3000, 0.0f), r(3000, 0.0f);
      for (std::size_t at = 0; at < l.size(); at += step) {
        const std::size_t n = std::min(step, l.size() - at);
        split.render_add_stereo(l.data() + at, n, r.data() + at, n);
      }
      for (std::size_t i = 0; i < l.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(l[i]), std::bit_cast<std::uint32_t>(left[i]))
            << "stereo " << stereo << " step " << step << " frame " << i;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(r[i]), std::bit_cast<std::uint32_t>(right[i]))
            << "stereo " << stereo << " step " << step << " frame " << i;
      }
    }
  }
}
