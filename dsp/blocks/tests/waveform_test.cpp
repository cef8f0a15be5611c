/*
 * Checks the wavetables and the oscillator that reads them. A table holds one cycle at several
 * levels, each with fewer harmonics than the one before or as many; plan picks the levels and the
 * kind of read for a frequency, and sample and sample_precise read at a phase. The oscillator
 * keeps its phase, its last plan and a block of prepared phases between frames, so
 * next_with_increment and run must be given consecutive frames. Tables are held against directly
 * summed harmonics and true sines, the oscillator's shortcuts against twins that plan or step
 * every frame, bit by bit.
 */
#include "dsp/blocks/src/waveform.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#include "test-support/src/alloc_guard.h"

namespace wf = vorn_dsp::waveform;
using vorn_dsp::Error;
using wf::WaveTable;
using wf::Waveform;

namespace {

// The numeric order only shows in failure traces, which print a waveform as its integer value.
constexpr Waveform all_waveforms[] = {Waveform::Sine, Waveform::Square, Waveform::Saw, Waveform::Triangle};
constexpr double all_rates[] = {8000.0, 44100.0, 48000.0, 96000.0, 384000.0};

// For rates that create accepts: EXPECT reports a refusal but does not stop, and the result is
// then dereferenced all the same.
WaveTable table(Waveform w, double rate) {
  auto t = WaveTable::create(w, vorn_base::ProcessSpec{rate});
  EXPECT_TRUE(t.has_value());
  return std::move(*t);
}

float peak(std::span<const float> v) {
  float m = 0.0f;
  for (float x : v) m = std::max(m, std::fabs(x));
  return m;
}

// −0.0 counts as silent, since it compares equal to 0.
bool all_zero(std::span<const float> v) {
  for (float x : v)
    if (x != 0.0f) return false;
  return true;
}

// 2·Σ a_h·sin(2π·h·n/N) summed directly, the shape each level must have.
std::vector<double> direct_level(Waveform w, std::uint32_t n, std::uint32_t harmonics) {
  // Sine has no branch below and would come out as zeros, so call this for the other three shapes.
  const double pi = std::numbers::pi;
  std::vector<double> out(n, 0.0);
  for (std::uint32_t h = 1; h <= harmonics; ++h) {
    double a = 0.0;
    const double hd = h;
    if (w == Waveform::Square) a = h % 2 ? 4.0 / (pi * hd) : 0.0;
    // Signs alternate with each harmonic: 2/π, −2/(2π), 2/(3π) and so on.
    if (w == Waveform::Saw) a = (h % 2 ? 2.0 : -2.0) / (pi * hd);
    // Odd harmonics only, with alternating signs: h / 2 in integers is 0, 1, 2 for h = 1, 3, 5,
    // which gives plus, minus, plus.
    if (w == Waveform::Triangle) a = h % 2 ? ((h / 2) % 2 ? -8.0 : 8.0) / (pi * pi * hd * hd) : 0.0;
    if (a == 0.0) continue;
    // The product is a double before i and n enter it, so i / n is not an integer division. The
    // factor 2 drops out when the caller divides by the peak.
    for (std::uint32_t i = 0; i < n; ++i) out[i] += 2.0 * a * std::sin(2.0 * pi * hd * i / n);
  }
  return out;
}

}  // namespace

