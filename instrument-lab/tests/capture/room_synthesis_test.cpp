/*
 * Checks the synthetic room tail made from a plan of band decay times, direct-to-reverberant
 * ratios, predelay, channel correlation and seed. The tests cover the random source beneath it,
 * the tail's length and silent start, exact repeatability, and the correlation between channels.
 * They also measure the decays back with impulse_decays and compare them with an outside script.
 * Exact equality is used wherever the same plan must give the same samples, so a change in the
 * order of random draws shows up here.
 */
#include "instrument-lab/src/capture/room/synthesis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "instrument-lab/tests/capture/fixtures.h"

namespace room = vorn_instrument_lab::capture::room;
using namespace capture_test;

namespace {

// Gives each band a ratio of 3 dB, so tests vary the times, predelay, correlation and seed. An
// empty correlation asks for two identical channels.
room::ImpulsePlan plan_of(std::array<double, 7> rt60, double predelay, std::optional<double> correlation,
                          std::uint64_t seed = 7) {
  room::ImpulsePlan p;
  p.rt60 = rt60;
  p.drr_db.fill(3.0);
  p.predelay = predelay;
  p.stereo_correlation = correlation;
  p.seed = seed;
  return p;
}

const std::array<double, 7> unequal{0.9, 0.8, 0.7, 0.6, 0.5, 0.4, 0.3};

}  // namespace

TEST(RoomSynthesis, NoiseSource) {
  // A xorshift state of 0 would stay 0 forever, so seed 0 is replaced by 1.
  EXPECT_EQ(room::NoiseSource(0).state(), 1u);
  room::NoiseSource a(0), b(0);
  // Values are made in pairs: the first call returns one and keeps the other as a spare, which the
  // second call hands out.
  const double first = a.gaussian();
  EXPECT_EQ(first, b.gaussian());
  EXPECT_NE(a.gaussian(), first) << "the spare is the second value, not a repeat";
  // The spare is kept across requests: a third draw starts a new pair.
  const std::uint64_t state = a.state();
  a.gaussian();
  EXPECT_NE(a.state(), state);
  // The first uniform draw of seed 0 by hand: state 1 through one xorshift step.
  std::uint64_t x = 1;
  // From state 1 the first shift adds nothing, the second gives 2^25 + 1 = 33554433, and the third
  // again adds nothing. The multiplication forms the output, whose top 53 bits times 2^-53 lie in
  // [0, 1).
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  EXPECT_EQ(room::NoiseSource(0).uniform(), static_cast<double>((x * 0x2545F4914F6CDD1Dull) >> 11) * 0x1p-53);
}

TEST(RoomSynthesis, TailLength) {
  struct Case {
    std::array<double, 7> rt60;
    double predelay, seconds;
  };
  // The length has limits at both ends: no decay at all still gives 0.3 s, or 2400 samples at 8
  // kHz, and a 10 s decay is cut to 8 s, or 64000.
  for (const Case& c : {Case{{0, 0, 0, 0, 0, 0, 0}, 0.0, 0.3}, Case{{10, 1, 1, 1, 1, 1, 1}, 0.05, 8.0}}) {
    const auto t = room::synthesize(plan_of(c.rt60, c.predelay, std::nullopt), 8000.0);
    EXPECT_EQ(t.left.size(), static_cast<std::size_t>(c.seconds * 8000.0)) << c.seconds;
  }
}

TEST(RoomSynthesis, RepeatsBitForBitAndStartsAfterThePredelay) {
  const auto p = plan_of(unequal, 0.02, 0.3);
  const auto a = room::synthesize(p, 48000.0), b = room::synthesize(p, 48000.0);
  EXPECT_EQ(a.left, b.left);
  EXPECT_EQ(a.right, b.right);
  auto other = p;
  other.seed = 8;
  EXPECT_NE(room::synthesize(other, 48000.0).left, a.left);
  // 0.02 s at 48 kHz is 960 samples, which have to be exactly zero and not merely quiet.
  for (std::size_t k = 0; k < 960; ++k) ASSERT_EQ(a.left[k], 0.0) << k;
  EXPECT_NE(a.left[961], 0.0);
  const auto d = room::with_direct(a);
  // The direct sound is a unit impulse on sample 0 of both channels, added to the tail. An empty
  // tail has no sample 0 and must come back empty.
  EXPECT_EQ(d.left[0], 1.0 + a.left[0]);
  EXPECT_EQ(d.right[0], 1.0 + a.right[0]);
  EXPECT_TRUE(room::with_direct({}).left.empty());
}

