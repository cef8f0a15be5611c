/*
 * Checks how a phrase is read from JSON: the defaults, the refusals with their exact text, and the
 * accepted values. Small helpers wrap extra members around one valid note, parse the text and
 * return the error, so most cases in the table differ in a single field. The last test fills a
 * phrase directly and checks how the pedal prolongs its notes.
 */
#include "instrument-lab/src/phrase.h"

#include <gtest/gtest.h>

#include <string>

namespace ph = vorn_instrument_lab::phrase;
using vorn_base::json::Value;

namespace {

Value parse(std::string_view text) {
  auto v = vorn_base::json::parse(text);
  // An ASSERT cannot be used in a function that returns a value, so a parse failure is recorded
  // here and a null value is passed on.
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

std::string error_of(std::string_view text) {
  const auto phrase = ph::Phrase::from_value(parse(text));
  // A phrase that is accepted gives "(read)", which matches no expected error, so a refusal that
  // is lost makes its case fail.
  return phrase ? std::string("(read)") : phrase.error();
}

constexpr const char* note = R"({"key":60,"velocity":0.8,"start":0,"duration":1})";

// The comma is added just when there are further members, so an empty argument gives a phrase with
// one note and nothing else.
std::string with(std::string_view members) {
  return std::string(R"({"notes":[)") + note + "]" + (members.empty() ? "" : ",") + std::string(members) + "}";
}

TEST(Phrase, OneNoteTakesEveryDefault) {
  const auto phrase = ph::Phrase::from_value(parse(with("")));
  ASSERT_TRUE(phrase) << phrase.error();
  EXPECT_EQ(phrase->rate, 48000u);
  EXPECT_EQ(phrase->tail, 3.0);
  // A beat that was not given stays empty; it does not become a default tempo.
  EXPECT_FALSE(phrase->beat);
  EXPECT_TRUE(phrase->pedal.empty());
  EXPECT_TRUE(phrase->automation.empty());
  EXPECT_EQ(phrase->controls, ph::Controls{});
  EXPECT_EQ(phrase->controls.reverb, 0.0);
  EXPECT_EQ(phrase->notes, (std::vector<ph::Note>{{60, 0.8, 0, 1}}));
}

TEST(Phrase, RefusalsNameThePlace) {
  // Builds one note more than the limit of 512. The lambda is called on the spot, so the string
  // can be const.
  const std::string notes513 = [] {
    std::string s = R"({"notes":[)";
    for (int i = 0; i < 513; ++i) s += std::string(i ? "," : "") + note;
    return s + "]}";
  }();
  // The error is compared in full. It starts with the path to the place, with array positions
  // counted from 0, so rewording a message means changing the table.
  struct Case {
    std::string json;
    std::string error;
  };
  // Where a case has two mistakes it fixes which one is reported. At the top level and in the
  // beat, unknown names are looked for before values, so "foo" is named before the wrong notes
  // type. A bad tempo is reported before a bad start even when start is written first. In controls
  // the out-of-range reverb, written first, wins over the unknown volume. A null counts as given
  // but not a number, which differs from "required".
  const Case cases[] = {
      {"null", "phrase: the phrase must be a JSON object"},
      {"[1]", "phrase: the phrase must be a JSON object"},
      {R"({"notes":"x","foo":1})",
       "phrase.foo: unknown field (allowed: rate, tail, notes, pedal, controls, beat, automation)"},
      {with(R"("rate":7999)"), "phrase.rate: 7999 is outside 8000..384000"},
      {with(R"("rate":500000)"), "phrase.rate: 500000 is outside 8000..384000"},
      {with(R"("rate":"48000")"), "phrase.rate: expected a number"},
      {with(R"("rate":null)"), "phrase.rate: expected a number"},
      {with(R"("rate":1e999)"), "phrase.rate: inf is outside 8000..384000"},
      {with(R"("tail":30.5)"), "phrase.tail: 30.5 is outside 0..30"},
      {R"({"tail":1})", "phrase.notes: expected an array of notes"},
      {R"({"notes":{}})", "phrase.notes: expected an array of notes"},
      {R"({"notes":[]})", "phrase.notes: give 1 to 512 notes"},
      {notes513, "phrase.notes: give 1 to 512 notes"},
      {R"({"notes":[3]})", "phrase.notes[0]: expected an object"},
      {R"({"notes":[{"pitch":60}]})",
       "phrase.notes[0].pitch: unknown field (allowed: key, velocity, start, duration)"},
      {R"({"notes":[{"key":60,"start":0,"duration":1}]})", "phrase.notes[0].velocity: required"},
      {R"({"notes":[{"key":60,"velocity":null,"start":0,"duration":1}]})",
       "phrase.notes[0].velocity: expected a number"},
      {R"({"notes":[{"key":60,"velocity":1.5,"start":0,"duration":1}]})",
       "phrase.notes[0].velocity: 1.5 is outside 0..1"},
      {R"({"notes":[{"key":128,"velocity":1,"start":0,"duration":1}]})",
       "phrase.notes[0].key: 128 is outside 0..127"},
      {R"({"notes":[{"key":1,"velocity":9,"start":0,"duration":1},)" + std::string(note) +
           R"(,{"key":999,"velocity":1,"start":0,"duration":1}]})",
       "phrase.notes[0].velocity: 9 is outside 0..1"},
      {with(R"("pedal":{})"), "phrase.pedal: expected an array of { down, up }"},
      {with(R"("pedal":[5])"), "phrase.pedal[0].down: required"},
      {with(R"("pedal":[{"down":1}])"), "phrase.pedal[0].up: required"},
      {with(R"("pedal":[{"down":2,"up":2}])"), "phrase.pedal[0]: up must be after down"},
      {with(R"("pedal":[{"down":-1,"up":2}])"), "phrase.pedal[0].down: -1 is outside 0..1200"},
      {with(R"("controls":null)"), "phrase.controls: expected an object"},
      {with(R"("controls":{"reverb":2,"volume":1})"), "phrase.controls.reverb: 2 is outside 0..1"},
      {with(R"("controls":{"volume":1})"),
       "phrase.controls.volume: unknown control (allowed: attack, release, brightness, reverb, variation, macros, "
       "attitude, environment, parameters)"},
      {with(R"("controls":{"attack":11})"), "phrase.controls.attack: 11 is outside 0..10"},
      // Found by fuzzing: a key is quoted as it stands, line break and all.
      {with(R"("controls":{"\nvironment":{}})"),
       "phrase.controls.\nvironment: unknown control (allowed: attack, release, brightness, reverb, variation, macros, "
       "attitude, environment, parameters)"},
      {with(R"("controls":{"release":31})"), "phrase.controls.release: 31 is outside 0..30"},
      {with(R"("controls":{"brightness":4.5})"), "phrase.controls.brightness: 4.5 is outside 0..4"},
      {with(R"("controls":{"variation":3})"), "phrase.controls.variation: expected a name"},
      {with(R"("controls":{"attitude":{"x":2}})"), "phrase.controls.attitude.x: expected 0..1"},
      {with(R"("controls":{"attitude":{"y":"a"}})"), "phrase.controls.attitude.y: expected 0..1"},
      {with(R"("controls":{"attitude":{"z":0}})"), "phrase.controls.attitude.z: unknown axis (allowed: x, y)"},
      {with(R"("controls":{"environment":[]})"), "phrase.controls.environment: expected { x, y }"},
      {with(R"("controls":{"macros":{"drive":"a"}})"), "phrase.controls.macros.drive: expected a number"},
      {with(R"("controls":{"parameters":1})"), "phrase.controls.parameters: expected { name: value }"},
      {with(R"("beat":1)"), "phrase.beat: expected { bpm, start }"},
      {with(R"("beat":{})"), "phrase.beat.bpm: required"},
      {with(R"("beat":{"tempo":1})"), "phrase.beat.tempo: unknown field (allowed: bpm, start)"},
      {with(R"("beat":{"start":700,"bpm":500})"), "phrase.beat.bpm: 500 is outside 20..400"},
      {with(R"("beat":{"start":700,"bpm":100})"), "phrase.beat.start: 700 is outside 0..600"},
      {with(R"("automation":{})"), "phrase.automation: expected an array"},
      {with(R"("automation":[1])"), "phrase.automation[0]: expected an object"},
      {with(R"("automation":[{"macros":{}}])"), "phrase.automation[0].at: required"},
      {with(R"("automation":[{"at":1},{"at":2,"when":1}])"),
       "phrase.automation[1].when: unknown field (allowed: at, macros, attitude, environment, parameters)"},
      {with(R"("automation":[{"at":601}])"), "phrase.automation[0].at: 601 is outside 0..600"},
      {with(R"("automation":[{"at":1,"attitude":{"x":-1}}])"), "phrase.automation[0].attitude.x: expected 0..1"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.json), c.error) << c.json;
}

// Fixes what is changed on reading and what is not. The rate 44100.9 is cut to 44100, not rounded
// to 44101, while key 60.5 keeps its fraction. A note of length 0 and a tail at its limit of 30
// are accepted, and an unknown member of a pedal span is passed over.
TEST(Phrase, AcceptedValuesAreKeptAsGiven) {
  const auto phrase = ph::Phrase::from_value(parse(
      R"({"rate":44100.9,"tail":30,"notes":[{"key":60.5,"velocity":-0.0,"start":0,"duration":0}],
          "pedal":[{"down":1,"up":2,"extra":true}],
          "controls":{"attitude":{},"macros":{"b":0.2,"a":5},"variation":"jazz","environment":{"y":0.25}},
          "beat":{"bpm":120},
          "automation":[{"at":2},{"at":1,"macros":{"m":1}},{"at":1},{"at":-0.0},{"at":0}]})"));
  ASSERT_TRUE(phrase) << phrase.error();
  EXPECT_EQ(phrase->rate, 44100u);
  EXPECT_EQ(phrase->tail, 30.0);
  EXPECT_EQ(phrase->notes[0].key, 60.5);
  EXPECT_EQ(phrase->pedal, (std::vector<ph::Pedal>{{1, 2}}));
  // Axes that are given but empty sit in the middle at 0.5, and a single given axis leaves the
  // other there.
  EXPECT_EQ(phrase->controls.attitude, (ph::Axes{0.5, 0.5}));
  EXPECT_EQ(phrase->controls.environment, (ph::Axes{0.5, 0.25}));
  // Macros keep the order in which they were written, b before a, and the 5 shows that they are
  // not held to 0..1.
  EXPECT_EQ(phrase->controls.macros, (ph::Named{{"b", 0.2}, {"a", 5}}));
  EXPECT_EQ(phrase->controls.variation, "jazz");
  // The start of the beat defaults to 0 when just the tempo is given.
  EXPECT_EQ(phrase->beat, (ph::Beat{120, 0}));
  // The entries are sorted by time: 2, 1, 1, -0, 0 becomes -0, 0, 1, 1, 2. Of the two at time 1,
  // the one with a macro came first and must stay first.
  ASSERT_EQ(phrase->automation.size(), 5u);
  EXPECT_TRUE(std::signbit(phrase->automation[0].at));  // -0 sorts before +0
  EXPECT_EQ(phrase->automation[2].at, 1.0);
  EXPECT_EQ(phrase->automation[2].macros.size(), 1u);  // ties keep their input order
  EXPECT_TRUE(phrase->automation[3].macros.empty());
  EXPECT_EQ(phrase->automation[4].at, 2.0);
}

TEST(Phrase, LastReleaseFollowsThePedal) {
  ph::Phrase phrase;
  // A phrase without notes has its last release at 0.
  EXPECT_EQ(phrase.last_release(), 0.0);
  // The notes end at 1.0 and 0.75. A note whose end lies in a pedal span, from down up to but not
  // including up, sounds on until the pedal is lifted; the latest of these times is the answer.
  phrase.notes = {{60, 1, 0, 1}, {62, 1, 0.5, 0.25}};
  // Both ends also lie in the second span, so picking the last or longest span would give 9
  // instead of 3.
  phrase.pedal = {{0.7, 3}, {0.75, 9}};
  EXPECT_EQ(phrase.last_release(), 3.0);  // 0.75 falls in the first span that holds it
  phrase.pedal = {{1, 2}};
  // The first note ends exactly as the pedal goes down and is held to 2; the second ended at 0.75,
  // before it.
  EXPECT_EQ(phrase.last_release(), 2.0);  // down <= end
  phrase.pedal = {{0, 1}};
  // The first note ends just as the pedal is lifted and is not prolonged; the second is held from
  // 0.75 to 1, so the answer is 1 either way.
  EXPECT_EQ(phrase.last_release(), 1.0);  // end < up, or the pedal lets go first
}

}  // namespace
