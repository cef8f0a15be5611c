/*
 * Checks how a profile's measures of feel turn into JSON numbers and into plain sentences. The
 * tests fill in a few optional fields of an otherwise default profile, pass it to feel_json and
 * compare the dumped text exactly. Sentences are chosen by the unrounded value, while the numbers
 * printed in them are rounded, so two sides of a limit can show the same figure.
 */
#include <gtest/gtest.h>

#include "base/src/json.h"
#include "mcp/src/tone/tone.h"

namespace {

namespace tone = vorn_mcp::tone;
namespace json = vorn_base::json;

const json::Value& at(const json::Value& v, std::string_view key) { return *json::find(v, key); }

// The object is a temporary that lives until the end of this expression, so the dump must be taken
// here, not from a kept reference.
std::string words(const tone::Profile& p) { return json::dump(at(tone::feel_json(p), "words")); }

TEST(ToneFeel, AllAbsentObject) {
  // Unset measures are written as null and not left out, the count of onsets is written
  // regardless, and no measure means no words.
  tone::Profile p;
  p.onsets = 7;
  EXPECT_EQ(json::dump(tone::feel_json(p)),
            R"({"stray_partials_db":null,"roughness":null,"bell":null,"pluck":null,"level_spread_db":null,)"
            R"("onsets":7,"words":[]})");
}

TEST(ToneFeel, WordsAtTheirEdges) {
  struct Case {
    const char* what;
    tone::Profile p;
    const char* expected;
  };
  // Each builder sets one measure, so the words array holds a single sentence.
  auto stray = [](double s) {
    tone::Profile p;
    p.stray_partials_db = s;
    return p;
  };
  auto rough = [](double r) {
    tone::Profile p;
    p.roughness = r;
    return p;
  };
  auto bell = [](double f, double u, double v) {
    tone::Profile p;
    p.bell = tone::Bell{f, u, v};
    return p;
  };
  // The fall of the fundamental stays empty, as the sentences quote the upper partials' fall and
  // not this one.
  auto pluck = [](std::optional<double> a, std::optional<double> g) {
    tone::Profile p;
    p.pluck = tone::Pluck{a, std::nullopt, g};
    return p;
  };
  // A stray level of -40.5 is clean and -40 is a little dirty, yet both print -40. In the same way
  // 0.149 is steady but prints 0.15, a fall of 11.9 prints 12 without counting as plucked, and
  // 40.2 ms is soft but prints 40. Halves in these texts go to the even number: 2.5 ms prints 2.
  const Case cases[] = {
      {"clean", stray(-40.5),
       R"j(["clean on held notes and chords: every strong partial belongs to a note (-40 dB stray)"])j"},
      {"dirty at -40", stray(-40),
       R"j(["a little dirty on held notes and chords: some partials belong to no note, the intermodulation of light drive (-40 dB stray)"])j"},
      {"distorted at -25", stray(-25),
       R"j(["distorted on held notes and chords: strong partials that belong to no note, the intermodulation of drive (-25 dB stray)"])j"},
      {"minus zero kept", stray(-0.4),
       R"j(["distorted on held notes and chords: strong partials that belong to no note, the intermodulation of drive (-0 dB stray)"])j"},
      {"beats at 0.15", rough(0.15),
       R"j(["its level beats audibly at 20-150 Hz (0.15; close intervals and drive both do this)"])j"},
      {"steady under", rough(0.149), R"j(["steady: its level hardly beats (0.15)"])j"},
      {"bell-like", bell(-10, -14, -15),
       R"j(["bell-like: the upper partials ring on as long as the fundamental (-14 against -10 dB/s) and sit 15 dB under it"])j"},
      {"not bell-like", bell(-10, -25, -30),
       R"j(["not bell-like: the upper partials die away quickly (-25 dB/s against the fundamental's -10), leaving a pure tone"])j"},
      {"fades", bell(-10, -20, -10),
       R"j(["the upper partials fade somewhat faster than the fundamental (-20 against -10 dB/s)"])j"},
      {"struck, G under 12", pluck(9.6, 11.9),
       R"j(["struck: a 10 ms attack; the upper partials fall 12 dB in the first 200 ms"])j"},
      {"plucked", pluck(9.6, 12.0),
       R"j(["plucked: a sharp attack (10 ms); the upper partials fall 12 dB in the first 200 ms"])j"},
      {"struck at 40", pluck(40, {}), R"j(["struck: a 40 ms attack"])j"},
      {"soft", pluck(40.2, {}), R"j(["soft: it swells in over 40 ms"])j"},
      {"overlapping", pluck({}, 3.0),
       R"j(["attack not measurable (the notes overlap); the upper partials fall 3 dB in the first 200 ms"])j"},
      {"ties to even", pluck(2.5, {}), R"j(["struck: a 2 ms attack"])j"},
  };
  for (const Case& c : cases) EXPECT_EQ(words(c.p), c.expected) << c.what;
}

TEST(ToneFeel, NumbersAndWordOrder) {
  tone::Profile p;
  p.stray_partials_db = -50.04;
  p.roughness = 0.1234;
  // JSON has no infinity, so the upper rate must come out as null while the other two numbers
  // stay.
  p.bell = tone::Bell{-10.05, std::numeric_limits<double>::infinity(), -20};
  p.pluck = tone::Pluck{9.5, {}, 12.25};
  p.level_spread_db = 3.25;
  p.onsets = 2;
  const json::Value v = tone::feel_json(p);
  EXPECT_EQ(json::dump(at(v, "bell")), R"({"fundamental_db_per_s":-10.1,"upper_db_per_s":null,"upper_vs_fundamental_db":-20.0})");
  EXPECT_EQ(json::dump(at(v, "pluck")), R"({"attack_ms":10.0,"fundamental_fall_200ms_db":null,"upper_fall_200ms_db":12.3})");
  EXPECT_EQ(json::dump(at(v, "roughness")), "0.123");
  EXPECT_EQ(json::dump(at(v, "level_spread_db")), "3.3");
  const json::Value& w = at(v, "words");
  // One sentence for each of the four measures, in the order stray partials, roughness, bell,
  // pluck. The level spread and the onsets add none.
  ASSERT_EQ(w.size(), 4u);
  EXPECT_TRUE(json::as_str(w[0]).value().starts_with("clean"));
  EXPECT_TRUE(json::as_str(w[1]).value().starts_with("steady"));
  EXPECT_TRUE(json::as_str(w[3]).value().starts_with("plucked"));
}

TEST(ToneFeel, OptRoundsHalvesAwayFromZero) {
  struct Case {
    std::optional<double> x;
    int d;
    const char* text;
  } cases[] = {{2.5, 0, "3.0"},   {-2.5, 0, "-3.0"}, {0.125, 2, "0.13"},
               {{}, 1, "null"},   {NAN, 1, "null"},  {12.0, 0, "12.0"}};
  for (const Case& c : cases) EXPECT_EQ(json::dump(tone::opt(c.x, c.d)), c.text) << c.text;
}

}  // namespace
