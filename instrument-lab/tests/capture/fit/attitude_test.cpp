/*
 * Checks how a capture report becomes the parameters of an attitude, and how those become a chain
 * of JSON blocks. The path runs from measure, which keeps the usable readings, through initial,
 * which picks start values, to chain, while limits records as issues what is left out. After that
 * update corrects the parameters in place from a probe's readings, and entries reports how each
 * target fared. Reports and measures are filled by hand, so no audio is analysed here.
 */
#include "instrument-lab/src/capture/fit/attitude.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "instrument-lab/src/capture/fit/mod.h"
#include "instrument/src/chain/character.h"

namespace capture = vorn_instrument_lab::capture;
namespace fit = vorn_instrument_lab::capture::fit;
namespace attitude = vorn_instrument_lab::capture::fit::attitude;
namespace json = vorn_base::json;

namespace {

// A report in which nothing was found. Tests start from it and set just the readings they are
// about.
capture::CaptureReport quiet_report() {
  capture::CaptureReport r;
  // NaN marks the tilt as unmeasured; a number here would add a tilt issue and break the count of
  // one in the first test.
  r.attitude.tone.tilt_db_per_octave = std::numeric_limits<double>::quiet_NaN();
  r.attitude.saturation.verdict = "none";
  r.attitude.dynamics.compression.verdict = "none";
  return r;
}

}  // namespace

TEST(AttitudeFit, NothingMeasuredTurnsEveryGroupOff) {
  const auto report = quiet_report();
  std::vector<capture::Issue> issues;
  attitude::limits(report, issues);
  // One issue appears even for a quiet report, since the tape's drift age is named regardless of
  // the other readings here.
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].what, "attitude.tape.drift_age");
  const auto p = attitude::initial(attitude::measure(report), issues);
  EXPECT_FALSE(p.highpass || p.peak || p.drive || p.deck || p.glue || p.floor || p.playback);
  // Parameters without any group must give no blocks at all, not blocks with neutral settings.
  EXPECT_TRUE(attitude::chain(p, 0.5, 0.5).empty());
}

TEST(AttitudeFit, LimitsNameWhatTheAttitudeLeavesOut) {
  auto report = quiet_report();
  report.attitude.tone.tilt_db_per_octave = -2.46;
  report.attitude.tone.resonances.push_back({200, 3, 2, "resonance"});
  report.attitude.saturation.verdict = "possible";
  report.attitude.dynamics.compression.verdict = "possible";
  report.attitude.dynamics.compression.evidence = "one knee";
  // Wow is read with high confidence, 0.9, but its 1.2 cents are under the 1.5-cent limit. The
  // flutter below is deeper, 2 cents, and is refused for its confidence of 0.1 and its single
  // note.
  report.attitude.wow_flutter.wow = capture::modulation::Estimate{0.5, 1.2, 0.9, 0, 0, 1};
  report.attitude.wow_flutter.flutter = capture::modulation::Estimate{8, 2, 0.1, 0, 0, 1};
  std::vector<capture::Issue> issues;
  attitude::limits(report, issues);
  std::vector<std::string> got;
  for (const auto& i : issues) got.push_back(i.what + ": " + i.why);
  ASSERT_EQ(got.size(), 7u);
  // -2.46 is printed with one decimal, hence -2.5 in the text.
  EXPECT_EQ(got[0], "attitude.tone.tilt: the long-term tilt (-2.5 dB/octave) belongs to the instrument and its treatment "
                    "together, and one recording cannot split them; the attitude keeps the band edges and the head bump, "
                    "not the tilt");
  EXPECT_EQ(got[1].substr(0, 25), "attitude.tone.resonances:");
  EXPECT_EQ(got[3], "attitude.compressor: compression is only possible (one knee): no compressor");
  EXPECT_EQ(got[4], "attitude.tape.wow: 1.20 cents at 0.5 Hz is under 1.5 cents: taken as the analysis's scatter, not tape");
  EXPECT_EQ(got[5], "attitude.tape.flutter: 2.00 cents at 8.0 Hz was read with confidence 0.10 and 1 notes carrying it "
                    "in one phase (a reverb's modulated tail can read so): not carried");
  const auto m = attitude::measure(report);
  // measure has to agree with limits: what is reported as not carried must be missing from the
  // targets too, or the fit would still chase it.
  EXPECT_FALSE(m.wow);
  EXPECT_FALSE(m.flutter);
}