TEST(WaveTable, SizeAndLevelsFollowTheRate) {
  struct Case {
    double rate;
    std::uint32_t size;
    std::uint32_t levels;
  };
  // Both edges belong to the smaller table: 24000 still gives 2048 samples and 88200 still 4096,
  // while the next rate listed above each gives the larger size.
  const Case cases[] = {
      {8000.0, 2048, 33},    {24000.0, 2048, 33},  {24000.5, 4096, 36},   {44100.0, 4096, 36},
      {88200.0, 4096, 36},   {88201.0, 16384, 42}, {96000.0, 16384, 42},  {384000.0, 16384, 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    const auto l = wf::layout_for(c.rate);
    EXPECT_EQ(l.size, c.size);
    EXPECT_EQ(l.levels, c.levels);
    // Three levels for each octave of harmonics and three more: 2048 / 2 = 2^10 gives 3·10 + 3 =
    // 33, and 16384 gives 3·13 + 3 = 42.
    EXPECT_EQ(l.levels, 3 * static_cast<std::uint32_t>(std::log2(c.size / 2)) + 3);
  }
  const auto sine = table(Waveform::Sine, 24000.0);
  EXPECT_EQ(sine.size(), 2048u);
  EXPECT_EQ(sine.levels(), 33u);
  EXPECT_EQ(sine.samples().size(), 2048u * 33u);
  EXPECT_EQ(sine.rate_over_size(), static_cast<float>(24000.0 / 2048.0));
  EXPECT_EQ(sine.size_over_rate(), static_cast<float>(2048.0 / 24000.0));
  // For a sine this limit is a quarter of the sample rate; 0 for the saw means that no frequency
  // falls in the plain range.
  EXPECT_EQ(sine.plain_below(), 6000.0f);
  EXPECT_EQ(table(Waveform::Saw, 24000.0).plain_below(), 0.0f);
  const auto big = table(Waveform::Sine, 88201.0);
  EXPECT_EQ(big.size(), 16384u);
  EXPECT_EQ(big.levels(), 42u);
}

TEST(WaveTable, RefusesUnusableRates) {
  // 1e300 and 1e-300 are finite and positive doubles but lie outside the range of float, where
  // they become infinity and 0; the stored ratios of rate and size would be useless.
  const double bad[] = {0.0, -48000.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity(), 1e300, 1e-300};
  for (double r : bad) {
    SCOPED_TRACE(r);
    const auto t = WaveTable::create(Waveform::Saw, vorn_base::ProcessSpec{r});
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error(), Error::InvalidSampleRate);
    EXPECT_EQ(vorn_dsp::message(t.error()), "sample rate must be finite and positive");
    const auto c = WaveTable::canonical_sine(vorn_base::ProcessSpec{r});
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error(), Error::InvalidSampleRate);
  }
}

TEST(WaveTable, HarmonicCountsPerLevel) {
  struct Case {
    std::uint32_t level;
    std::uint32_t harmonics;
  };
  // Each level divides the 1024 harmonics by another cube root of two and rounds down: level 1 has
  // 1024 / 1.26 = 812, level 3 exactly 512, level 30 one, and level 31 has 0.79, so none.
  const Case cases[] = {{0, 1024}, {1, 812}, {2, 645}, {3, 512}, {27, 2}, {28, 1}, {29, 1}, {30, 1}, {31, 0}, {32, 0}};
  for (const auto& c : cases) EXPECT_EQ(wf::harmonic_count(2048, c.level), c.harmonics) << "level " << c.level;
}

TEST(WaveTable, LevelZeroPeaksAtOneAndTopLevelsAreSilent) {
  for (double rate : {24000.0, 48000.0, 96000.0}) {
    for (Waveform w : all_waveforms) {
      SCOPED_TRACE(testing::Message() << "rate " << rate << " waveform " << static_cast<int>(w));
      const auto t = table(w, rate);
      // Exact, because the scale is taken from this level's own peak.
      EXPECT_EQ(peak(t.level(0)), 1.0f);
      EXPECT_TRUE(all_zero(t.level(t.levels() - 1)));
      EXPECT_TRUE(all_zero(t.level(t.levels() - 2)));
      // The third level from the top still holds the fundamental. With 33 levels that is level 30;
      // 31 and 32 are silent.
      EXPECT_FALSE(all_zero(t.level(t.levels() - 3)));
      if (w != Waveform::Sine) continue;
      // A sine has only its fundamental, so each sounding level is the same cycle, bit for bit.
      // Writing j + 2 on the left avoids a subtraction that could wrap in unsigned arithmetic.
      for (std::uint32_t j = 1; j + 2 < t.levels(); ++j) {
        ASSERT_EQ(std::memcmp(t.level(j).data(), t.level(0).data(), t.size() * sizeof(float)), 0) << "level " << j;
      }
    }
  }
}

