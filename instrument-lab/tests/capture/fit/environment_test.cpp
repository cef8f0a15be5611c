/*
 * Checks how a capture report becomes a room, either a reverb described by Fdn or an impulse plan.
 * measure reduces the report to a few readings, targets fills the gaps with defaults and notes an
 * issue where it does, and environment_start turns the targets into first parameters. update then
 * corrects them from a probe, and chain writes them as JSON tied to the axes. Params is a variant,
 * so both kinds of room pass through update and chain.
 */
#include "instrument-lab/src/capture/fit/environment.h"

#include <gtest/gtest.h>

#include <cmath>

#include "instrument-lab/src/capture/fit/mod.h"
#include "instrument/src/chain/character.h"

namespace capture = vorn_instrument_lab::capture;
namespace fit = vorn_instrument_lab::capture::fit;
namespace environment = vorn_instrument_lab::capture::fit::environment;
namespace json = vorn_base::json;

namespace {

// Joins the name and the reason of each issue, so that one comparison covers both.
std::vector<std::string> texts(const std::vector<capture::Issue>& issues) {
  std::vector<std::string> out;
  for (const auto& i : issues) out.push_back(i.what + ": " + i.why);
  return out;
}

}  // namespace

TEST(EnvironmentFit, MeasureAveragesTheMiddleReleaseBands) {
  capture::CaptureReport r;
  r.environment.room.bands[2].kind = "release";
  r.environment.room.bands[2].rt60 = 0.8;
  r.environment.room.bands[3].kind = "release";
  r.environment.room.bands[3].rt60 = 1.0;
  r.environment.room.bands[6].kind = "note_decay";
  r.environment.room.bands[6].rt60 = 3.0;
  const auto m = environment::measure(r);
  // Only the two release bands are averaged: (0.8 + 1.0) / 2 = 0.9. The 3.0 s of band 6 is a
  // note's own decay, which would pull the mean to 1.6.
  ASSERT_TRUE(m.rt60);
  EXPECT_NEAR(*m.rt60, 0.9, 1e-12);
  // The note decay is not lost but kept apart from the room's readings.
  EXPECT_EQ(m.note_rt60[6], 3.0);
  std::vector<capture::Issue> issues;
  const auto t = environment::targets(m, issues);
  EXPECT_NEAR(t.rt60, 0.9, 1e-12);
  EXPECT_TRUE(t.measured);
  for (const auto& i : issues) EXPECT_NE(i.what, "environment.rt60");
}

TEST(EnvironmentFit, TargetsStandInForWhatIsUnmeasured) {
  struct Case {
    std::optional<double> bound;
    double rt60;
    std::string issue;
  };
  const Case cases[] = {
      {0.25, 0.25, "environment.rt60: the room is not measured (no note stops sharply); it rings at most 0.25 s, so a small close room of 0.25 s stands in"},
      {1.2, 0.4, "environment.rt60: the room is not measured (no note stops sharply); it rings at most 1.20 s, so a small close room of 0.40 s stands in"},
      {std::nullopt, 0.4, "environment.rt60: no decay was measured; a small close room of 0.40 s stands in"},
  };
  for (const auto& c : cases) {
    environment::Measure m;
    m.rt60_bound = c.bound;
    std::vector<capture::Issue> issues;
    const auto t = environment::targets(m, issues);
    EXPECT_EQ(t.rt60, c.rt60);
    EXPECT_FALSE(t.measured);
    // With zero confidence the result is entirely the default, 10 ms here and 8 dB for the ratio
    // below.
    EXPECT_EQ(t.predelay, 0.01);
    EXPECT_EQ(t.drr_db, 8);
    const auto got = texts(issues);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], c.issue);
    EXPECT_EQ(got[1], "environment.predelay: the predelay is weakly measured (confidence 0.00); it leans toward 10 ms");
    EXPECT_EQ(got[2], "environment.drr: the direct-to-reverb ratio is weakly measured (confidence 0.00); it leans toward "
                      "8 dB, and on tonal music the analysis reads distance short");
  }
  // Brackets the confidence limit: 0.5 still passes without an issue, 0.49 raises one.
  for (const auto& [confidence, issued] : {std::pair{0.5, false}, {0.49, true}}) {
    environment::Measure m;
    m.rt60 = 1;
    m.predelay = 0.03;
    m.predelay_confidence = confidence;
    std::vector<capture::Issue> issues;
    const auto t = environment::targets(m, issues);
    if (!issued) {
      // The reading is weighted by its confidence against the default: 0.5 * 30 ms + 0.5 * 10 ms =
      // 20 ms.
      EXPECT_NEAR(t.predelay, 0.02, 1e-12);
    }
    // Looks for the issue by name, because the ratio is unmeasured here as well and the list may
    // hold more than this one.
    EXPECT_EQ(std::any_of(issues.begin(), issues.end(), [](const auto& i) { return i.what == "environment.predelay"; }),
              issued);
  }
}

