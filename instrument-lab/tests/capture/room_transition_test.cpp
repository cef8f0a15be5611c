#include "instrument-lab/src/capture/room/transition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace room = vorn_instrument_lab::capture::room;

namespace {

// A note decaying at `rate` per second, stopped at `stop` s with a 3 ms damper,
// feeding a reverberation of time constant tau after `predelay`, ratio r dB.
std::vector<double> stopped_note(double stop, double predelay, double tau, double ratio_db, double noise) {
  const std::size_t n = 3000;
  std::vector<double> s(n), out(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double t = static_cast<double>(k) / 1000.0;
    s[k] = t < 0.2 ? 0.0 : t < stop ? std::exp(-2.0 * (t - 0.2)) : std::exp(-2.0 * (stop - 0.2)) * std::exp(-(t - stop) / 0.003);
  }
  const double a = std::exp(-1.0 / (1000.0 * tau)), h = std::pow(10.0, -ratio_db / 10.0);
  const std::size_t d = static_cast<std::size_t>(predelay * 1000.0);
  double r = 0;
  for (std::size_t k = 0; k < n; ++k) {
    r = (k >= d ? s[k - d] : 0.0) * (1 - a) + r * a;
    out[k] = s[k] + h * r + noise;
  }
  return out;
}

}  // namespace

TEST(RoomTransition, WindowTakesEverySecondFrameAboveTenTimesTheFloor) {
  const std::vector<double> loud(79, 1.0);
  const auto w = room::Transition::window(loud, 0, 79, 1e-6);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->points.size(), 40u);
  EXPECT_EQ(w->offsets.back(), 78u);
  EXPECT_FALSE(room::Transition::window(std::vector<double>(78, 1.0), 0, 78, 1e-6)) << "39 points are too few";
  EXPECT_FALSE(room::Transition::window(std::vector<double>(400, 9e-6), 0, 400, 1e-6)) << "under ten times the floor";
}

TEST(RoomTransition, SlopeRateNeedsThirtyFrames) {
  std::vector<double> levels(100);
  for (std::size_t k = 0; k < levels.size(); ++k) levels[k] = -20.0 * static_cast<double>(k) / 1000.0;
  EXPECT_EQ(room::slope_rate(levels, 0, 30), 0.0);
  EXPECT_EQ(room::slope_rate(levels, 0, 101), 0.0);
  EXPECT_NEAR(room::slope_rate(levels, 0, 100), 20.0 * std::log(10.0) / 10.0, 1e-9);
}

TEST(RoomTransition, CandidatesAndDirectSound) {
  const auto env = stopped_note(1.0, 0.02, 0.05, 3.0, 1e-9);
  const auto release = room::Transition::release(env, 1e-9, 1.0, 2.9, 0.05);
  ASSERT_TRUE(release);
  EXPECT_EQ(release->kind, room::TransitionKind::release);
  EXPECT_NEAR(release->rate, 2.0, 0.05) << "the note's own decay before the stop";
  const auto c = release->candidates();
  ASSERT_EQ(c.size(), 222u);
  EXPECT_EQ(c[0].damper, 0.003);
  EXPECT_EQ(c[111].damper, 0.012);
  EXPECT_NEAR(c[110].time, 1.12, 1e-9);
  // Exactly 1 at the moment of the stop.
  const double v = release->start + 0.1;
  const auto s = release->direct_sound(v, 0.003);
  EXPECT_EQ(s[400 + 100], 1.0);

  const auto onset = room::Transition::onset(env, 1e-9, 0.2, 0.003, 0.9, 0.05);
  ASSERT_TRUE(onset);
  EXPECT_EQ(onset->candidates().size(), 19u);
  EXPECT_DOUBLE_EQ(onset->rise, 0.003 / 0.59);
  const auto o = onset->direct_sound(0.2, 1.0);
  EXPECT_EQ(o[400 + 39], 0.0) << "silent before the attack";
  EXPECT_GT(o[400 + 50], 0.9);
}