TEST(WaveTable, LevelsMatchTheirHarmonicSumsWithOneScale) {
  // Level 0 carries 1023 harmonics, level 10 carries 101, level 20 carries 10.
  for (Waveform w : {Waveform::Square, Waveform::Saw, Waveform::Triangle}) {
    SCOPED_TRACE(static_cast<int>(w));
    const auto t = table(w, 24000.0);
    // harmonic_count gives 1024 for this level, but the 1024th harmonic of 2048 samples is
    // sin(π·i), zero at every sample, so 1023 are enough.
    const auto zero = direct_level(w, 2048, 1023);
    double top = 0.0;
    // One peak, that of level 0, scales the other levels as well. Scaling each level by its own
    // peak would change the loudness as a note moves between levels.
    for (double v : zero) top = std::max(top, std::fabs(v));
    for (std::uint32_t j : {0u, 10u, 20u}) {
      const auto expected = j == 0 ? zero : direct_level(w, 2048, wf::harmonic_count(2048, j));
      const auto got = t.level(j);
      double worst = 0.0;
      for (std::size_t i = 0; i < expected.size(); ++i)
        worst = std::max(worst, std::fabs(static_cast<double>(got[i]) - expected[i] / top));
      EXPECT_LT(worst, 2e-6) << "level " << j;
    }
  }
}

TEST(WaveTable, CanonicalSineHasExactPointsAndFillsEverySoundingLevel) {
  for (std::uint32_t n : {2048u, 4096u, 16384u}) {
    SCOPED_TRACE(n);
    // Compares bits so that −0.0 at the half cycle would fail, which == would let through.
    const auto bits = [](float v) {
      std::uint32_t b;
      std::memcpy(&b, &v, sizeof b);
      return b;
    };
    EXPECT_EQ(bits(wf::canonical_sine_value(n, 0)), 0u);
    EXPECT_EQ(bits(wf::canonical_sine_value(n, n / 2)), 0u);
    // The peaks must be exactly ±1 and the half cycle exactly 0, where computing std::sin from a
    // rounded π gives about 1e-16.
    EXPECT_EQ(wf::canonical_sine_value(n, n / 4), 1.0f);
    EXPECT_EQ(wf::canonical_sine_value(n, 3 * n / 4), -1.0f);
    double worst = 0.0;
    for (std::uint32_t i = 0; i < n; ++i) {
      const double truth = std::sin(2.0 * std::numbers::pi * i / n);
      worst = std::max(worst, std::fabs(static_cast<double>(wf::canonical_sine_value(n, i)) - truth));
    }
    EXPECT_LE(worst, 2.3e-7);
  }
  for (double rate : {24000.0, 48000.0, 96000.0}) {
    SCOPED_TRACE(rate);
    auto made = WaveTable::canonical_sine(vorn_base::ProcessSpec{rate});
    ASSERT_TRUE(made.has_value());
    const auto& t = *made;
    for (std::uint32_t j = 0; j < t.levels(); ++j) {
      const auto level = t.level(j);
      if (j + 2 >= t.levels()) {
        EXPECT_TRUE(all_zero(level)) << "level " << j;
        continue;
      }
      // Steps of 7 share no factor with the table sizes, so the points checked fall on odd and
      // even positions alike.
      for (std::uint32_t i = 0; i < t.size(); i += 7) ASSERT_EQ(level[i], wf::canonical_sine_value(t.size(), i)) << j;
    }
  }
}

TEST(WaveTable, LevelPositionFollowsTheFrequency) {
  const auto saw = table(Waveform::Saw, 24000.0);
  const double phase = 300.25;
  // Frequency 0 takes the five-point precise read of level 0 alone.
  const auto l0 = saw.level(0);
  // Offset from the middle sample 300; the five weights below are the Lagrange polynomials over
  // the offsets −2 to 2.
  const double x = 0.25;
  const double five = l0[298] * ((x + 1) * x * (x - 1) * (x - 2) / 24) - l0[299] * ((x + 2) * x * (x - 1) * (x - 2) / 6) +
                      l0[300] * ((x + 2) * (x + 1) * (x - 1) * (x - 2) / 4) -
                      l0[301] * ((x + 2) * (x + 1) * x * (x - 2) / 6) + l0[302] * ((x + 2) * (x + 1) * x * (x - 1) / 24);
  // Near and not equal, because the order of the single- and double-precision operations may
  // differ from the read's.
  EXPECT_NEAR(saw.sample(phase, 0.0f), five, 1e-7);
  // Half the sample rate sits at level 31, which is silent; so is its neighbour.
  EXPECT_EQ(saw.sample(phase, 12000.0f), 0.0f);
  EXPECT_EQ(saw.sample(phase, -12000.0f), 0.0f);
  // x = 8 table samples per frame: p = 3·3 + 1 = 10, level 10 alone.
  const float f = 8.0f * saw.rate_over_size();
  const auto l10 = saw.level(10);
  EXPECT_EQ(saw.sample(phase, f), l10[300] + 0.25f * (l10[301] - l10[300]));
  // Only the size of the frequency chooses the level; its sign does not matter.
  EXPECT_EQ(saw.sample(phase, -f), saw.sample(phase, f));
  // A NaN frequency still reads inside the table.
  EXPECT_TRUE(std::isfinite(saw.sample(phase, std::numeric_limits<float>::quiet_NaN())));
}