TEST(AttitudeFit, ChainTiesStrengthsToTheAxes) {
  attitude::Params p;
  p.glue = attitude::Glue{-20, 4, 0.01, 0.2};
  p.floor = attitude::Floor{};
  p.playback = 9000;
  // The fit's place on the axes is x = 0.3, y = 0.5. The expressions are centred there, so at that
  // point they return the fitted values.
  const auto c = attitude::chain(p, 0.3, 0.5);
  ASSERT_EQ(c.size(), 3u);
  // At y = 0.5 the threshold is -20 and the ratio 4. At y = 1 they become -25 and 1 + 3 * 2^0.75,
  // about 6.05. Scaling only the part above 1 keeps the ratio from falling below 1:1.
  EXPECT_EQ(json::dump(c[0]),
            R"j({"type":"compressor","id":"glue","detector":"peak","threshold_db":"clamp(-20 + -10 * (y - 0.5), -60, 0)","ratio":"clamp(1 + 3 * pow(2, 1.5 * (y - 0.5)), 1, 30)","knee_db":6,"attack":0.01,"release":0.2})j");
  // Follows x rather than y: -120 dB at the fitted 0.3, rising to -107.4 at x = 1.
  EXPECT_EQ(json::dump(c[1]["hiss_db"]), R"j("clamp(-120 + 18 * (x - 0.3), -120, -30)")j");
  // The playback edge is a plain number and does not move with the axes.
  EXPECT_EQ(json::dump(c[2]), R"({"type":"eq","id":"playback","bands":[{"shape":"lowpass","frequency":9000.0,"q":0.707}]})");
  // The document the fit builds from it compiles.
  const auto doc = fit::character("attitude", "x-attitude", "X attitude", 0.3, 0.5, "d", {"clean", "captured"}, c);
  const auto compiled = vorn_instrument::chain::compile_character_value(doc);
  EXPECT_TRUE(compiled.has_value()) << (compiled ? "" : compiled.error().text());
}

TEST(AttitudeFit, EveryBlockCompilesInOneCharacter) {
  attitude::Params p;
  p.highpass = 40;
  p.drive = attitude::Drive{"tube", 6, 0.08};
  // These structs are filled by position, so reordering their fields would change what the numbers
  // mean here and might still compile.
  p.deck = attitude::Deck{0.1, 0.5, 0.05, 7, 2, 85, 9000, -60};
  p.glue = attitude::Glue{-20, 4, 0.01, 0.2};
  p.floor = attitude::Floor{-120, 12000, -70, 60, 0.3, 2, -40};
  const auto doc = fit::character("attitude", "x-attitude", "X", 0.5, 0.5, "d", {"worn"}, attitude::chain(p, 0.5, 0.5));
  const auto compiled = vorn_instrument::chain::compile_character_value(doc);
  EXPECT_TRUE(compiled.has_value()) << (compiled ? "" : compiled.error().text());
}

TEST(AttitudeFit, TapeEdgeRisesWithTheLoss) {
  // Starting at zero also requires the first edge to be positive.
  double last = 0;
  for (double h : {1500.0, 3000.0, 6000.0, 12000.0, 22000.0}) {
    const auto e = attitude::tape_edge(h);
    ASSERT_TRUE(e) << h;
    // A strictly rising edge belongs to one loss setting only, so looking up the loss for a given
    // edge has a single answer.
    EXPECT_GT(*e, last) << h;
    last = *e;
  }
}

TEST(AttitudeFit, HissWithAnEdgeSolvesTheTapeLoss) {
  attitude::Measure m;
  m.hiss_dbfs = -70;
  m.hiss_edge_hz = 6000;
  std::vector<capture::Issue> issues;
  const auto p = attitude::initial(m, issues);
  // Hiss that has an upper edge is given to the tape deck and not to the plain noise floor;
  // setting both would sound it twice.
  ASSERT_TRUE(p.deck);
  EXPECT_FALSE(p.floor);
  // No wow was measured, so its depth is zero, while the rates and the bump frequency still hold
  // usable defaults.
  EXPECT_EQ(p.deck->wow, 0);
  EXPECT_EQ(p.deck->wow_rate, 0.55);
  EXPECT_EQ(p.deck->flutter_rate, 7);
  EXPECT_EQ(p.deck->bump_hz, 85);
  EXPECT_EQ(p.deck->hiss_db, -70);
  // A round trip: the solved loss is put back through tape_edge and must return the measured 6 kHz
  // to within 0.006 Hz.
  const auto edge = attitude::tape_edge(p.deck->hf_loss);
  ASSERT_TRUE(edge);
  EXPECT_NEAR(*edge, 6000, 6000 * 1e-6);
}