TEST(RoomTransition, RefusedTransitions) {
  const auto env = stopped_note(1.0, 0.02, 0.05, 3.0, 1e-9);
  // An attack slower than 50 ms, or followed by the next note within 350 ms.
  EXPECT_FALSE(room::Transition::onset(env, 1e-9, 0.2, 0.051, 0.9, 0.05));
  EXPECT_FALSE(room::Transition::onset(env, 1e-9, 0.2, 0.003, 0.549, 0.05));
  // Less than 15 dB above the level before it.
  std::vector<double> flat(3000, 1.0);
  for (std::size_t k = 200; k < 3000; ++k) flat[k] = 20.0;
  EXPECT_FALSE(room::Transition::onset(flat, 1e-9, 0.2, 0.003, 0.9, 0.05));
  // A stop whose level falls 30 dB within 30 ms (no reverberation at all).
  EXPECT_FALSE(room::Transition::release(stopped_note(1.0, 0.02, 0.05, 200.0, 1e-9), 1e-9, 1.0, 2.9, 0.05));
}

TEST(RoomTransition, FitsAtDelaysMatchDirectEvaluation) {
  // Releases have 222 candidates and onsets 19, so both end in a part-filled
  // group of four; an odd number of delays leaves one to fit alone.
  const auto env = stopped_note(1.0, 0.02, 0.06, 3.0, 1e-9);
  const auto release = room::Transition::release(env, 1e-9, 1.0, 2.9, 0.06);
  const auto onset = room::Transition::onset(env, 1e-9, 0.2, 0.003, 0.9, 0.06);
  ASSERT_TRUE(release && onset);
  const std::vector<std::size_t> delays{0, 1, 2, 3, 7, 20, 41, 63, 100};
  for (const auto* t : {&*release, &*onset}) {
    const auto fits = room::best_at_delays(*t, delays);
    ASSERT_EQ(fits.size(), delays.size());
    for (std::size_t i = 0; i < delays.size(); ++i) {
      const auto direct = t->best_with_damper(static_cast<double>(delays[i]) / 1000.0);
      // Costs are residuals over the points' power; the expanded form is exact
      // to about 1e-15 of it, which shows where the model fits near perfectly.
      EXPECT_NEAR(fits[i].cost, direct.cost, 1e-9 * direct.cost + 1e-13) << delays[i];
      EXPECT_EQ(fits[i].time, direct.time) << delays[i];
      EXPECT_EQ(fits[i].damper, direct.damper) << delays[i];
    }
  }
}

TEST(RoomTransition, SearchTotalsMatchDirectEvaluation) {
  std::vector<room::Transition> ts;
  for (double ratio : {0.0, 6.0}) {
    const auto env = stopped_note(1.0, 0.02, 0.06, ratio, 1e-9);
    if (auto t = room::Transition::release(env, 1e-9, 1.0, 2.9, 0.06)) ts.push_back(*t);
    if (auto t = room::Transition::onset(env, 1e-9, 0.2, 0.003, 0.9, 0.06)) ts.push_back(*t);
  }
  ASSERT_EQ(ts.size(), 4u);
  room::PredelaySearch search(ts);
  double best = 0, lowest = 1e300;
  for (double p : {0.0, 0.006, 0.0195, 0.02, 0.0205, 0.045, 0.06}) {
    double direct = 0;
    for (const auto& t : ts) direct += t.best_with_damper(p).cost / static_cast<double>(t.points.size());
    const double total = search.total(p);
    EXPECT_NEAR(total, direct, 1e-9 * direct) << p;
    if (total < lowest) lowest = total, best = p;
  }
  EXPECT_NEAR(best, 0.02, 0.0011) << "the model's own predelay explains it best";
  const auto fit = ts[0].best_with_damper(0.02);
  EXPECT_NEAR(fit.time, 1.0, 0.0021);
  EXPECT_EQ(fit.damper, 0.003);
  EXPECT_NEAR(fit.reverb / fit.direct, 1.0, 0.05) << "a ratio of 0 dB";
}