TEST(WaveTable, PrecisePathBelowThreeTenthsOfASample) {
  const auto sine = table(Waveform::Sine, 48000.0);
  const float sor = sine.size_over_rate();
  // Near 3.5 Hz. The division rounds, so this first guess can fall on either side; the two loops
  // move it to the smallest float whose product with sor still reaches 0.3.
  float at = 0.3f / sor;
  while (std::fabs(at * sor) < 0.3f) at = std::nextafter(at, 1e9f);
  while (std::fabs(std::nextafter(at, 0.0f) * sor) >= 0.3f) at = std::nextafter(at, 0.0f);
  const float below = std::nextafter(at, 0.0f);
  const double phase = 1000.3;
  const auto l0 = sine.level(0);
  // The phase is narrowed before its whole part is taken off, because the exact comparison below
  // needs the same rounding as the read.
  const float frac = static_cast<float>(phase) - 1000.0f;
  const float linear = l0[1000] + frac * (l0[1001] - l0[1000]);
  EXPECT_EQ(sine.sample(phase, at), linear);
  EXPECT_EQ(sine.sample(phase, below), sine.sample_precise(phase, below));
  // Without this the two equalities above would prove little, as both paths might give the same
  // value at this phase.
  EXPECT_NE(sine.sample(phase, below), linear);
}

TEST(WaveTable, PreciseReadsFollowTheSine) {
  // Two-, three- and five-point reads, with positions wrapping at both ends.
  const auto sine = table(Waveform::Sine, 48000.0);
  const float per_hz = sine.size_over_rate();
  struct Case {
    float increment;
    double tolerance;
  };
  // Linear interpolation of a sine is off by at most (2π/4096)² / 8 ≈ 2.9e-7, so 4e-7 leaves the
  // two-point read a little room for rounding.
  const Case cases[] = {{0.5f, 4e-7}, {0.2f, 1e-7}, {0.05f, 1e-7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.increment);
    const float f = c.increment / per_hz;
    double worst = 0.0;
    // Phases near 0 need neighbours from the end of the table, and those just below 4096 need
    // neighbours from its start.
    for (double phase : {0.0, 0.4, 1.7, 2000.123, 4094.5, 4095.9}) {
      const double truth = std::sin(2.0 * std::numbers::pi * phase / 4096.0);
      worst = std::max(worst, std::fabs(static_cast<double>(sine.sample_precise(phase, f)) - truth));
    }
    EXPECT_LT(worst, c.tolerance);
  }
}

TEST(Oscillator, SteadyIncrementPlaysTheFrequencyAtEveryRate) {
  for (double rate : all_rates) {
    SCOPED_TRACE(rate);
    auto made = WaveTable::canonical_sine(vorn_base::ProcessSpec{rate});
    ASSERT_TRUE(made.has_value());
    const auto& t = *made;
    const float f = 440.0f;
    const float inc = f * t.size_over_rate();
    wf::Oscillator osc;
    double worst = 0.0;
    for (std::uint64_t n = 0; n < 5000; ++n) {
      // Uses the rounded increment and not 440 Hz itself; otherwise the rounding would add up over
      // 5000 frames and count as an error of the oscillator.
      const double expected = std::sin(2.0 * std::numbers::pi * static_cast<double>(inc) * static_cast<double>(n) / t.size());
      worst = std::max(worst, std::fabs(static_cast<double>(osc.next_with_increment(t, n, false, f, inc)) - expected));
    }
    EXPECT_LT(worst, 2e-4);
  }
}

