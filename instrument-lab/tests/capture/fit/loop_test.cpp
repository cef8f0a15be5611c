// The closed loop on scripted renders, and the attitude probe's gain staging
// on real ones.
#include <gtest/gtest.h>

#include <cmath>

#include "instrument-lab/src/capture/fit/mod.h"
#include "instrument-lab/src/render_phrase.h"

namespace capture = vorn_instrument_lab::capture;
namespace fit = vorn_instrument_lab::capture::fit;
namespace json = vorn_base::json;

namespace {

// A loop whose candidate is a number and whose rounds give scripted errors.
struct Script {
  std::vector<std::vector<double>> errors;  // per round, each with tolerance 1
  std::size_t renders = 0;
};

std::expected<fit::LoopResult<int, int>, std::string> run(Script& s, std::uint32_t rounds, fit::report::FitReport& r) {
  return fit::closed_loop<int, int>(
      "attitude", 0, rounds, [](const int& c) -> std::expected<std::string, std::string> { return std::to_string(c); },
      [&](const std::string&) -> std::expected<capture::CaptureReport, std::string> {
        ++s.renders;
        return capture::CaptureReport{};
      },
      [&](const capture::CaptureReport&) { return static_cast<int>(s.renders - 1); },
      [&](int& c, const int& round) {
        ++c;
        std::vector<fit::Correction> out;
        for (double e : s.errors[static_cast<std::size_t>(round)]) out.push_back({"q", e, 1});
        return out;
      },
      r);
}

}  // namespace

TEST(ClosedLoop, RoundsZeroRendersOnce) {
  Script s{{{5}, {5}}};
  fit::report::FitReport r;
  const auto out = run(s, 0, r);
  ASSERT_TRUE(out);
  EXPECT_EQ(s.renders, 1u);
  ASSERT_EQ(r.rounds.size(), 1u);
  EXPECT_EQ(r.rounds[0].round, 0u);
  EXPECT_STREQ(r.rounds[0].stage, "attitude");
  EXPECT_EQ(out->params, 0);  // the candidate as rendered
}

TEST(ClosedLoop, EqualScoresKeepTheEarlierAndConvergenceStops) {
  Script s{{{3}, {-3}, {0.5}, {0}}};
  fit::report::FitReport r;
  auto out = run(s, 3, r);
  ASSERT_TRUE(out);
  EXPECT_EQ(s.renders, 3u);  // the third round is within tolerance
  EXPECT_EQ(out->params, 2);
  EXPECT_EQ(out->measure, 2);
  Script tie{{{3}, {-3}, {3}, {3}}};
  fit::report::FitReport again;
  out = run(tie, 3, again);
  EXPECT_EQ(tie.renders, 4u);
  EXPECT_EQ(out->params, 0);
  EXPECT_EQ(again.rounds.size(), 4u);
}

TEST(ClosedLoop, NoCorrectionsEndTheLoop) {
  Script s{{{}, {5}}};
  fit::report::FitReport r;
  ASSERT_TRUE(run(s, 3, r));
  EXPECT_EQ(s.renders, 1u);
}

TEST(AttitudeProbe, TrimLiftsTheProbeToTheRecordingsPeak) {
  fit::FitOptions options;
  auto dry = fit::probe_definition();
  json::Value room = json::Value::object();
  room["chain"] = json::Value::array();
  dry["environment"] = room;
  vorn_instrument_lab::render::Definition what;
  what.what = json::dump(dry);
  const auto reference = vorn_instrument_lab::render_phrase(what, fit::probe_phrase(1.4), {options.samples, std::nullopt});
  ASSERT_TRUE(reference) << reference.error();
  double peak = 0;
  for (float v : reference->audio.left) peak = std::max(peak, static_cast<double>(std::abs(v)));
  for (float v : reference->audio.right) peak = std::max(peak, static_cast<double>(std::abs(v)));
  const double probe_db = 20 * std::log10(peak);
  capture::CaptureReport report;
  // The probe peaks near full scale, so the recording sits 3 dB under it.
  report.attitude.dynamics.peak_dbfs = probe_db - 3;
  const auto text = fit::attitude_probe(report, {}, options);
  ASSERT_TRUE(text) << text.error();
  const auto d = json::parse(*text);
  ASSERT_TRUE(d);
  const auto& trim = (*d)["bus"][2];
  const double total = *json::find_f64(trim, "balance_db") + 20 * std::log10(*json::find_f64(trim, "gain"));
  EXPECT_NEAR(total, 24 + 20 * std::log10(1.5) - 3, 1e-4);
  EXPECT_EQ(*json::find_f64(trim, "balance_db"), 24);
  EXPECT_NEAR(*json::find_f64(trim, "gain"), std::pow(10.0, (20 * std::log10(1.5) - 3) / 20), 1e-6);
  EXPECT_EQ(json::dump((*d)["environment"]), R"({"chain":[]})");

  auto bare = fit::probe_definition();
  bare["bus"] = json::Value::array({bare["bus"][0], bare["bus"][1]});
  options.probe = json::dump(bare);
  // The reference render refuses a bus without a trim before the staging can.
  EXPECT_EQ(fit::attitude_probe(report, {}, options).error(), "$.bus: the bus needs a trim block");
  // Beyond what a renderable probe can be: the staging alone.
  bare["bus"] = json::Value::array();
  EXPECT_EQ(fit::probe_with_gain(json::dump(bare), 6).error(), "the probe has no bus");
  EXPECT_EQ(fit::probe_with_gain("[1]", 6).error(), "the probe has no bus");
  bare["bus"] = json::Value::array({json::Value::object()});
  EXPECT_EQ(fit::probe_with_gain(json::dump(bare), 6).error(), "the probe's bus has no trim");
  // A total above 24 dB puts 24 into the balance and the rest into the gain.
  const auto staged = json::parse(*fit::probe_with_gain(json::dump(fit::probe_definition()), 6));
  EXPECT_EQ(json::dump((*staged)["bus"][2]), R"({"type":"trim","balance_db":24.0,"gain":2.992893})");
}

TEST(RenderedAudio, NamesTheNotesTheRendererRefused) {
  vorn_instrument_lab::render::RenderedSong song;
  song.left = song.right = std::vector<float>(480, 0.25f);
  song.rate = 44100;
  song.unapplied = 1;
  EXPECT_EQ(fit::rendered_audio(song).error(), "the renderer refused 1 notes");
  song.unapplied = 0;
  const auto audio = fit::rendered_audio(song);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->rate, 44100u);
  EXPECT_EQ(audio->left, song.left);
}
