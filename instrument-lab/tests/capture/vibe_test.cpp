/*
 * Checks how measured evidence is turned into axis positions, short words and sentences. The
 * attitude tests fill a set of analysis results, take a view of it and pass that view with two
 * axes to the wording functions; the room test does the same from a room measurement. Several
 * cases leave measurements out, to fix what is said when little or nothing is known.
 */
#include "instrument-lab/src/capture/vibe.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

namespace capture = vorn_instrument_lab::capture;
namespace vibe = capture::vibe;

// Turns the words into strings so that they compare by content; comparing the C strings would
// compare pointers.
std::vector<std::string> texts(const std::vector<const char*>& words) { return {words.begin(), words.end()}; }

TEST(CaptureVibe, CombineMultipliesTheMisses) {
  // Two halves combine as 1 - (1 - 0.5) * (1 - 0.5) = 0.75.
  EXPECT_DOUBLE_EQ(vibe::combine({{0.5, "a"}, {0.5, "b"}}).value, 0.75);
  // The 2.4 is held to 1, which brings the result to 1. The NaN entry is ignored instead of
  // spoiling the product, and 0.02 is too weak to be named in the basis.
  const auto c = vibe::combine({{0.02, "quiet"}, {2.4, "crackle"}, {0.3, "hiss"}, {NAN, "none"}});
  EXPECT_DOUBLE_EQ(c.value, 1.0);
  EXPECT_EQ(c.basis, (std::vector<std::string>{"crackle", "hiss"}));
  EXPECT_EQ(vibe::combine({}).value, 0);
}

struct Stages {
  capture::noise::NoiseFloor floor;
  capture::tone::Tone tone;
  capture::dynamics::Dynamics dynamics;
  capture::saturation::Saturation saturation;
  capture::modulation::Modulation wow;
  capture::stereo::Stereo stereo;
  // The view is built anew on each call, so a test calls it again after changing a field.
  vibe::AttitudeView view() const { return {floor, tone, dynamics, saturation, wow, stereo, 10, false}; }
};

TEST(CaptureVibe, NoEvidenceReadsCleanAndGentle) {
  Stages s;
  // NaN for the tilt and infinity for the crest are how missing measurements arrive here; neither
  // may count as evidence or show up in the text.
  s.tone.tilt_db_per_octave = NAN;
  s.dynamics.crest_db = INFINITY;
  const auto v = s.view();
  const auto cw = vibe::clean_worn(v), gp = vibe::gentle_pushed(v);
  EXPECT_EQ(cw.value, 0);
  EXPECT_TRUE(cw.basis.empty() && gp.basis.empty());
  EXPECT_EQ(vibe::attitude_description(v, cw, gp), "Clean and gentle.");
  EXPECT_EQ(texts(vibe::attitude_words(v, cw, gp)), std::vector<std::string>{"mono"});
  s.tone.tilt_db_per_octave = -3.04;
  // The axes are the ones computed before the change, so the added tilt text comes from the view.
  // -3.04 is printed with one decimal.
  EXPECT_EQ(vibe::attitude_description(s.view(), cw, gp), "Clean and gentle: a tilt of -3.0 dB per octave.");
}

TEST(CaptureVibe, AxisWordsAtTheEnds) {
  Stages s;
  s.tone.tilt_db_per_octave = NAN;
  vibe::Axis worn{{"hiss"}, 1.0, 0.5}, gentle{{}, 0.1, 0.1};
  EXPECT_EQ(vibe::attitude_description(s.view(), worn, gentle), "Very worn and gentle: hiss.");
  vibe::Axis faint{{}, 0.1, 0.2};
  const auto words = vibe::attitude_words(s.view(), faint, gentle);
  EXPECT_EQ(texts(words), std::vector<std::string>{"mono"});  // neither clean nor worn
}

TEST(CaptureVibe, RoomAxesAndWords) {
  capture::room::Room bound;
  bound.rt60 = 1.234;
  // An upper bound says the room rings no longer than this. It gives the size axis a low
  // confidence of 0.2 and the distance axis none, and the words stay at "unmeasured".
  bound.upper_bound = true;
  const auto cf = vibe::close_far(bound), sv = vibe::small_vast(bound);
  EXPECT_EQ(cf.basis, std::vector<std::string>{"the room's decay is not measured"});
  EXPECT_EQ(cf.confidence, 0);
  EXPECT_EQ(sv.confidence, 0.2);
  EXPECT_EQ(sv.basis[0], "RT60 1.23 s (upper bound)");
  EXPECT_EQ(texts(vibe::environment_words(bound, cf, sv)), std::vector<std::string>{"unmeasured"});
  EXPECT_EQ(vibe::environment_description(bound, cf, sv, {}),
            "The room is not measured: no note stops sharply, so it rings at most 1.2 s.");

  capture::room::Room hall;
  hall.rt60 = 1.4;
  hall.drr_db = 0;
  hall.predelay = 0.015;
  hall.confidence = 0.8;
  // The band decays are all set to the overall 1.4 s, so no band stands out from the rest.
  for (std::size_t i = 0; i < hall.bands.size(); ++i) hall.bands[i].rt60 = 1.4;
  const auto hcf = vibe::close_far(hall), hsv = vibe::small_vast(hall);
  // The level ratio is printed with its sign even at zero, and the delay of 0.015 s as 15 ms.
  EXPECT_EQ(hcf.basis, (std::vector<std::string>{"direct-to-reverb +0.0 dB", "first reflections after 15 ms"}));
  const auto words = vibe::environment_words(hall, hcf, hsv);
  EXPECT_EQ(vibe::environment_description(hall, hcf, hsv, words), "A large, airy hall, set back, with about 1.4 s of decay.");

  // A default room has no decay at all, which reads differently from one with an upper bound.
  capture::room::Room none;
  const auto ncf = vibe::close_far(none);
  EXPECT_EQ(ncf.basis, std::vector<std::string>{"no release to measure distance from"});
  EXPECT_EQ(texts(vibe::environment_words(none, ncf, vibe::small_vast(none))), std::vector<std::string>{"unknown room"});
}

}  // namespace