TEST(Oscillator, BlocksEndOnThePhaseComputedFromTheirStart) {
  auto made = WaveTable::canonical_sine(vorn_base::ProcessSpec{48000.0});
  const auto& t = *made;
  const float inc = 13.37f;
  wf::Oscillator osc;
  osc.phase = 17.0;
  const double n = t.size();
  // Starts mid-grid: the first block runs only to frame 128.
  double expected = osc.phase;
  // The first block has 128 − 50 = 78 frames, the following ones 128.
  std::uint64_t block_start = 50;
  for (std::uint64_t frame = 50; frame < 50 + 128 * 10; ++frame) {
    osc.next_with_increment(t, frame, false, 0.0f, inc);
    if ((frame + 1) % 128 == 0) {
      const std::uint64_t length = frame + 1 - block_start;
      // The increment is multiplied by the length once, in float, and then added to the double
      // phase. Summing it frame by frame would round differently and miss the exact comparison.
      double e = expected + static_cast<double>(inc * static_cast<float>(length));
      // One subtraction is enough: a full block advances 13.37 · 128 ≈ 1711 samples, less than one
      // table.
      if (e >= n) e -= n;
      ASSERT_EQ(osc.phase, e) << "after frame " << frame;
      ASSERT_EQ(osc.block_start, block_start);
      ASSERT_EQ(osc.block_length, length);
      expected = e;
      block_start = frame + 1;
    }
  }
}

TEST(Oscillator, BlockStartsAndRestarts) {
  auto made = WaveTable::canonical_sine(vorn_base::ProcessSpec{48000.0});
  const auto& t = *made;
  const float inc = 5.5f;
  wf::Oscillator osc;
  osc.phase = 4090.0;
  // So 24 frames are left up to the next multiple of 128, and the block is planned for just these.
  osc.next_with_increment(t, 1000, false, 0.0f, inc);  // 1000 mod 128 = 104
  EXPECT_TRUE(osc.lanes_active);
  EXPECT_EQ(osc.block_start, 1000u);
  EXPECT_EQ(osc.block_phase, 4090.0);
  EXPECT_EQ(osc.block_length, 24u);
  EXPECT_EQ(osc.lane_frames, 24u);
  EXPECT_EQ(osc.lanes[0], 4090.0f);
  // Lane 2 lies two increments ahead, 4090 + 11 = 4101, which wraps to 5.
  EXPECT_EQ(osc.lanes[2], 4090.0f + 11.0f - 4096.0f);
  for (std::uint64_t f = 1001; f < 1010; ++f) osc.next_with_increment(t, f, false, 0.0f, inc);
  EXPECT_EQ(osc.block_start, 1000u);

  // The smallest change of increment restarts the block at that frame.
  const double before = osc.phase;
  const float nudged = std::nextafter(inc, 10.0f);
  osc.next_with_increment(t, 1010, false, 0.0f, nudged);
  EXPECT_EQ(osc.block_start, 1010u);
  EXPECT_EQ(osc.block_phase, before);
  // 1010 mod 128 = 114 leaves 14 frames, of which the lanes cover 12; the last two are fewer than
  // one full step of the lanes.
  EXPECT_EQ(osc.block_length, 14u);
  EXPECT_EQ(osc.lane_frames, 12u);
  EXPECT_EQ(osc.block_increment, nudged);

  // A modulated frame leaves the lane state and reads at the frequency of the
  // increment; a slow increment reads the precise path at the given frequency.
  const double p = osc.phase;
  const float m = osc.next_with_increment(t, 1011, true, 1.0f, 40.0f);
  EXPECT_FALSE(osc.lanes_active);
  // The frequency passed in, 1 Hz, is not the one read at: 40 samples per frame are about 468.75
  // Hz. The order of the operations matters, as the comparison is exact.
  EXPECT_EQ(m, t.sample(p, (1.0f / t.size_over_rate()) * 40.0f));
  EXPECT_EQ(osc.phase, p + 40.0 < 4096.0 ? p + 40.0 : p + 40.0 - 4096.0);
  const double q = osc.phase;
  // 0.2 samples per frame is too slow for the lanes, although the frame is not modulated.
  const float s = osc.next_with_increment(t, 1012, false, 3.0f, 0.2f);
  EXPECT_FALSE(osc.lanes_active);
  EXPECT_EQ(s, t.sample_precise(q, 3.0f));
  // Negative increments wrap below zero.
  wf::Oscillator back;
  back.phase = 1.0;
  back.next_with_increment(t, 0, true, 0.0f, -3.0f);
  // 1 − 3 = −2, and adding the table size gives 4094.
  EXPECT_EQ(back.phase, 4094.0);
}