TEST(AttitudeFit, NoiseEdges) {
  // Levels chosen as densities: the reference bands at 0 dB per Hz.
  const auto band = [](double f, double density) { return std::pair{f, density + 10 * std::log10(f)}; };
  // The density, relative to the reference bands, at which the noise counts as having reached its
  // edge.
  const double theta = -3;
  EXPECT_FALSE(attitude::noise_edge({}));
  // Without a reference band there is nothing to measure the fall against, so no edge is given.
  EXPECT_FALSE(attitude::noise_edge({band(4000, 0), band(8000, -10)}));
  const auto e = attitude::noise_edge({band(1000, 0), band(2000, 0), band(4000, theta + 3), band(8000, theta - 3)});
  ASSERT_TRUE(e);
  // The density goes from 0 at 4 kHz to -6 at 8 kHz and passes -3 halfway. Halfway on a
  // logarithmic frequency axis is the geometric mean, about 5657 Hz.
  EXPECT_NEAR(*e, 4000 * std::sqrt(2.0), 1e-6);
  // At 4 kHz the density is already -4, below theta, so no fall through theta starts there. In the
  // next case it ends at -1 and never gets that low.
  EXPECT_FALSE(attitude::noise_edge({band(1000, 0), band(4000, theta - 1), band(8000, theta - 3)}));
  EXPECT_FALSE(attitude::noise_edge({band(1000, 0), band(4000, 0), band(8000, -1)}));
  // Two rising crossings below 1 kHz: the one nearer 1 kHz is taken.
  const auto low = attitude::noise_low_edge(
      {band(50, theta - 3), band(100, theta + 3), band(200, theta - 3), band(400, theta + 3), band(1000, 0)});
  ASSERT_TRUE(low);
  // The crossings lie near 71 Hz and 283 Hz.
  EXPECT_NEAR(*low, 200 * std::sqrt(2.0), 1e-6);
}

TEST(AttitudeFit, SaturationLawAndAnUnknownCurve) {
  const auto tape = attitude::saturation_h3_db("tape", 0, 12, 0.5);
  const auto other = attitude::saturation_h3_db("no such curve", 0, 12, 0.5);
  ASSERT_TRUE(tape && other);
  // An unknown curve name is computed as tape instead of giving no value.
  EXPECT_EQ(*tape, *other);
  const auto soft = attitude::saturation_h3_db("tape", 0, 0, 0.5);
  ASSERT_TRUE(soft);
  EXPECT_LT(*soft, *tape);
}

TEST(AttitudeFit, UpdateStepsAndANonNumberError) {
  attitude::Params p;
  p.deck = attitude::Deck{};
  p.deck->hiss_db = -80;
  attitude::Measure target, probe;
  target.hiss_dbfs = -70;
  // A probe that read no number must still move the parameter, or the fit would be stuck with it.
  probe.hiss_dbfs = std::numeric_limits<double>::quiet_NaN();
  auto c = attitude::update(p, target, probe);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].name, "tape.hiss_db");
  // The step is +8.4 dB, which is 0.7 of 12 dB: the same as for a probe that read 12 dB too quiet.
  EXPECT_NEAR(p.deck->hiss_db, -80 + 8.4, 1e-12);
  probe.hiss_dbfs = -60;
  c = attitude::update(p, target, probe);
  // The error is probe minus target, -60 - -70 = 10 dB too loud. The correction is 0.7 of it the
  // other way, and it starts from the -71.6 left by the first call.
  EXPECT_EQ(c[0].error, 10);
  EXPECT_NEAR(p.deck->hiss_db, -71.6 - 7, 1e-12);
}

TEST(AttitudeFit, EntryWithAParameterButNoProbeIsApproximate) {
  attitude::Params p;
  p.deck = attitude::Deck{};
  attitude::Measure target;
  target.hiss_dbfs = -70;
  target.hum = attitude::Hum{-80, 50, 0.3};
  // No probe means no error to judge by. The hiss has a parameter in the deck and counts as
  // approximate; the hum has none, so it is not reproduced.
  const auto e = attitude::entries(p, target, std::nullopt, "the probe");
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].status, fit::report::Status::approximate);
  EXPECT_FALSE(e[0].error);
  EXPECT_EQ(e[0].note, "re-measured on the probe through the fitted attitude (noise floor)");
  EXPECT_EQ(e[1].status, fit::report::Status::not_reproduced);
  EXPECT_EQ(e[1].note, "50 Hz mains");
}
