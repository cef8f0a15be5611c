/*
 * Checks the synthetic room impulse response against the decay times it was asked for, and the
 * small helpers that cut and name note samples. The main test closes a circle: it builds a
 * response from a plan, measures its decay per band and compares the two. The others feed unusable
 * times, out-of-range corrections and cuts beyond the recording to pin down the limits. Most
 * expected values are simple enough to work out by hand.
 */
#include "instrument-lab/src/capture/impulse_response.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "instrument-lab/src/capture/sample_names.h"
#include "instrument-lab/src/capture/slice_sample.h"
#include "instrument-lab/tests/capture/fixtures.h"

namespace room = vorn_instrument_lab::capture::room;
namespace notes = vorn_instrument_lab::capture::notes;
using namespace capture_test;

TEST(ImpulseResponse, ConvergesOnEveryBand) {
  room::ImpulsePlan plan;
  plan.rt60 = {4.0, 3.0, 2.2, 1.6, 1.1, 0.8, 0.5};
  plan.drr_db.fill(0.0);
  plan.predelay = 0.012;
  plan.stereo_correlation = 0.6;
  // A fixed seed makes the response repeatable, so the tolerance below is not tested against a new
  // random tail on each run.
  plan.seed = 0x5EED1A11;
  const auto ir = capture::impulse_response(plan, 48000);
  // A plan with a stereo correlation gives two channels; the mono test leaves it unset and gets
  // one.
  ASSERT_EQ(ir.size(), 2u);
  ASSERT_EQ(ir[0].size(), ir[1].size());
  room::RoomTail tail;
  tail.left.assign(ir[0].begin(), ir[0].end());
  tail.right.assign(ir[1].begin(), ir[1].end());
  // The two with_direct results are temporaries that last until the whole statement ends, so their
  // channels remain valid during the measurement.
  const auto measured = room::impulse_decays(room::with_direct(tail).left, room::with_direct(tail).right, 48000.0);
  for (std::size_t b = 0; b < room::band_count; ++b)
    EXPECT_NEAR(measured[b].rt60, plan.rt60[b], 0.1 * plan.rt60[b]) << room::band_centres[b] << " Hz";
}

TEST(ImpulseResponse, MonoPlanAndUnusableTimes) {
  room::ImpulsePlan plan;
  // Three kinds of unusable time stand beside usable ones, and the predelay is NaN as well; none
  // of them may reach the samples or the length.
  plan.rt60 = {std::numeric_limits<double>::quiet_NaN(), 0.0, -1.0, 0.4, 0.4, 0.4, 0.4};
  plan.predelay = std::numeric_limits<double>::quiet_NaN();
  const auto ir = capture::impulse_response(plan, 44100);
  ASSERT_EQ(ir.size(), 1u);
  EXPECT_GE(ir[0].size(), static_cast<std::size_t>(0.3 * 44100.0));
  // ASSERT stops at the first bad sample, where EXPECT could print thousands of failures.
  for (float v : ir[0]) ASSERT_TRUE(std::isfinite(v));
}

TEST(ImpulseResponse, CorrectionIsClampedToTheTarget) {
  room::ImpulsePlan working;
  working.rt60.fill(1.0);
  std::array<double, 7> targets;
  targets.fill(1.0);
  std::array<room::BandDecay, 7> measured{};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // With plan and target at 1.0, a measured time m asks for 1/m, held between 0.5 and 2.0. So 2.0
  // gives 0.5, 4.0 would give 0.25 but stops at 0.5, 0.25 would give 4 but stops at 2.0, and 1.25
  // gives 0.8. NaN, zero and negative times leave the plan unchanged.
  const std::array<double, 7> times{2.0, 4.0, 0.25, 1.25, nan, 0.0, -1.0};
  for (std::size_t b = 0; b < 7; ++b) measured[b].rt60 = times[b];
  capture::correct(working, targets, measured);
  EXPECT_EQ(working.rt60, (std::array<double, 7>{0.5, 0.5, 2.0, 0.8, 1.0, 1.0, 1.0}));
}

TEST(SliceSample, FadesAndBounds) {
  wav::Audio a;
  // At 1000 Hz one sample is one millisecond, so the cut from 0.1 s to 0.2 s is 100 samples and
  // the fade lengths read directly as sample counts.
  a.rate = 1000;
  a.left.assign(300, 1.0f);
  a.right.assign(300, -2.0f);
  notes::NoteSample s;
  s.start_s = 0.1;
  s.end_s = 0.2;
  s.fade_out_s = 0.01;
  const auto cut = capture::slice_sample(a, s, true);
  ASSERT_EQ(cut.size(), 2u);
  ASSERT_EQ(cut[0].size(), 100u);
  EXPECT_EQ(cut[0][0], 1.0f);
  EXPECT_EQ(cut[0][89], 1.0f);
  // The 10-sample fade starts here but its first gain is still 1. The last sample is one step
  // short of silence, at about 0.024.
  EXPECT_EQ(cut[0][90], 1.0f);
  EXPECT_EQ(cut[0][99], static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi / 10.0)));
  EXPECT_EQ(cut[1][99], -2.0f * static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi / 10.0)));
  s.fade_out_s = 0;
  s.fade_in_s = 0.004;
  const auto in = capture::slice_sample(a, s, false);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0][0], 0.0f);
  // Half way through the 4-sample fade the raised cosine is exactly 0.5; the sample after the
  // fade, index 4, is at full level.
  EXPECT_EQ(in[0][2], 0.5f);
  EXPECT_EQ(in[0][4], 1.0f);
  // The recording has 300 samples and this cut would start at 400. The channels are still
  // returned, but empty.
  s.start_s = 0.4;
  s.end_s = 0.5;
  const auto beyond = capture::slice_sample(a, s, true);
  ASSERT_EQ(beyond.size(), 2u);
  EXPECT_TRUE(beyond[0].empty() && beyond[1].empty());
}

TEST(SampleNames, CountPerRootKey) {
  std::vector<notes::Note> list(4);
  // The third note has no sample and gets no name, yet the fourth keeps its own index 3. Names
  // count per key, so the second 60 becomes "60-2" although 64 came between.
  const std::array<std::optional<std::int32_t>, 4> keys{60, 64, std::nullopt, 60};
  for (std::size_t i = 0; i < list.size(); ++i) {
    list[i].index = i;
    if (!keys[i]) continue;
    list[i].sample.emplace();
    list[i].sample->root_key = *keys[i];
  }
  const auto names = capture::sample_names(list);
  EXPECT_EQ(names, (std::vector<std::pair<std::uint64_t, std::string>>{{0, "60-1"}, {1, "64-1"}, {3, "60-2"}}));
}