// An oscillator keeps its last read plan; it must never read with a plan made
// for another frequency or table. A twin that plans every frame is the truth.
TEST(Oscillator, KeptReadPlanMatchesPlanningEveryFrame) {
  const auto saw = table(Waveform::Saw, 48000.0);
  const auto square = table(Waveform::Square, 48000.0);
  const auto sine = table(Waveform::Sine, 48000.0);
  const auto saw_44k = table(Waveform::Saw, 44100.0);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Repeats, the smallest change, a sign change, both zeros, NaN, the plain
  // sine range, above Nyquist and the precise range.
  const float feed[] = {440.0f, 440.0f, std::nextafter(440.0f, 1e9f), -440.0f, 0.0f, -0.0f, nan, nan,
                        3000.0f, 11999.0f, 30000.0f, 1.0f, 1.0f, 440.0f};
  wf::Oscillator kept;
  wf::Oscillator planned;
  std::uint64_t frame = 0;
  // Both ways of reading have to keep their plan correctly: lanes or slow reads when held, single
  // reads when modulated.
  for (const bool modulated : {false, true}) {
    // Neighbours differ in shape, rate or plain range, and the first table comes back at the end.
    // Each table lasts 14 · 3 = 42 frames, so the first change already falls inside a 128-frame
    // block.
    for (const WaveTable* t : {&saw, &square, &saw_44k, &sine, &saw}) {
      for (const float f : feed) {
        for (int repeat = 0; repeat < 3; ++repeat, ++frame) {
          // A NaN frequency gets a finite increment; a NaN one would spoil the phase, and nothing
          // after it could be compared usefully.
          const float inc = std::isnan(f) ? 0.5f : std::fabs(f) * t->size_over_rate();
          // Forgetting the table and giving the plan a frequency that matches no input makes the
          // twin plan afresh on each call.
          planned.read_table = nullptr;
          planned.read.frequency = std::bit_cast<float>(0xffffffffu);  // a NaN no feed holds
          const float a = kept.next_with_increment(*t, frame, modulated, f, inc);
          const float b = planned.next_with_increment(*t, frame, modulated, f, inc);
          ASSERT_EQ(std::bit_cast<std::uint32_t>(a), std::bit_cast<std::uint32_t>(b))
              << "frame " << frame << " at " << f << " Hz";
        }
      }
    }
  }
}