TEST(RoomSynthesis, SharedBandNoiseGivesTheTailsOfFreshSyntheses) {
  // One noise held across plans that keep or change what it depends on: the
  // times and ratios (kept), the transform size, the seed, the channels and the rate.
  auto p = plan_of(unequal, 0.02, 0.3);
  std::vector<room::ImpulsePlan> plans{p};
  p.rt60[2] = 0.95;
  p.drr_db[4] = -2.0;
  plans.push_back(p);
  p.rt60[0] = 2.0;  // a longer tail, a larger transform
  plans.push_back(p);
  p.seed = 9;
  plans.push_back(p);
  p.stereo_correlation.reset();
  plans.push_back(p);
  // Going back to the first plan catches noise left over from the plans in between.
  plans.push_back(plans.front());
  // Declared outside the loops so that one object serves all the calls. The rate changes on each
  // of them, so noise kept for the wrong rate would show at once.
  room::BandNoise noise;
  for (std::size_t i = 0; i < plans.size(); ++i)
    for (double rate : {48000.0, 44100.0}) {
      const auto fresh = room::synthesize(plans[i], rate), shared = room::synthesize(plans[i], rate, noise);
      EXPECT_EQ(shared.left, fresh.left) << i << " at " << rate;
      EXPECT_EQ(shared.right, fresh.right) << i << " at " << rate;
    }
}

TEST(RoomSynthesis, CorrelationOfTheChannels) {
  const auto mono = room::synthesize(plan_of(unequal, 0.01, std::nullopt), 48000.0);
  EXPECT_EQ(mono.left, mono.right);
  // With a correlation of 1 the channels differ only where the reflections of each fall.
  const auto one = room::synthesize(plan_of(unequal, 0.01, 1.0), 48000.0);
  // Counts the samples where the channels differ. The upper limit of 24 shows that the noise
  // itself is shared.
  std::size_t differ = 0;
  for (std::size_t k = 0; k < one.left.size(); ++k) differ += one.left[k] != one.right[k];
  EXPECT_GT(differ, 0u);
  EXPECT_LE(differ, 24u);
  const auto half = room::synthesize(plan_of(unequal, 0.01, 0.5), 48000.0);
  // The energies divide out the channel levels, leaving the correlation. The tolerance of 0.1
  // allows for the chance deviation of a finite stretch of noise.
  double ll = 0, rr = 0, lr = 0;
  for (std::size_t k = 0; k < half.left.size(); ++k)
    ll += half.left[k] * half.left[k], rr += half.right[k] * half.right[k], lr += half.left[k] * half.right[k];
  EXPECT_NEAR(lr / std::sqrt(ll * rr), 0.5, 0.1);
}

TEST(RoomSynthesis, BandDecaysAgreeWithNumpy) {
  const lab_test::TempDir dir;
  const auto tail = room::with_direct(room::synthesize(plan_of({1.6, 1.2, 1.0, 0.8, 0.7, 0.5, 0.4}, 0.015, 0.4), 48000.0));
  // The script's input is the sample count followed by the left and then the right channel.
  std::vector<double> data{static_cast<double>(tail.left.size())};
  data.insert(data.end(), tail.left.begin(), tail.left.end());
  data.insert(data.end(), tail.right.begin(), tail.right.end());
  write_raw(dir / "ir.raw", data);
  const std::string script = (std::filesystem::path(VORN_TEST_DATA_DIR).parent_path() / "capture" / "room_oracle.py").string();
  ASSERT_TRUE(lab_test::run("/usr/bin/python3 " + script + " schroeder " + (dir / "ir.raw").string() + " " +
                            (dir / "t30.raw").string()));
  const auto numpy = read_raw(dir / "t30.raw");
  ASSERT_EQ(numpy.size(), 7u);
  const auto ours = room::impulse_decays(tail.left, tail.right, 48000.0);
  for (std::size_t b = 0; b < 7; ++b) {
    EXPECT_EQ(ours[b].hz, room::band_centres[b]);
    // Both sides measure the same samples, so the 5% compares the two ways of measuring and not
    // the plan's decay times.
    EXPECT_NEAR(ours[b].rt60, numpy[b], 0.05 * numpy[b]) << b;
    EXPECT_GT(ours[b].edt, 0.0);
  }
}

TEST(RoomSynthesis, SilenceHasNoDecays) {
  const std::vector<double> silent(48000, 0.0);
  for (const auto& d : room::impulse_decays(silent, silent, 48000.0)) {
    // Silence has no energy to fit a slope to, so the result is NaN rather than a decay time of 0
    // that could be taken for a measurement.
    EXPECT_TRUE(std::isnan(d.rt60));
    EXPECT_TRUE(std::isnan(d.edt));
  }
}

TEST(RoomSynthesis, UnusablePlanValuesStillGiveAFiniteTail) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // Four of the seven bands get an unusable time (NaN, 0, negative, infinite), next to a NaN
  // predelay and correlation. One bad band must not spread through the sum into the other samples.
  auto p = plan_of({nan, 0.0, -1.0, inf, 0.5, 0.5, 0.5}, nan, nan);
  p.drr_db[2] = nan;
  const auto tail = room::synthesize(p, 48000.0);
  EXPECT_EQ(tail.left, tail.right) << "a correlation that is not a number counts as none";
  for (double v : tail.left) ASSERT_TRUE(std::isfinite(v));
  std::size_t first = 0;
  while (first < tail.left.size() && tail.left[first] == 0.0) ++first;
  // 5 samples are about 0.1 ms at 48 kHz.
  EXPECT_LT(first, 5u) << "the predelay counts as 0";
}
