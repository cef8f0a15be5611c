/*
 * Checks the channel strip, which runs stereo frames through three equaliser bands, a level and an
 * optional pan. Strip::new_at turns a layout, start values, a start frame and a rate into a strip
 * or an error; process and process_block then advance it, and apply_target starts glides, also in
 * the middle of a 128-frame control block. The expected results come from directly designed
 * coefficients, closed formulas, a second strip run frame by frame or plain biquads. Where a strip
 * may rest on silence or take whole blocks, outputs are compared by their bits, because neither
 * may change the sound.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <span>
#include <vector>

#include "base/src/denormals.h"
#include "dsp/blocks/src/strip.h"
#include "test-support/src/alloc_guard.h"
#include "test-support/src/signals.h"

using vorn_dsp::Error;
using vorn_dsp::biquad::Coefficients;
using vorn_dsp::biquad::FilterType;
using vorn_dsp::strip::Band;
using vorn_dsp::strip::Frame;
using vorn_dsp::strip::Layout;
using vorn_dsp::strip::Parameters;
using vorn_dsp::strip::Strip;

namespace {

// The first and last rates are the limits that new_at still accepts.
constexpr double rates[] = {8000.0, 44100.0, 48000.0, 96000.0, 384000.0};

// Parameters hold level, pan and then one gain per band, so the gain of band b is parameter 2 + b:
// apply_target(3, ...) moves the peaking band at 1000 Hz.
const Layout bands{{Band{120.0, 0.7, FilterType::Lowshelf}, Band{1000.0, 1.2, FilterType::Peaking},
                    Band{3500.0, 0.7, FilterType::Highshelf}},
                   true};

Layout without_pan() {
  Layout l = bands;
  l.pan_allowed = false;
  return l;
}

// EXPECT is used because ASSERT only compiles in functions that return void. A refused strip has
// no value to move out, so pass only arguments that new_at accepts.
Strip make(const Parameters& p, double rate = 48000.0, std::uint64_t start = 0, const Layout& layout = bands) {
  auto s = Strip::new_at(layout, p, start, vorn_base::ProcessSpec{rate});
  EXPECT_TRUE(s.has_value()) << "rate " << rate;
  return std::move(s).value();
}

// Depends on nothing but frame and channel, so runs can be repeated and compared. The sum stays
// within ±0.7; at frame 0 channel 0 is exactly 0 and channel 1 is not.
float test_input(std::uint64_t n, int channel) {
  return static_cast<float>(0.5 * std::sin(0.031 * static_cast<double>(n) + channel) +
                            0.2 * std::sin(0.0037 * static_cast<double>(n) * (channel + 1)));
}

}  // namespace

TEST(Strip, RefusesBadRatesAndParameters) {
  // NaN compares false with everything, so a range check written as "below the minimum or above
  // the maximum" would let it through.
  for (const double rate : {7999.0, 384000.01, 0.0, std::numeric_limits<double>::quiet_NaN()}) {
    const auto s = Strip::new_at(bands, Parameters{}, 0, vorn_base::ProcessSpec{rate});
    // Must stop here on failure: error() may only be read when there is no value.
    ASSERT_FALSE(s.has_value()) << "rate " << rate;
    EXPECT_EQ(s.error(), Error::InvalidSampleRate) << "rate " << rate;
  }
  EXPECT_TRUE(Strip::new_at(bands, Parameters{}, 0, vorn_base::ProcessSpec{8000.0}).has_value());
  EXPECT_TRUE(Strip::new_at(bands, Parameters{}, 0, vorn_base::ProcessSpec{384000.0}).has_value());

  struct Case {
    Parameters p;
    Layout layout;
    const char* what;
  };
  Layout lowpass = bands;
  lowpass.bands[1].type = FilterType::Lowpass;
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // 1e39 is finite as a double but above the largest float, about 3.4e38. A gain of 2000 dB fits
  // in a float itself, yet its factor 10^(2000/20) = 10^100 does not.
  const Case cases[] = {
      {{-0.0001, 0, 0, 0, 0}, bands, "negative level"},
      {{1, 1.0001, 0, 0, 0}, bands, "pan beyond the right"},
      {{1, -1.0001, 0, 0, 0}, bands, "pan beyond the left"},
      {{1, 0.5, 0, 0, 0}, without_pan(), "pan without pan"},
      {{nan, 0, 0, 0, 0}, bands, "NaN level"},
      {{1, 0, 0, std::numeric_limits<double>::infinity(), 0}, bands, "infinite gain"},
      {{1, 0, 0, 0, 1e39}, bands, "gain beyond single precision"},
      {{1e39, 0, 0, 0, 0}, bands, "level beyond single precision"},
      {{1, 0, 0, 2000.0, 0}, bands, "gain whose factor overflows"},
      {{1, 0, 0, 0, 0}, lowpass, "lowpass band"},
  };
  for (const Case& c : cases) {
    const auto s = Strip::new_at(c.layout, c.p, 0, vorn_base::ProcessSpec{48000.0});
    ASSERT_FALSE(s.has_value()) << c.what;
    EXPECT_EQ(s.error(), Error::InvalidParameter) << c.what;
  }
  // The limits themselves are valid: level 0, pan −1. Without pan, −0.0 must pass too, since it
  // compares equal to 0.
  EXPECT_TRUE(Strip::new_at(bands, {0.0, -1.0, 0, 0, 0}, 0, vorn_base::ProcessSpec{48000.0}).has_value());
  EXPECT_TRUE(Strip::new_at(without_pan(), {1.0, -0.0, 0, 0, 0}, 0, vorn_base::ProcessSpec{48000.0}).has_value());
}

TEST(Strip, CreationKeepsValuesRateAndDesigns) {
  const Parameters p{0.8, -0.25, 3.0, -4.5, 6.0};
  Strip s = make(p, 44100.0, 1000);
  EXPECT_EQ(s.rate(), static_cast<double>(44100.0f));
  EXPECT_EQ(s.frame(), 1000u);
  // Compared with the doubles as given. 0.8 has no exact float, so this would fail if values()
  // read back the single-precision targets checked below.
  EXPECT_EQ(s.values(), p.to_array());
  for (std::size_t b = 0; b < 3; ++b) {
    const Band& band = bands.bands[b];
    // The gains 3, −4.5 and 6 are exact in single precision, so the expected design is the same
    // whether the gain was narrowed first or not.
    const Coefficients c =
        Coefficients::web_audio_eq(band.type, s.rate(), band.frequency, band.q, p.to_array()[2 + b]).value();
    EXPECT_EQ(s.section(b, 0).coefficients, c);
    EXPECT_EQ(s.section(b, 1).coefficients, c);
    EXPECT_FALSE(s.band_moving(b));
  }
  for (std::size_t k = 0; k < 5; ++k) {
    EXPECT_EQ(s.target(k).value, static_cast<float>(p.to_array()[k]));
    EXPECT_FALSE(s.target(k).moving || s.target(k).pending || s.target(k).touched);
  }
}

TEST(Strip, NeutralStripPassesItsInput) {
  for (const double rate : rates) {
    for (const Layout& layout : {bands, without_pan()}) {
      Strip s = make({1, 0, 0, 0, 0}, rate, 77, layout);
      // 0 dB bands have equal numerator and denominator, so only the
      // double-precision sums' rounding remains; the centre pan adds nothing
      // (a silent left channel stays at rounding level).
      for (std::uint64_t n = 0; n < 4000; ++n) {
        // The first 8 of every 512 frames silence the left channel under a right channel of 0.5,
        // so that whatever the pan moves across stands alone.
        const Frame in = n % 512 < 8 ? Frame{0.0f, 0.5f} : Frame{test_input(n, 0), test_input(n, 1)};
        const Frame out = s.process(in);
        ASSERT_NEAR(out[0], in[0], 1e-7f) << "frame " << n << " at " << rate;
        ASSERT_NEAR(out[1], in[1], 1e-7f) << "frame " << n << " at " << rate;
        // The wider tolerance would hide a leak: the cosine of π/2 rounded to float is about
        // −4.4e-8, which times 0.5 gives 2e-8, under 1e-7 but far above 1e-12.
        if (in[0] == 0.0f) {
          ASSERT_LT(std::fabs(out[0]), 1e-12f) << "frame " << n << ": the centre pan leaks";
        }
      }
    }
  }
}

TEST(Strip, PanFoldsOneChannelIntoTheOther) {
  const Frame in{0.25f, -0.5f};
  // At creation (single-precision pan) and after a glide (precise pan).
  for (const bool glide : {false, true}) {
    for (const double pan : {-1.0, 1.0}) {
      Strip s = make({1, glide ? 0.0 : pan, 0, 0, 0});
      // 0.0005 s is 24 frames at 48 kHz, so the 9600 frames below cover 400 time constants and
      // only the settled pan is measured.
      if (glide) s.apply_target(1, pan, 0.0005);
      Frame out{};
      for (int n = 0; n < 9600; ++n) out = s.process(in);
      // Either way the sum is 0.25 − 0.5 = −0.25 on the side panned to. Full left must silence the
      // right exactly; full right may leave a residue on the left, the size that a cosine of a
      // rounded π/2 gives.
      if (pan < 0) {
        EXPECT_FLOAT_EQ(out[0], in[0] + in[1]) << "glide " << glide;
        EXPECT_EQ(out[1], 0.0f) << "glide " << glide;
      } else {
        EXPECT_NEAR(out[0], 0.0f, 1e-7f) << "glide " << glide;
        EXPECT_FLOAT_EQ(out[1], in[0] + in[1]) << "glide " << glide;
      }
    }
  }
  // Half left: the right channel splits equally, the left passes.
  Strip half = make({1, -0.5, 0, 0, 0});
  Frame out{};
  // Both factors are cos 45° = sin 45° ≈ 0.7071, so the power is kept: 0.5 + 0.5 = 1.
  for (int n = 0; n < 100; ++n) out = half.process({0.0f, 1.0f});
  EXPECT_FLOAT_EQ(out[0], std::numbers::sqrt2_v<float> / 2.0f);
  EXPECT_FLOAT_EQ(out[1], std::numbers::sqrt2_v<float> / 2.0f);
}

TEST(Strip, LevelAndBandGainsGlideToTheirGoals) {
  for (const double rate : rates) {
    Strip s = make({1, 0, 0, 0, 0}, rate, 5);
    // Takes the strip from frame 5 to 305, which is 49 frames into a control block, so both glides
    // begin mid-block.
    for (int n = 0; n < 300; ++n) s.process({0.0f, 0.0f});
    s.apply_target(0, 0.5, 0.01);
    s.apply_target(3, 6.0, 0.01);
    // values() reports the goals as soon as they are set, before another frame has run.
    EXPECT_EQ(s.values()[0], 0.5);
    EXPECT_EQ(s.values()[3], 6.0);
    // A 1 kHz sine at the peaking band's centre, after ten time constants.
    const auto settle = static_cast<std::uint64_t>(0.2 * rate);
    const auto window = static_cast<std::uint64_t>(rate / 100.0);  // ten whole cycles
    double energy = 0.0;
    for (std::uint64_t n = 0; n < settle + window; ++n) {
      const auto x = static_cast<float>(0.25 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(n) / rate));
      const Frame out = s.process({x, -x});
      if (n >= settle) energy += static_cast<double>(out[0]) * static_cast<double>(out[0]);
    }
    // Over whole cycles the sum of squares is window · amplitude² / 2, solved here for the
    // amplitude. At 44100 Hz the window is 441 frames; a window cutting a cycle would bias the
    // result.
    const double amplitude = std::sqrt(2.0 * energy / static_cast<double>(window));
    // +6 dB at the peak's centre, level 0.5; the 0 dB shelves pass unchanged.
    const double expected = 0.25 * std::pow(10.0, 6.0 / 20.0) * 0.5;
    EXPECT_NEAR(20.0 * std::log10(amplitude / expected), 0.0, 0.02) << "rate " << rate;
    // Exact equality: a finished glide lands on its goal instead of creeping towards it.
    EXPECT_EQ(s.target(0).value, 0.5f);
    // Counted by band here, not by parameter: band 1 is parameter 3.
    EXPECT_EQ(s.band_gain_in_use(1), 6.0f);
    EXPECT_EQ(s.section(1, 0).coefficients,
              Coefficients::web_audio_eq(FilterType::Peaking, s.rate(), 1000.0, 1.2, 6.0).value());
  }
}

TEST(Strip, MidBlockGainChangeMarksTheBandMovingForTheBlock) {
  Strip s = make({1, 0.3, 0, 0, 0}, 48000.0, 0);
  for (int n = 0; n < 300; ++n) s.process({test_input(static_cast<std::uint64_t>(n), 0), 0.1f});
  // 300 % 128 = 44, so 84 frames of the control block are left for the loop below to check.
  ASSERT_EQ(s.frame() % 128, 300 % 128);
  s.apply_target(2, -6.0, 0.05);
  EXPECT_TRUE(s.band_moving(0)) << "marked at once, mid-block";
  EXPECT_FALSE(s.band_moving(1));
  EXPECT_FALSE(s.band_moving(2));
  // Rest of the block: the section's feedback holds single-precision outputs.
  while (s.frame() % 128 != 0) {
    s.process({test_input(s.frame(), 0), 0.1f});
    // A value that survives the round trip through float unchanged was stored in single precision;
    // one rounded only to double would nearly always differ.
    const double y1 = s.section(0, 0).y1;
    ASSERT_EQ(y1, static_cast<double>(static_cast<float>(y1))) << "frame " << s.frame();
  }
  // Long after the glide has come to rest, the band is no longer moving and
  // its feedback is back in full precision.
  for (int n = 0; n < 48000; ++n) s.process({test_input(s.frame(), 0), 0.1f});
  EXPECT_FALSE(s.band_moving(0));
  // A full-precision result can happen to be an exact float, so more than half of the 64 frames is
  // asked for, not every one.
  int full_precision = 0;
  for (int n = 0; n < 64; ++n) {
    s.process({test_input(s.frame(), 0), 0.1f});
    const double y1 = s.section(0, 0).y1;
    if (y1 != static_cast<double>(static_cast<float>(y1))) ++full_precision;
  }
  EXPECT_GT(full_precision, 32);
  EXPECT_EQ(s.band_gain_in_use(0), -6.0f);
}

TEST(Strip, GlideStartedOnABoundaryContinuesFromTheCurrentValue) {
  // The strip starts at frame 0 with input 1, so each output frame shows the level itself.
  Strip s = make({1, 0, 0, 0, 0}, 48000.0, 0);
  s.apply_target(0, 0.0, 0.01);
  Frame out{};
  while (s.frame() < 256) out = s.process({1.0f, 1.0f});
  const float before = out[0];
  // The last frame run is 255, about half a time constant of 480 frames into the glide: roughly
  // e^(−0.53) ≈ 0.59.
  ASSERT_GT(before, 0.0f);
  ASSERT_LT(before, 1.0f);
  // Re-aim at the 256 boundary: the level carries on from where it stood.
  s.apply_target(0, 1.0, 0.01);
  // Frame 256 still shows one step of the old glide, 1 − e^(−1/480) ≈ 0.2 % lower, before the new
  // one pulls upwards. Starting again from either end of the old glide would leave the 1 % band.
  out = s.process({1.0f, 1.0f});
  EXPECT_LT(out[0], before);
  EXPECT_GT(out[0], before * 0.99f);
  // About 21 time constants, enough for the level to reach exactly 1.
  for (int n = 0; n < 10000; ++n) out = s.process({1.0f, 1.0f});
  EXPECT_EQ(out[0], 1.0f);
}

TEST(Strip, RendersRepeatAndStayAllocationFree) {
  // Each call builds its own strip, outside the allocation guard; only applying targets and
  // processing must not allocate.
  auto render = [](std::vector<float>& out) {
    Strip s = make({0.9, -0.2, 2.0, -3.0, 1.0}, 44100.0, 333);
    VORN_EXPECT_NO_ALLOC({
      for (std::uint64_t n = 0; n < 20000; ++n) {
        // These frames count from the start of the render; the strip itself is 333 frames further
        // on, so 1500 and 1501 begin two glides one frame apart inside the same control block.
        if (n == 1000) s.apply_target(1, 0.7, 0.02);
        if (n == 1500) s.apply_target(2, -9.0, 0.03);
        if (n == 1501) s.apply_target(4, 4.0, 0.1);
        if (n == 9000) s.apply_target(0, 0.2, 0.005);
        if (n == 9000) s.apply_target(9, 1.0, 0.005);  // not a parameter: ignored
        const Frame f = s.process({test_input(n, 0), test_input(n, 1)});
        out.push_back(f[0]);
        out.push_back(f[1]);
      }
    });
  };
  std::vector<float> a, b;
  // 20000 frames of two samples each. Without the reserve, push_back would allocate inside the
  // guard.
  a.reserve(40000);
  b.reserve(40000);
  render(a);
  render(b);
  EXPECT_EQ(vorn_test::first_difference<float>(a, b), std::nullopt);
}

// Silence from the start, a glide begun in it, sound and silence again: the
// frames a resting strip skips must give the bits the running strip gave
// (pinned from a build that ran every frame), targets and count included.
TEST(Strip, RestingOnSilenceKeepsTheBitsOfRunning) {
  Strip s = make({0.8, 0.3, 4.0, -3.0, 2.0}, 48000.0, 77);
  std::uint64_t hash = 0xcbf29ce484222325ull;
  // Xor and then multiply makes the result depend on order as well as content, so a right value on
  // a wrong frame changes it too.
  auto mix = [&](std::uint64_t v) {
    hash ^= v;
    hash *= 0x100000001b3ull;
  };
  bool rested = false;
  for (std::uint64_t n = 0; n < 60000; ++n) {
    if (n == 3000) {
      // Read before apply_target, which wakes the strip even though the input is still silent.
      rested = s.resting();
      s.apply_target(3, 5.0, 0.01);
      EXPECT_FALSE(s.resting());
    }
    // Just 400 frames of sound: the filters ring out afterwards and the strip has more than 39000
    // silent frames in which to rest again.
    const bool sound = n >= 20000 && n < 20400;
    const Frame f = s.process(sound ? Frame{test_input(n, 0), test_input(n, 1)} : Frame{});
    if (sound) {
      EXPECT_FALSE(s.resting());
    }
    // Takes both floats as one 64-bit value, so that −0.0 in place of 0.0 counts as a difference.
    mix(std::bit_cast<std::uint64_t>(f));
    // Resting must also keep the targets' bookkeeping as if each frame had been read, or a later
    // glide would catch up from the wrong place.
    for (std::size_t k = 0; k < Strip::parameter_count; ++k) mix(s.target(k).last_frame + (s.target(k).cached ? 1u : 0u));
  }
  EXPECT_TRUE(rested);
  mix(s.frame());
  // Any change to the output or to the targets' state gives another hash, an intended one
  // included; the printed value tells only that something differs, not where.
  EXPECT_EQ(hash, 0x8a33afffe6af451cull) << std::hex << hash;
}

// Blocks of 1, 77, 128 and 256 frames against frame by frame: glides of every
// parameter begun between blocks (some mid control block), both pan sides,
// silence long enough to rest, loud input; every output and the state after.
TEST(Strip, BlocksGiveTheBitsOfFrames) {
  struct Event {
    // Number of the block before which the glide begins, so its frame depends on the block length.
    std::size_t block;
    std::size_t index;
    double value;
    double seconds;
  };
  struct Case {
    const char* name;
    Parameters start;
    Layout layout;
    std::vector<Event> events;
  };
  const std::vector<Case> cases{
      {"settled left", {0.9, -0.4, 2.0, -3.0, 1.0}, bands, {}},
      {"settled right, no gain", {1.0, 0.6, 0.0, 0.0, 0.0}, bands, {}},
      {"no pan", {0.7, 0.0, -6.0, 3.0, 2.0}, without_pan(), {{3, 0, 1.3, 0.004}}},
      {"glides",
       {0.9, 0.0, 2.0, -3.0, 1.0},
       bands,
       {{2, 1, -0.7, 0.002}, {5, 3, 6.0, 0.003}, {9, 0, 0.25, 0.001}, {30, 1, 0.5, 0.0}, {31, 4, -4.0, 0.01}}},
  };
  for (const Case& c : cases)
    for (const std::size_t length : {std::size_t{1}, std::size_t{77}, std::size_t{128}, std::size_t{256}}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", blocks of " << length);
      // 333 is 77 frames into a control block, so even blocks of 128 and 256 straddle the control
      // grid instead of lining up with it.
      Strip frames = make(c.start, 48000.0, 333, c.layout);
      Strip blocks = make(c.start, 48000.0, 333, c.layout);
      const std::size_t total = 48000;
      // Rounds up to whole blocks: with 77 frames that is 624 blocks, or 48048 frames.
      const std::size_t count = (total + length - 1) / length;
      std::vector<Frame> io(length);
      bool rested = false;
      for (std::size_t k = 0; k < count; ++k) {
        // With blocks of 1 the events come 77 frames apart, as they would
        // in blocks of 77.
        for (const Event& e : c.events)
          if (e.block * (length == 1 ? 77 : 1) == k) {
            frames.apply_target(e.index, e.value, e.seconds);
            blocks.apply_target(e.index, e.value, e.seconds);
          }
        const std::uint64_t first = k * length;
        for (std::size_t i = 0; i < length; ++i) {
          const std::uint64_t n = first + i;
          // The block length decides where a glide begins: block 30 is frame 2310 with blocks of
          // 77, in silence, but frame 7680 with blocks of 256, in sound.
          const bool silent = n < 4000 || (n >= 9000 && n < 16000) || n >= 40000;
          const float loud = n >= 20000 && n < 21000 ? 3000.0f : 1.0f;
          io[i] = silent ? Frame{} : Frame{loud * test_input(n, 0), loud * test_input(n, 1)};
        }
        std::vector<Frame> want(length);
        // The reference must read io first, because process_block overwrites it in place.
        for (std::size_t i = 0; i < length; ++i) want[i] = frames.process(io[i]);
        VORN_EXPECT_NO_ALLOC(blocks.process_block(io));
        for (std::size_t i = 0; i < length; ++i)
          ASSERT_EQ(std::bit_cast<std::uint64_t>(io[i]), std::bit_cast<std::uint64_t>(want[i]))
              << "frame " << first + i << ": " << io[i][0] << ", " << io[i][1] << " against " << want[i][0] << ", "
              << want[i][1];
        // Checked after each block, so going to rest or waking in another block than the reference
        // fails even when the sound agrees.
        ASSERT_EQ(blocks.resting(), frames.resting()) << "after frame " << first + length;
        rested = rested || blocks.resting();
      }
      EXPECT_TRUE(rested);
      EXPECT_EQ(blocks.frame(), frames.frame());
      for (std::size_t k = 0; k < Strip::parameter_count; ++k) {
        EXPECT_EQ(blocks.target(k).cached, frames.target(k).cached) << "target " << k;
        EXPECT_EQ(blocks.target(k).last_frame, frames.target(k).last_frame) << "target " << k;
        // By bits, as == would take −0.0 and 0.0 for the same value.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(blocks.target(k).value),
                  std::bit_cast<std::uint32_t>(frames.target(k).value))
            << "target " << k;
      }
      for (std::size_t b = 0; b < 3; ++b)
        for (std::size_t ch = 0; ch < 2; ++ch) {
          // The filter memory has to agree too: a difference there might not reach the outputs
          // until after the run.
          const auto& x = blocks.section(b, ch);
          const auto& y = frames.section(b, ch);
          EXPECT_TRUE(x.x1 == y.x1 && x.x2 == y.x2 && x.y1 == y.y1 && x.y2 == y.y2 &&
                      x.coefficients == y.coefficients)
              << "band " << b << " channel " << ch;
        }
    }
}

// A master strip at 0 dB given a tail that fades out under flush-to-zero: its
// low band's feedback keeps cycling near the smallest normal double, so the
// strip never comes to a fixed point. It must rest all the same, and every
// frame, through the silence and a note after it, must give the bits of the
// bands run plainly on every frame.
TEST(Strip, RestsOnAFaintCycleWithTheBitsOfTheFullRun) {
  // Held to the end of the test, so that the strip and the plain bands both run under the same
  // floating-point mode.
  const vorn_base::denormals::Scope flush;
  const Layout master{{Band{120.0, 1.0, FilterType::Lowshelf}, Band{1000.0, 0.8, FilterType::Peaking},
                       Band{6000.0, 1.0, FilterType::Highshelf}},
                      false};
  Strip s = make({}, 48000.0, 0, master);
  // Takes over the coefficients but starts with empty state, like the strip. This holds because no
  // target is applied here, so the strip's design stays as created.
  std::array<std::array<vorn_dsp::biquad::Biquad, 2>, 3> plain;
  for (std::size_t b = 0; b < 3; ++b)
    for (std::size_t ch = 0; ch < 2; ++ch) plain[b][ch] = vorn_dsp::biquad::Biquad{s.section(b, ch).coefficients};
  // Rounds to float between the bands, as the bit comparison with the strip needs, and ends with
  // the unit level. The bands keep state, so it must run exactly once per frame and in order.
  const auto full_run = [&plain](Frame in) {
    Frame x = in;
    for (auto& band : plain)
      for (std::size_t ch = 0; ch < 2; ++ch) x[ch] = static_cast<float>(band[ch].process(static_cast<double>(x[ch])));
    return Frame{x[0] * 1.0f, x[1] * 1.0f};
  };
  // Filtered noise falling from 0.3 to 1e-17 over a second, then cut.
  constexpr std::size_t fade = 48000;
  std::vector<Frame> input;
  std::uint32_t r = 12345;
  double amp = 0.3, lp = 0.0, rp = 0.0;
  // Factor per frame: multiplied 48000 times it takes 0.3 to 1e-17, so it is about 0.99921.
  const double k = std::pow(1e-17 / 0.3, 1.0 / static_cast<double>(fade));
  // The unsigned product wraps, which gives the same sequence in every run. The upper 24 bits
  // divided by 2^24, less 0.5, lie in [−0.5, 0.5).
  const auto noise = [&r] {
    r = r * 1664525u + 1013904223u;
    return static_cast<double>(r >> 8) / 16777216.0 - 0.5;
  };
  for (std::size_t t = 0; t < fade; ++t) {
    // Smoothing moves the noise to low frequencies, where the 120 Hz shelf works; left and right
    // draw in turn and so differ.
    lp = 0.995 * lp + noise();
    rp = 0.995 * rp + noise();
    input.push_back({static_cast<float>(amp * lp * 0.1), static_cast<float>(amp * rp * 0.1)});
    amp *= k;
  }
  // New frames are zero: five seconds of silence to rest in, then a note of 2000 frames and one
  // more second of silence.
  input.resize(fade + 5 * 48000);
  for (std::size_t t = 0; t < 2000; ++t) input.push_back({test_input(t, 0), test_input(t, 1)});
  input.resize(input.size() + 48000);

  bool rested = false;
  std::vector<Frame> io(256);
  for (std::size_t first = 0; first < input.size(); first += io.size()) {
    // 338000 frames are not a multiple of 256, so the last block holds only 80.
    const std::size_t n = std::min(io.size(), input.size() - first);
    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(first), n, io.begin());
    s.process_block(std::span(io).first(n));
    for (std::size_t i = 0; i < n; ++i) {
      const Frame want = full_run(input[first + i]);
      ASSERT_EQ(std::bit_cast<std::uint64_t>(io[i]), std::bit_cast<std::uint64_t>(want)) << "frame " << first + i;
    }
    // Resting while the plain low band still cycles.
    rested = rested || (s.resting() && (plain[0][0].y1 != 0.0 || plain[0][1].y1 != 0.0));
  }
  // Set only by a rest during which the plain low band still held a nonzero output; a strip that
  // rested merely after its state had died away would not pass.
  EXPECT_TRUE(rested);
}
