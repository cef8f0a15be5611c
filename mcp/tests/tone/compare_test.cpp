/*
 * Compares hand-built profiles, with no audio involved, and checks the findings in words, their
 * ranking and the JSON object that goes with them. Most tests copy one common profile, change a
 * few fields on either side and call compare with the reference first and the render second.
 * Because that common profile yields no findings against itself, whatever is reported comes from
 * the changed fields. The last test calls the small formatting helpers directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "base/src/json.h"
#include "mcp/src/tone/tone.h"

namespace {

namespace tone = vorn_mcp::tone;
namespace json = vorn_base::json;

// Every measure present, none moving: held against itself it finds nothing.
tone::Profile base() {
  // The cases below lean on these numbers, so changing one shifts their thresholds and texts. The
  // sustain centroid is half the attack's, a change of -1 octave; the upper partials fall 2 dB/s
  // faster than the fundamental (-12 against -10) and sit 20 dB under it. Both movements stay
  // unset, so a case that sets one on a single side makes it the only side that moves.
  tone::Profile p;
  p.seconds = 4;
  p.sounding_seconds = 3;
  p.level_db = -20;
  p.bands = {-30, -20, -15, -10, -5, -5, -10, -15, -20, -40};
  p.centroid_hz = 1000;
  p.attack_hz = 2000;
  p.sustain_hz = 1000;
  p.decay_while_held_db_per_s = -5;
  p.correlation = 0.9;
  p.width = 0.25;
  p.noise_floor_dbfs = -90;
  p.stray_partials_db = -60;
  p.roughness = 0.05;
  p.bell = tone::Bell{-10, -12, -20};
  p.pluck = tone::Pluck{20.0, 5.0, 10.0};
  p.level_spread_db = 6;
  p.onsets = 3;
  p.silent = false;
  p.stereo = true;
  return p;
}

// Joins the keys in the object's own order, so comparing the string checks the order as well as
// the names.
std::string keys(const json::Value& v) {
  std::string out;
  for (const auto& [k, _] : v.items()) out += (out.empty() ? "" : " ") + k;
  return out;
}

// The key must be present, as the lookup result is dereferenced unchecked. The reference points
// into v, which has to outlive it.
const json::Value& at(const json::Value& v, std::string_view key) { return *json::find(v, key); }

using Change = std::function<void(tone::Profile& reference, tone::Profile& render)>;

// Pairs of rows sit on either side of a limit. A row expects exactly one finding or none, so it
// also shows that its change sets off no second rule.
TEST(ToneCompare, EachRuleAtItsThresholdAndJustUnder) {
  struct Case {
    const char* what;
    // Edits both profiles in place, reference first. In the table r is the reference and n the
    // render; an unnamed parameter is a side left as it was.
    Change change;
    const char* message;  // nullptr: no finding
  };
  // Some limits are gaps: 3 dB in a band, 0.25 octave of centroid, 2 dB/s of decay, 6 dB of noise
  // floor. Others are ratios: an attack of 10 or 40 ms against 20 is reported, 10.01 is not, and
  // movement depth has to differ by more than a factor of two, so 2 against 1 passes while 2
  // against 0.99 does not. For stray partials the gap alone does not decide: -40.5 against -60 is
  // 19.5 dB apart and gives nothing, -40 against -30 is 10 dB apart and is reported.
  const Case cases[] = {
      {"band +3.0", [](auto&, auto& n) { n.bands[5] = -2; },
       "1 kHz 3.0 dB more than the reference (relative to the whole)"},
      {"band 2.99", [](auto&, auto& n) { n.bands[5] = -5 + 2.99; }, nullptr},
      {"band -3.0 at 31.5 Hz", [](auto&, auto& n) { n.bands[0] = -33; },
       "31.5 Hz 3.0 dB less than the reference (relative to the whole)"},
      {"band under -60 never counts", [](auto& r, auto& n) { r.bands[9] = -60, n.bands[9] = -20; }, nullptr},
      {"brighter", [](auto&, auto& n) { n.centroid_hz = 1000 * std::exp2(0.2501); },
       "the render is 0.25 octave brighter (centroid 1189 Hz against 1000 Hz)"},
      {"brightness under", [](auto&, auto& n) { n.centroid_hz = 1000 * std::exp2(-0.2499); }, nullptr},
      {"silent centroid", [](auto&, auto& n) { n.centroid_hz = 0; }, nullptr},
      {"after the attack", [](auto&, auto& n) { n.sustain_hz = 2000 * std::exp2(-0.6999); },
       "after the attack the reference's brightness changes by -1.00 octave into the sustain, the render's by -0.70"},
      {"after the attack under", [](auto&, auto& n) { n.sustain_hz = 2000 * std::exp2(-0.7001); }, nullptr},
      {"attack centroid of 0", [](auto&, auto& n) { n.attack_hz = 0.0; }, nullptr},
      {"decay", [](auto&, auto& n) { n.decay_while_held_db_per_s = -7; },
       "held notes fall 5.0 dB/s in the reference, 7.0 dB/s in the render"},
      {"decay under", [](auto&, auto& n) { n.decay_while_held_db_per_s = -6.99; }, nullptr},
      {"level movement depth",
       [](auto& r, auto& n) { r.level_movement = tone::Movement{5, 2}, n.level_movement = tone::Movement{5, 0.99}; },
       "level movement: reference 5.00 Hz, 2.0 dB; render 5.00 Hz, 1.0 dB"},
      {"level movement depth under",
       [](auto& r, auto& n) { r.level_movement = tone::Movement{5, 2}, n.level_movement = tone::Movement{5, 1}; },
       nullptr},
      {"level movement rate",
       [](auto& r, auto& n) {
         // The depths are equal, so the rate alone makes this finding: 0.41 octave above 5 Hz is 5
         // * 2^0.41 = 6.64 Hz.
         r.level_movement = tone::Movement{5, 2}, n.level_movement = tone::Movement{5 * std::exp2(0.41), 2};
       },
       "level movement: reference 5.00 Hz, 2.0 dB; render 6.64 Hz, 2.0 dB"},
      {"only the render's tone moves", [](auto&, auto& n) { n.spectral_movement = tone::Movement{4, 20}; },
       "the render's tone moves at 4.00 Hz (20.0 cents); the reference's does not"},
      {"only the reference's level moves", [](auto& r, auto&) { r.level_movement = tone::Movement{5, 2.5}; },
       "the reference's level moves at 5.00 Hz (2.5 dB peak to peak); the render's does not"},
      {"silent render", [](auto&, auto& n) { n.silent = true; },
       "the render is silent: nothing sounds above digital silence"},
      {"width", [](auto&, auto& n) { n.width = 0.40; }, "stereo width 0.25 in the reference, 0.40 in the render (0 is mono)"},
      {"width under", [](auto&, auto& n) { n.width = 0.3999; }, nullptr},
      {"noise 6 dB higher", [](auto&, auto& n) { n.noise_floor_dbfs = -84; },
       "the render's noise floor is 6 dB higher (-84 against -90 dBFS, both measured in a real silence)"},
      {"noise 5.9 dB higher", [](auto&, auto& n) { n.noise_floor_dbfs = -84.1; }, nullptr},
      {"hiss",
       [](auto& r, auto& n) {
         // With no floor in the reference there is no difference to take, so the render's hiss is
         // reported by its own level. The next row has the same two floors but neither the reason
         // nor the hiss flag, and gives nothing.
         r.noise_floor_dbfs.reset(), r.noise_why = tone::quiet_stretch_is_music;
         n.noise_floor_dbfs = -70, n.hiss = true;
       },
       "the render hisses at -70 dBFS in its silences; the reference has no real silence to compare"},
      {"no hiss", [](auto& r, auto& n) { r.noise_floor_dbfs.reset(), n.noise_floor_dbfs = -70; }, nullptr},
      {"render distorted", [](auto&, auto& n) { n.stray_partials_db = -40; },
       "the render is more distorted on held notes and chords: -40 dB of stray partials (intermodulation) against "
       "-60; lower the drive or saturation, or the voice's own shaper"},
      {"distortion under", [](auto&, auto& n) { n.stray_partials_db = -40.5; }, nullptr},
      {"reference distorted", [](auto& r, auto& n) { r.stray_partials_db = -30, n.stray_partials_db = -40; },
       "the reference is more distorted on held notes and chords: -30 dB of stray partials (intermodulation) against "
       "the render's -40"},
      {"render more bell-like", [](auto&, auto& n) { n.bell->upper_db_per_s = -6; },
       "the render is more bell-like: its upper partials ring on longer or louder against the fundamental (+4 dB/s "
       "against -2 relative to the fundamental; 20 against 20 dB under it)"},
      {"bell under", [](auto&, auto& n) { n.bell->upper_db_per_s = -6.01; }, nullptr},
      {"reference more bell-like", [](auto&, auto& n) { n.bell->upper_vs_fundamental_db = -26; },
       "the reference is more bell-like: its upper partials ring on longer or louder against the fundamental (-2 "
       "dB/s against the render's -2; 20 against 26 dB under it)"},
      {"sharper attack", [](auto&, auto& n) { n.pluck->attack_ms = 10; },
       "the render's attack is sharper, more plucked (10 ms against 20 ms)"},
      {"attack under", [](auto&, auto& n) { n.pluck->attack_ms = 10.01; }, nullptr},
      {"softer attack", [](auto&, auto& n) { n.pluck->attack_ms = 40; },
       "the render's attack is softer (40 ms against 20 ms)"},
      {"upper fall", [](auto&, auto& n) { n.pluck->upper_fall_200ms_db = 16; },
       "in the first 200 ms the render's upper partials fall 16 dB, the reference's 10 dB (the render is more "
       "plucked)"},
      {"upper fall under", [](auto&, auto& n) { n.pluck->upper_fall_200ms_db = 15.99; }, nullptr},
      {"holds its brightness", [](auto&, auto& n) { n.pluck->upper_fall_200ms_db = 4; },
       "in the first 200 ms the render's upper partials fall 4 dB, the reference's 10 dB (the render holds its "
       "brightness longer)"},
  };
  // Each row starts from two fresh copies, so no change leaks into the next. The size check is an
  // ASSERT because findings[0] is read right after it; a wrong count therefore ends the whole test
  // at that row.
  for (const Case& c : cases) {
    tone::Profile reference = base(), render = base();
    c.change(reference, render);
    const tone::Comparison out = tone::compare(reference, render);
    if (c.message) {
      ASSERT_EQ(out.findings.size(), 1u) << c.what;
      EXPECT_EQ(out.findings[0], c.message) << c.what;
    } else {
      EXPECT_TRUE(out.findings.empty()) << c.what << ": " << (out.findings.empty() ? "" : out.findings[0]);
    }
  }
}

// Eight fields change but six findings are kept. The numbers beside the assignments are the
// weights: 10, 7, 5, 5, 4, 4 stay, and the band and the width, at 3 each, drop out. Ties follow
// the order of the rules, not of the assignments: the noise floor comes before the attack although
// it is set after it.
TEST(ToneCompare, RanksTheSixHeaviestStably) {
  tone::Profile reference = base(), render = base();
  render.bands[2] = -15 + 3.0;                      // 3
  render.width = 0.40;                              // 3, after the band
  render.decay_while_held_db_per_s = -25;           // 10
  render.stray_partials_db = -30;                   // 7
  render.pluck->attack_ms = 80;                     // 5
  render.pluck->upper_fall_200ms_db = 20;           // 4
  render.noise_floor_dbfs = -70;                    // 5
  render.spectral_movement = tone::Movement{4, 20};  // 4
  const tone::Comparison out = tone::compare(reference, render);
  ASSERT_EQ(out.findings.size(), 6u);
  EXPECT_TRUE(out.findings[0].starts_with("held notes fall")) << out.findings[0];
  EXPECT_TRUE(out.findings[1].starts_with("the render is more distorted")) << out.findings[1];
  EXPECT_TRUE(out.findings[2].starts_with("the render's noise floor")) << out.findings[2];
  EXPECT_TRUE(out.findings[3].starts_with("the render's attack is softer")) << out.findings[3];
  EXPECT_TRUE(out.findings[4].starts_with("the render's tone moves")) << out.findings[4];
  EXPECT_TRUE(out.findings[5].starts_with("in the first 200 ms")) << out.findings[5];
  // The JSON has to carry the same strings in the same order, after the cut to six.
  json::Value listed = json::Value::array();
  for (const auto& f : out.findings) listed.push_back(f);
  EXPECT_EQ(at(out.json, "findings"), listed);

  // Equal weights keep the order the rules made them in.
  tone::Profile narrow = base();
  narrow.bands[2] = -12;
  narrow.width = 0.40;
  // The reference is still the plain base. The same two changes that fell off the list above now
  // stand alone, 3 dB at 125 Hz and 0.15 of width, so their order can be seen.
  const tone::Comparison tie = tone::compare(reference, narrow);
  ASSERT_EQ(tie.findings.size(), 2u);
  EXPECT_TRUE(tie.findings[0].starts_with("125 Hz 3.0 dB more"));
  EXPECT_TRUE(tie.findings[1].starts_with("stereo width"));
}

TEST(ToneCompare, SilenceRanksFirst) {
  tone::Profile reference = base(), render = base();
  // A band 10 dB louder, from -10 to 0, is a heavy finding. It is still reported, but behind the
  // silence.
  render.bands[3] = 0;
  render.silent = true;
  const tone::Comparison one = tone::compare(reference, render);
  ASSERT_EQ(one.findings.size(), 2u);
  EXPECT_EQ(one.findings[0], "the render is silent: nothing sounds above digital silence");
  tone::Profile quiet;  // a silent profile as measured
  quiet.level_db = -INFINITY;
  quiet.bands.fill(-INFINITY);
  // The profile sets just its level and bands and leaves the rest at the defaults, which already
  // reads as silent. Both sides are named, the reference first. Subtracting -infinity from
  // -infinity gives NaN, so the level difference has to come out as null.
  const tone::Comparison both = tone::compare(quiet, quiet);
  ASSERT_EQ(both.findings.size(), 2u);
  EXPECT_EQ(both.findings[0], "the reference is silent: nothing sounds above digital silence");
  EXPECT_EQ(both.findings[1], "the render is silent: nothing sounds above digital silence");
  EXPECT_TRUE(at(both.json, "level_db").is_null());
  EXPECT_TRUE(at(at(both.json, "centroid"), "difference_octaves").is_null());
  EXPECT_EQ(json::dump(at(at(both.json, "stereo"), "render")), R"({"silent":true})");
}

TEST(ToneCompare, IdenticalProfilesAndTheObjectsShape) {
  tone::Profile p = base();
  // Below -60 dB on both sides: the band stays in the list with its two levels, but its difference
  // is null instead of 0.0.
  p.bands[9] = -70;
  const tone::Comparison out = tone::compare(p, p);
  EXPECT_TRUE(out.findings.empty());
  const json::Value& j = out.json;
  EXPECT_EQ(keys(j),
            "sign level_db bands bands_note centroid brightness_after_attack decay_while_held_db_per_s "
            "level_movement spectral_movement stereo noise_floor feel findings");
  EXPECT_EQ(json::dump(at(j, "level_db")), "0.0");
  const json::Value& bands = at(j, "bands");
  // Fatal on a mismatch, as the checks below index up to bands[9].
  ASSERT_EQ(bands.size(), 10u);
  EXPECT_EQ(json::dump(bands[0]), R"({"hz":31.5,"reference_db":-30.0,"render_db":-30.0,"difference_db":0.0})");
  EXPECT_EQ(json::dump(bands[5]), R"({"hz":1000.0,"reference_db":-5.0,"render_db":-5.0,"difference_db":0.0})");
  EXPECT_EQ(json::dump(bands[9]), R"({"hz":16000.0,"reference_db":-70.0,"render_db":-70.0,"difference_db":null})");
  EXPECT_EQ(json::dump(at(j, "centroid")), R"({"reference_hz":1000.0,"render_hz":1000.0,"difference_octaves":0.0})");
  EXPECT_EQ(json::dump(at(at(j, "brightness_after_attack"), "render")),
            R"({"attack_hz":2000.0,"sustain_hz":1000.0,"change_octaves":-1.0})");
  EXPECT_EQ(json::dump(at(j, "decay_while_held_db_per_s")), R"({"reference":-5.0,"render":-5.0})");
  EXPECT_EQ(json::dump(at(j, "level_movement")), R"({"reference":null,"render":null})");
  EXPECT_EQ(keys(at(j, "stereo")), "reference render note");
  EXPECT_EQ(json::dump(at(at(j, "stereo"), "reference")), R"({"correlation":0.9,"width":0.25,"word":"narrow"})");
  EXPECT_EQ(json::dump(at(j, "noise_floor")),
            R"({"reference":{"found":true,"dbfs":-90.0,"hiss":false},"render":{"found":true,"dbfs":-90.0,"hiss":false}})");
  EXPECT_EQ(keys(at(j, "feel")), "reference render note");
  EXPECT_EQ(keys(at(at(j, "feel"), "render")),
            "stray_partials_db roughness bell pluck level_spread_db onsets words");
}

TEST(ToneCompare, SmallWriters) {
  EXPECT_EQ(tone::band_label(31.5), "31.5 Hz");
  EXPECT_EQ(tone::band_label(63), "63 Hz");
  EXPECT_EQ(tone::band_label(1000), "1 kHz");
  EXPECT_EQ(tone::band_label(16000), "16 kHz");
  EXPECT_TRUE(tone::moved(std::nullopt, "db", 1).is_null());
  // The last argument is the number of decimals for the depth, and the unit becomes part of the
  // key: 2.06 with one decimal gives depth_db 2.1, 12.6 with none gives depth_cents 13.0.
  EXPECT_EQ(json::dump(tone::moved(tone::Movement{5.004, 2.06}, "db", 1)), R"({"rate_hz":5.0,"depth_db":2.1})");
  EXPECT_EQ(json::dump(tone::moved(tone::Movement{4.5, 12.6}, "cents", 0)), R"({"rate_hz":4.5,"depth_cents":13.0})");
  struct Width {
    double w;
    // Each limit belongs to the word above it: 0.09 is still mono or nearly, 0.1 is already
    // narrow.
    const char* word;
  } widths[] = {{0.09, "mono or nearly"}, {0.1, "narrow"}, {0.4, "wide"}, {0.9, "very wide"}};
  for (const Width& c : widths) {
    tone::Profile p;
    // The correlation is set along with the width; the silent profile in SilenceRanksFirst has
    // neither and gets an object with no word.
    p.correlation = 0.5;
    p.width = c.w;
    EXPECT_EQ(json::find_str(tone::stereo_json(p), "word"), c.word) << c.w;
  }
  tone::Profile none;
  none.noise_why = tone::no_quiet_stretch;
  EXPECT_EQ(json::dump(tone::noise_json(none)),
            R"j({"found":false,"why":"none found: no quiet stretch (digital silence between sounds, or too short)"})j");
  // The second profile is built by a lambda called on the spot. Its 63 Hz band at -infinity has no
  // usable difference and is left out, so nine pairs remain and 125 Hz moves up to index 1. Its
  // value is render minus reference: -12.5 - (-15) = 2.5.
  const auto pairs = tone::band_differences(base(), [] {
    tone::Profile p = base();
    p.bands[1] = -INFINITY;
    p.bands[2] = -12.5;
    return p;
  }());
  ASSERT_EQ(pairs.size(), 9u);
  EXPECT_EQ(pairs[1], std::make_pair(125.0, 2.5));
}

}  // namespace
