/*
 * Checks the comparison of a rendered phrase with a reference recording. Most tests fill both
 * sides of a comparison by hand and look at the JSON that differences() builds, so the signs,
 * rounding, nulls and pairing rules are fixed without rendering audio. The last two tests go
 * through real renders, to check the sample rate used and the error passed on. The JSON is
 * compared as dumped text, so member order and number format count too.
 */
#include "instrument-lab/src/compare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "instrument-lab/tests/render_fixtures.h"

namespace lab = vorn_instrument_lab;
using vorn_base::json::dump;
using vorn_base::json::Value;

namespace {

lab::analysis::Partial partial(double ratio, double relative_db = 0.0) {
  lab::analysis::Partial p;
  p.ratio = ratio;
  p.relative_db = relative_db;
  return p;
}

// Both sides get the same key and start, so what differs in the output comes from the two analyses
// alone.
lab::Comparison with_notes(lab::analysis::NoteAnalysis render, lab::analysis::NoteAnalysis reference) {
  lab::Comparison c;
  lab::phrase::Note note{.key = 64.0, .velocity = 0.8, .start = 0.25, .duration = 1.0};
  c.render.analysis.notes = {{note, std::move(render)}};
  c.reference.notes = {{note, std::move(reference)}};
  return c;
}

// Frames are paired by index, levels are raised to at least -120 dB, and a pair counts unless both
// sides are at or below -90 dB. In the third case the differences are 2 and 0, so the mean is 1.0;
// the render's third frame has no partner.
TEST(Differences, LevelRule) {
  struct Case {
    std::vector<double> render, reference;
    const char* mean;
  };
  const Case cases[] = {
      // -150 is raised to -120 first.
      {{-150.0}, {-60.0}, "60.0"},
      // Both at or below -90: no pair, the longer series' tail ignored.
      {{-90.0, -200.0}, {-95.0, -90.0, -10.0}, "null"},
      {{-10.0, -20.0, -5.0}, {-12.0, -20.0}, "1.0"},
      {{}, {-10.0}, "null"},
  };
  for (const Case& c : cases) {
    lab::Comparison comparison;
    comparison.render.analysis.level_series = c.render;
    comparison.reference.level_series = c.reference;
    EXPECT_EQ(dump(comparison.differences()["rms"]["mean_abs_db"]), c.mean);
  }
}

TEST(Differences, CentroidKeepsFramesWithBothSides) {
  lab::Comparison c;
  // Frame 2 lacks a render value and frame 4 lies past the end of the reference, so neither
  // counts.
  c.render.analysis.centroid_series = {1000.0, 1100.0, std::nullopt, 1300.0, 5000.0};
  c.reference.centroid_series = {900.0, 1200.0, 1250.0, 1000.0};
  const Value d = c.differences()["centroid"];
  // Means over frames 0, 1 and 3: 3400/3 - 3100/3, and (100+100+300)/3.
  EXPECT_EQ(dump(d["mean_hz"]), "100.0");
  // 500 / 3 = 166.67 is rounded to whole hertz.
  EXPECT_EQ(dump(d["mean_abs_hz"]), "167.0");
  // A frame keeps its own time of index * 0.05 s: after the gap at frame 2 the next entry is at
  // 0.15, not 0.1.
  EXPECT_EQ(dump(d["trajectory"]),
            R"([{"t":0.0,"render_hz":1000.0,"reference_hz":900.0,"difference_hz":100.0},)"
            R"({"t":0.05,"render_hz":1100.0,"reference_hz":1200.0,"difference_hz":-100.0},)"
            R"({"t":0.15,"render_hz":1300.0,"reference_hz":1000.0,"difference_hz":300.0}])");

  // Both sides have values but never in the same frame, so the means are null instead of a
  // division by zero.
  lab::Comparison none;
  none.render.analysis.centroid_series = {std::nullopt, 1.0};
  none.reference.centroid_series = {5.0, std::nullopt};
  EXPECT_EQ(dump(none.differences()["centroid"]), R"({"mean_hz":null,"mean_abs_hz":null,"trajectory":[]})");
}

TEST(Differences, LoudnessAndShape) {
  lab::Comparison c;
  c.render.analysis.integrated_lufs = -20.0;
  // -1.004 + 3.0 = 1.996 is rounded to 2.0.
  c.render.analysis.sample_peak = -1.004;
  c.render.analysis.true_peak = -0.5;
  // A value missing on one side gives null for the difference.
  c.reference.integrated_lufs = std::nullopt;
  c.reference.sample_peak = -3.0;
  // Peaks are not raised to -120 dB as the level series is: -0.5 + 200 = 199.5 comes out in full.
  c.reference.true_peak = -200.0;
  const Value d = c.differences();
  // The whole answer is compared here, which also fixes the member order and shows that empty
  // inputs still give each section.
  EXPECT_EQ(dump(d), R"({"sign":"render minus reference","loudness":{"integrated_lu":null,"sample_peak_db":2.0,)"
                     R"("true_peak_db":199.5},"rms":{"mean_abs_db":null},"centroid":{"mean_hz":null,)"
                     R"("mean_abs_hz":null,"trajectory":[]},"notes":[]})");
}

// Reference partials are taken in order, and each claims the nearest render partial still free
// within 3 percent. In the first case 1.02 is 2 percent from 1.0 and matches, while 2.1 is 5
// percent from 2.0, so one ends up missing and the other extra. The tie uses 1 - 1/64 and 1 +
// 1/64, which are exact in binary, so the two distances really are equal.
TEST(Differences, PartialMatchingIsGreedyWithinThreePercent) {
  struct Case {
    std::vector<double> reference, render;
    const char* partials;
    const char* missing;
    const char* extra;
  };
  const Case cases[] = {
      {{1.0, 2.0},
       {1.02, 2.1},
       R"([{"reference_ratio":1.0,"render_ratio":1.02,"ratio_difference":0.02,"level_difference_db":0.0}])",
       R"([{"ratio":2.0,"relative_db":0.0}])", R"([{"ratio":2.1,"relative_db":0.0}])"},
      // Equal distances: the earlier candidate; the other stays for later.
      {{1.0, 1.01},
       {0.984375, 1.015625},
       R"([{"reference_ratio":1.0,"render_ratio":0.9844,"ratio_difference":-0.0156,"level_difference_db":0.0},)"
       R"({"reference_ratio":1.01,"render_ratio":1.0156,"ratio_difference":0.0056,"level_difference_db":0.0}])",
       "[]", "[]"},
      // Greedy: 1.0 keeps 1.02 although 1.03 would have fitted it best.
      {{1.0, 1.03},
       {1.02, 1.07},
       R"([{"reference_ratio":1.0,"render_ratio":1.02,"ratio_difference":0.02,"level_difference_db":0.0}])",
       R"([{"ratio":1.03,"relative_db":0.0}])", R"([{"ratio":1.07,"relative_db":0.0}])"},
      {{1.0, 3.0}, {}, "[]", R"([{"ratio":1.0,"relative_db":0.0},{"ratio":3.0,"relative_db":0.0}])", "[]"},
  };
  for (const Case& c : cases) {
    lab::analysis::NoteAnalysis render, reference;
    // The order of the lists is kept, which matters because earlier reference partials choose
    // first.
    for (double r : c.render) render.partials.push_back(partial(r));
    for (double r : c.reference) reference.partials.push_back(partial(r));
    const Value note = with_notes(render, reference).differences()["notes"][0];
    EXPECT_EQ(dump(note["partials"]), c.partials);
    EXPECT_EQ(dump(note["missing_in_render"]), c.missing);
    EXPECT_EQ(dump(note["extra_in_render"]), c.extra);
  }
}

TEST(Differences, NoteFields) {
  lab::analysis::NoteAnalysis render, reference;
  render.partials = {partial(1.0, 0.0), partial(2.0, -12.34)};
  reference.partials = {partial(1.0, 0.0), partial(2.01, -6.0)};
  // The cents come from the second members: 3.26 + 10 = 13.26, printed as 13.3. Worked out from
  // 440 and 441 Hz it would be about -3.9.
  render.fundamental = lab::analysis::Fundamental{440.0, 3.26};
  reference.fundamental = lab::analysis::Fundamental{441.0, -10.0};
  // Just the render has an onset, so each onset difference is null; drop_20db_ms below is null for
  // the same reason.
  render.onset = lab::analysis::Onset{1.0, 4.0, 10.0, -6.0};
  // 2000.4 - 1500 = 500.4 ms is rounded to 500.0, while the partial level -12.34 + 6 = -6.34 keeps
  // one decimal.
  render.decay.t60_ms = 2000.4;
  render.decay.drop_20db_ms = 300.0;
  reference.decay.t60_ms = 1500.0;
  const Value note = with_notes(render, reference).differences()["notes"][0];
  EXPECT_EQ(dump(note),
            R"({"key":64.0,"start":0.25,"partials":[)"
            R"({"reference_ratio":1.0,"render_ratio":1.0,"ratio_difference":0.0,"level_difference_db":0.0},)"
            R"({"reference_ratio":2.01,"render_ratio":2.0,"ratio_difference":-0.01,"level_difference_db":-6.3}],)"
            R"("missing_in_render":[],"extra_in_render":[],"fundamental_cents":13.3,)"
            R"("onset":{"delay_ms":null,"attack_ms":null,"peak_db":null},)"
            R"("decay":{"drop_20db_ms":null,"drop_40db_ms":null,"drop_60db_ms":null,"t60_ms":500.0}})");
}

// Notes are paired by position and the list ends with the shorter side, so the render's third note
// is not reported.
TEST(Differences, FewerReferenceNotesComparesTheFirst) {
  lab::Comparison c;
  for (double start : {0.0, 0.5, 1.0})
    c.render.analysis.notes.push_back({lab::phrase::Note{60.0, 0.8, start, 0.4}, {}});
  for (double start : {0.0, 0.5}) c.reference.notes.push_back({lab::phrase::Note{60.0, 0.8, start, 0.4}, {}});
  const Value notes = c.differences()["notes"];
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(dump(notes[1]["start"]), "0.5");
}

TEST(CompareToReference, RendersAtTheReferenceRate) {
  lab::phrase::Phrase phrase = lab_test::notes({{69.0, 0.8, 0.0, 0.3}}, 0.2);
  phrase.rate = 48000;
  // The reference: a render of the same phrase at 44100 Hz.
  lab::phrase::Phrase at_44k = phrase;
  // The phrase itself stays at 48000 Hz, so a comparison that ignored the reference's rate would
  // fail the rate checks below.
  at_44k.rate = 44100;
  auto reference = lab::render_phrase(lab_test::sine_definition, at_44k, {});
  ASSERT_TRUE(reference) << reference.error();

  auto compared = lab::compare_to_reference(lab_test::sine_definition, phrase, reference->audio, {});
  ASSERT_TRUE(compared) << compared.error();
  EXPECT_EQ(compared->render.analysis.rate, 44100u);
  EXPECT_EQ(compared->audio.rate, 44100u);
  EXPECT_EQ(compared->reference.rate, 44100u);
  const Value d = compared->differences();
  // Both renders use the same definition, notes and rate, so the differences must vanish at the
  // printed precision.
  EXPECT_EQ(dump(d["loudness"]["integrated_lu"]), "0.0");
  ASSERT_EQ(d["notes"].size(), 1u);
  EXPECT_EQ(dump(d["notes"][0]["fundamental_cents"]), "0.0");
  EXPECT_EQ(dump(d["rms"]["mean_abs_db"]), "0.0");
}

// The caller gets the renderer's message word for word, with nothing added by the comparison. The
// definition has a format and nothing else, which the direct render confirms is refused.
TEST(CompareToReference, ARenderFailureIsItsOwnText) {
  const lab::render::Definition broken{std::string(R"({"format": "vorn.instrument/1"})")};
  const lab::phrase::Phrase phrase = lab_test::notes({{60.0, 0.8, 0.0, 0.2}});
  vorn_audio_assets::wav::Audio reference{{0.0f, 0.0f}, {0.0f, 0.0f}, 44100};
  auto direct = lab::render_phrase(broken, phrase, {});
  ASSERT_FALSE(direct);
  auto compared = lab::compare_to_reference(broken, phrase, reference, {});
  ASSERT_FALSE(compared);
  EXPECT_EQ(compared.error(), direct.error());
}

}  // namespace