TEST(EnvironmentFit, UpdateScalesTheDecayAndCapsThePredelayStep) {
  environment::Targets t;
  t.rt60 = 1.0;
  t.predelay = 0.01;
  environment::Measure probe;
  probe.rt60 = 0.5;
  probe.predelay = 0.06;
  // By position: size 0.35, decay 1.0 s, predelay 50 ms, damping 0.3, width 1 and mix 0.2.
  environment::Params p = environment::Fdn{0.35, 1.0, 0.05, 0.3, 1, 0.2};
  const auto c = environment::update(p, t, probe);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].name, "rt60_s");
  // The decay error is in percent of the target: (0.5 - 1.0) / 1.0 is -50.
  EXPECT_EQ(c[0].error, -50);
  EXPECT_EQ(c[0].tolerance, 6);
  EXPECT_EQ(c[1].name, "predelay_s");
  const auto& f = std::get<environment::Fdn>(p);
  // The probe asks for twice the decay, but the factor is limited to 1.6 and then damped by the
  // power 0.7, so 1.0 s grows to about 1.39 s in one step.
  EXPECT_NEAR(f.decay, std::pow(1.6, 0.7), 1e-12);
  // The probe is 50 ms late. The error is limited to 20 ms and 0.7 of it is taken off, so 50 ms
  // becomes 36 ms.
  EXPECT_NEAR(f.predelay, 0.05 - 0.014, 1e-12);
  probe.rt60 = 2.0;
  // Without a predelay reading only the decay is left to correct.
  probe.predelay.reset();
  environment::Params plan = capture::room::ImpulsePlan{};
  std::get<capture::room::ImpulsePlan>(plan).rt60.fill(1.0);
  environment::update(plan, t, probe);
  // The limit the other way: the wanted factor 0.5 is held to 0.6, and 0.6^0.7 is about 0.699.
  EXPECT_NEAR(std::get<capture::room::ImpulsePlan>(plan).rt60[0], 0.6993681904144294, 1e-12);
}

TEST(EnvironmentFit, ChainCentresItsExpressionsOnTheAxes) {
  const environment::Params p = environment::Fdn{0.35, 0.8, 0.015, 0.3, 0.9, 0.25};
  const auto c = environment::chain(p, "room-ir.wav", 0.5, 0.5);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0]["size"], "clamp(0.35 + 0.4 * (y - 0.5), 0, 1)");
  // Multiplying by a power of two keeps the decay positive: 0.8 s at the centre, about 1.35 s at y
  // = 1 and 0.48 s at y = 0.
  EXPECT_EQ(c[0]["decay"], "clamp(0.8 * pow(2, 1.5 * (y - 0.5)), 0.1, 20)");
  EXPECT_EQ(c[0]["mix"], "clamp(0.25 + 0.4 * (x - 0.5), 0, 1)");
  // Runs both alternatives of the variant through the compiler. The test writes no room-ir.wav, so
  // compiling must get by with the name.
  for (const environment::Params& params : {p, environment::Params{capture::room::ImpulsePlan{}}}) {
    const auto doc = fit::character("environment", "x-environment", "X room", 0.5, 0.5, "d", {"room", "captured"},
                                    environment::chain(params, "room-ir.wav", 0.5, 0.5));
    const auto compiled = vorn_instrument::chain::compile_character_value(doc);
    EXPECT_TRUE(compiled.has_value()) << (compiled ? "" : compiled.error().text());
  }
}

TEST(EnvironmentFit, StartValues) {
  environment::Targets t;
  t.rt60 = 0.8;
  t.predelay = 0.5;
  t.drr_db = 0;
  t.high_ratio = 0.55;
  environment::Measure recording;
  recording.tail_correlation = 0.25;
  recording.release_rt60[3] = 2.0;
  fit::FitOptions options;
  const auto fdn = std::get<environment::Fdn>(fit::environment_start({}, t, recording, options));
  // Comes to 0.35.
  EXPECT_NEAR(fdn.size, 0.2 * std::log2(2.0) + 0.15, 1e-12);
  EXPECT_EQ(fdn.decay, 0.8);
  // The target of 0.5 s is held to the longest predelay allowed, 0.3 s.
  EXPECT_EQ(fdn.predelay, 0.3);
  EXPECT_NEAR(fdn.damping, 0.5, 1e-12);
  // Width is what the tail's correlation leaves over: 1 - 0.25.
  EXPECT_EQ(fdn.width, 0.75);
  // At a ratio of 0 dB direct and reverberant sound are equally strong, hence an even mix.
  EXPECT_NEAR(fdn.mix, 0.5, 1e-12);
  // Without the report's plan the impulse form starts from the targets and the
  // analysis seed; bands not measured from releases are held to 1.2 x the target.
  options.impulse = true;
  t.drr_db = 6;
  const auto plan = std::get<capture::room::ImpulsePlan>(fit::environment_start({}, t, recording, options));
  EXPECT_EQ(plan.seed, 0x5EED1A11u);
  // Band 3 takes the target's 0.8 s although the recording has 2.0 s for it; that reading matters
  // only when the report brings a plan.
  EXPECT_EQ(plan.rt60[3], 0.8);
  EXPECT_EQ(plan.drr_db[5], 6);
  capture::CaptureReport report;
  report.environment.impulse_response = capture::room::ImpulsePlan{};
  report.environment.impulse_response->rt60.fill(3.0);
  report.environment.impulse_response->drr_db = {0, 0, 0, 0, 2, 4, 6};
  const auto copied = std::get<capture::room::ImpulsePlan>(fit::environment_start(report, t, recording, options));
  // Band 3 was measured from releases and keeps the plan's 3.0 s, while band 0 was not and is cut
  // to 1.2 * 0.8 = 0.96 s.
  EXPECT_EQ(copied.rt60[3], 3.0);
  EXPECT_NEAR(copied.rt60[0], 0.96, 1e-12);
  // Both bands checked rise by 2 dB, from 2 to 4 and from 6 to 8, so the plan moves toward the
  // target of 6 dB while the difference between them stays.
  EXPECT_NEAR(copied.drr_db[4], 4, 1e-12);
  EXPECT_NEAR(copied.drr_db[6], 8, 1e-12);
}