// Moving frequencies as voices feed them (vibrato, glides up and down across
// level edges, the precise and the plain sine ranges), read by a pair whose
// second takes its plan from the first where the tables plan alike: every
// read the same bits as a twin that plans every frame, and every kept plan
// the plan of its frequency.
TEST(Oscillator, SweptFrequenciesAndSharedPlansMatchPlanningEveryFrame) {
  const auto saw = table(Waveform::Saw, 48000.0);
  const auto triangle = table(Waveform::Triangle, 48000.0);
  const auto sine = table(Waveform::Sine, 48000.0);
  const auto saw_44k = table(Waveform::Saw, 44100.0);
  // Plans may be shared between shapes of the same rate. The sine has its plain range and the 44.1
  // kHz table other ratios, so their plans do not suit the saw.
  EXPECT_TRUE(triangle.plans_as(saw));
  EXPECT_FALSE(sine.plans_as(saw));
  EXPECT_FALSE(saw_44k.plans_as(saw));
  using Sweep = float (*)(int);
  struct Case {
    const char* name;
    Sweep first;   // the leading oscillator's frequency at frame n
    // 1 lets the second oscillator take over the plan; 1.0005 gives it a frequency of its own, for
    // which the first one's plan would be wrong.
    float detune;  // the second's frequency over the first's
  };
  // The glides run far enough to cross many levels: up from 30 Hz by nine octaves to about 15 kHz,
  // and down from 20 kHz to about 39 Hz.
  const Case cases[] = {
      {"vibrato", [](int n) { return 440.0f * std::exp2(0.1f * std::sin(0.0013f * static_cast<float>(n)) / 12.0f); }, 1.0f},
      {"glide up", [](int n) { return 30.0f * std::exp2(static_cast<float>(n) * 0.0015f); }, 1.0f},
      {"glide down", [](int n) { return 20000.0f * std::exp2(static_cast<float>(n) * -0.0015f); }, 1.0f},
      {"slow, precise", [](int n) { return 1.0f + static_cast<float>(n % 700) * 0.02f; }, 1.0f},
      {"plain sine edge", [](int n) { return 11990.0f + static_cast<float>(n % 40) * 0.5f; }, 1.0f},
      {"detuned pair", [](int n) { return 220.0f + static_cast<float>(n % 97); }, 1.0005f},
  };
  struct Pair {
    const WaveTable* first;
    const WaveTable* second;
  };
  const Pair pairs[] = {{&triangle, &saw}, {&sine, &saw}, {&saw, &sine}, {&saw_44k, &saw}, {&sine, &sine}};
  // Compares the floats by bits, so that 0 and −0 count as different frequencies and a NaN matches
  // itself.
  const auto same_plan = [](const WaveTable::Read& a, const WaveTable::Read& b) {
    return std::bit_cast<std::uint32_t>(a.frequency) == std::bit_cast<std::uint32_t>(b.frequency) &&
           a.position.a == b.position.a && a.position.b == b.position.b &&
           std::bit_cast<std::uint32_t>(a.position.t) == std::bit_cast<std::uint32_t>(b.position.t) && a.kind == b.kind;
  };
  for (const Case& c : cases) {
    for (const Pair& p : pairs) {
      for (const bool modulated : {true, false}) {
        SCOPED_TRACE(::testing::Message() << c.name << (modulated ? ", modulated" : ", held"));
        wf::Oscillator lead, follow, truth;
        // Only the plan may be shared, not the phase, so the second oscillator starts elsewhere
        // than the first.
        follow.phase = truth.phase = 17.25;
        for (int n = 0; n < 6000; ++n) {
          const auto frame = static_cast<std::uint64_t>(n);
          const float f1 = c.first(n);
          const float f2 = f1 * c.detune;
          // The leading oscillator has to run first, because the second may use the plan it holds
          // for this same frame.
          lead.next_with_increment(*p.first, frame, modulated, f1, f1 * p.first->size_over_rate());
          const float inc = f2 * p.second->size_over_rate();
          truth.read_table = nullptr;
          const float got = follow.next_with_increment(*p.second, frame, modulated, f2, inc, &lead);
          const float want = truth.next_with_increment(*p.second, frame, modulated, f2, inc);
          ASSERT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want)) << "frame " << n << " at " << f2;
          // Equal sound could come from a wrong plan by chance, for example in silent levels. The
          // plan's own frequency is used because a modulated read takes it from the increment,
          // which may round differently from f2.
          ASSERT_TRUE(same_plan(follow.read, p.second->plan(follow.read.frequency))) << "frame " << n << " at " << f2;
        }
      }
    }
  }
}

TEST(Oscillator, SameFeedRepeatsBitForBitWithoutAllocating) {
  auto made = WaveTable::create(Waveform::Saw, vorn_base::ProcessSpec{44100.0});
  const auto& t = *made;
  const auto feed = [&t](wf::Oscillator& osc, std::vector<float>& out) {
    for (std::uint64_t n = 0; n < out.size(); ++n) {
      // 2 Hz reads the precise path; 220 and 330 Hz the lanes.
      const float f = (n / 300) % 3 == 0 ? 2.0f : 110.0f * static_cast<float>((n / 300) % 3 + 1);
      // The first 10 of every 500 frames are modulated, so the feed also keeps leaving the lanes
      // and entering them again.
      out[n] = osc.next_with_increment(t, n, n % 500 < 10, f, f * t.size_over_rate());
    }
  };
  // Sized before the guard, so that the feeds only write into existing memory.
  std::vector<float> a(2000), b(2000);
  wf::Oscillator oa, ob;
  VORN_EXPECT_NO_ALLOC({
    feed(oa, a);
    feed(ob, b);
  });
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
}

// A run of frames read at once against the same frames stepped one by one:
// every output and the oscillator after, for plain, blended and precise
// reads, runs that start inside a lane block, cross the control grid or
// stop short of a block's end, and the fast and slow increments on either
// side of the lanes.
TEST(Oscillator, RunMatchesFramesSteppedOneByOne) {
  const auto saw = table(Waveform::Saw, 44100.0);
  const auto sine = table(Waveform::Sine, 48000.0);
  struct Run {
    const WaveTable* table;
    float frequency;
    float increment;  // 0: the frequency's
    std::uint64_t first;
    std::size_t frames;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Blended saw reads, plain and blended sine reads, a precise read plan
  // with a fast increment, slow and NaN increments.
  const Run runs[] = {{&saw, 440.0f, 0.0f, 0, 128},    {&saw, 97.3f, 0.0f, 5, 300},   {&saw, 12000.0f, 0.0f, 126, 9},
                      {&sine, 1000.0f, 0.0f, 1001, 27}, {&sine, 15000.0f, 0.0f, 7, 250}, {&saw, 1.0f, 5.0f, 50, 100},
                      {&saw, 2.0f, 0.0f, 3, 200},       {&saw, 3.25f, 0.0f, 64, 130},   {&saw, 440.0f, nan, 10, 20}};
  for (const Run& r : runs) {
    // A NaN increment compares unequal to 0 and is therefore passed on as given.
    const float inc = r.increment != 0.0f ? r.increment : r.frequency * r.table->size_over_rate();
    wf::Oscillator stepped;
    stepped.phase = 1234.5;
    // Some frames before, so that a run may begin inside a lane block.
    for (std::uint64_t f = r.first - r.first % 128; f < r.first; ++f) {
      // Steps from the last multiple of 128 up to the run: for a start at 1001 that is 105 frames,
      // from 896.
      stepped.next_with_increment(*r.table, f, false, r.frequency, inc);
    }
    // Copied after the lead-in, so that both go on from the same phase, lanes and plan.
    wf::Oscillator at_once = stepped;
    std::vector<float> want(r.frames);
    std::vector<float> got(r.frames);
    for (std::size_t k = 0; k < r.frames; ++k) {
      want[k] = stepped.next_with_increment(*r.table, r.first + k, false, r.frequency, inc);
    }
    VORN_EXPECT_NO_ALLOC(at_once.run(*r.table, r.first, got, r.frequency, inc));
    SCOPED_TRACE(::testing::Message() << r.frequency << " Hz, increment " << inc << ", from frame " << r.first);
    for (std::size_t k = 0; k < r.frames; ++k) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(got[k]), std::bit_cast<std::uint32_t>(want[k])) << "frame " << r.first + k;
    }
    // By bits, because a NaN increment leaves a NaN phase, which would not even equal itself; the
    // lanes are compared as memory for the same reason.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(at_once.phase), std::bit_cast<std::uint64_t>(stepped.phase));
    EXPECT_EQ(std::memcmp(at_once.lanes.data(), stepped.lanes.data(), sizeof(stepped.lanes)), 0);
    EXPECT_EQ(at_once.block_start, stepped.block_start);
    EXPECT_EQ(at_once.lanes_active, stepped.lanes_active);
  }
}

TEST(WaveTable, HarmonicAmplitudesRoundTheFundamentalOnce) {
  constexpr float pi = std::numbers::pi_v<float>;
  // The fundamental is the stored single-precision value of the exact expression.
  EXPECT_EQ(wf::harmonic_amplitude(Waveform::Triangle, 1), 0.810569465f);
  // Computed in double and rounded once. The same formula in float rounds at each step and ends on
  // another value, which the next line makes sure of.
  EXPECT_EQ(wf::harmonic_amplitude(Waveform::Triangle, 1), static_cast<float>(8.0 / (std::numbers::pi * std::numbers::pi)));
  EXPECT_NE(wf::harmonic_amplitude(Waveform::Triangle, 1), 8.0f / (pi * pi));
  EXPECT_EQ(wf::harmonic_amplitude(Waveform::Square, 1), static_cast<float>(4.0 / std::numbers::pi));
  EXPECT_EQ(wf::harmonic_amplitude(Waveform::Saw, 1), static_cast<float>(2.0 / std::numbers::pi));
  // Higher harmonics stay in single precision.
  EXPECT_EQ(wf::harmonic_amplitude(Waveform::Triangle, 3), -(8.0f / (pi * pi * 3.0f * 3.0f)));
  // Even harmonics of a triangle are absent, and a sine is its fundamental at full amplitude.
  EXPECT_EQ(wf::harmonic_amplitude(Waveform::Triangle, 2), 0.0f);
  EXPECT_EQ(wf::harmonic_amplitude(Waveform::Sine, 1), 1.0f);
}
