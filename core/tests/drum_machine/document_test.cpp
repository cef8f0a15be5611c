/*
 * Checks the drum machine as a stored document: its defaults, the rules that store and equality
 * keep, and how JSON is written and read. Reading is tolerant, so a bad field falls back to its
 * default while the rest of the document is kept, but a top-level array, string, number or null
 * gives no machine. A table of small documents covers this field by field. A machine with its
 * optional parts filled in then shows that both writers agree and that their text reads back as an
 * equal machine. The last test covers the readers of steps and patterns that edits use, which can
 * return an error.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/tests/drum_machine/fixtures.h"

using namespace drum_test;

// The values fixed here are also what the reading tests fall back to, so a changed default has to
// be followed there too.
TEST(DrumModel, DefaultMachine) {
  const dm::DrumMachine m;
  EXPECT_EQ(m.kit, "vorn-kit-basement");
  EXPECT_EQ(m.seed, 24301u);
  EXPECT_EQ(m.accent, 0.25);
  EXPECT_FALSE(m.fill_every);
  EXPECT_TRUE(m.patterns.empty() && m.chain.empty() && m.samples.empty() && !m.kit_source);
  EXPECT_TRUE(m.strip.is_default());
  ASSERT_EQ(m.voices.size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(m.voices[i].level, 0.8);
    EXPECT_EQ(m.voices[i].decay, 0.5);
    EXPECT_EQ(m.voices[i].tone, 0.5);
    // Voices 4 and 5 are the only ones that start with choke 1. A reading case below relies on
    // this when it gives three voices and expects voice 5 to keep its default.
    EXPECT_EQ(m.voices[i].choke, i == 4 || i == 5 ? 1 : 0) << i;
  }
  const std::string voice0 =
      R"({"level":0.8,"pan":0.0,"tune":0.0,"decay":0.5,"tone":0.5,"drive":0.0,"mute":false,"solo":false,"choke":0})";
  const std::string voice4 =
      R"({"level":0.8,"pan":0.0,"tune":0.0,"decay":0.5,"tone":0.5,"drive":0.0,"mute":false,"solo":false,"choke":1})";
  std::string voices;
  for (int i = 0; i < 12; ++i) voices += (i ? "," : "") + (i == 4 || i == 5 ? voice4 : voice0);
  // Compares the full text, which fixes the key order and the number form, such as 0.0 and not 0.
  // Unset parts like chain, samples and strip have no key at all, while an empty pattern list is
  // still written.
  EXPECT_EQ(text(m), R"({"kit":"vorn-kit-basement","mode":"pattern","selected":0,"seed":24301,"accent":0.25,"voices":[)" +
                         voices + R"(],"patterns":[]})");
  std::vector<std::string> keys;
  const json::Value doc = J(text(m));
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"kit", "mode", "selected", "seed", "accent", "voices", "patterns"}));
}

// Stores patterns with too few and too many lanes and out of slot order. A stored pattern always
// ends up with twelve lanes: 3 are filled up and 15 are cut, so lane 11 survives and lane 14 is
// lost.
TEST(DrumModel, StoreKeepsTwelveLanesAndSlotOrder) {
  dm::DrumMachine m;
  dm::Pattern p = dm::Pattern::make(5);
  p.lanes.resize(3);
  p.lanes[2].put(step(1));
  m.store(p);
  ASSERT_EQ(m.patterns[0].lanes.size(), 12u);
  EXPECT_EQ(m.patterns[0].lanes[2].steps.size(), 1u);
  p = dm::Pattern::make(2);
  p.lanes.resize(15);
  p.lanes[11].put(step(3));
  p.lanes[14].put(step(3));
  m.store(p);
  ASSERT_EQ(m.patterns.size(), 2u);
  // Slot 2 was stored after slot 5 but comes first, because patterns are kept in slot order and
  // not in the order they arrive.
  EXPECT_EQ(m.patterns[0].slot, 2);
  EXPECT_EQ(m.patterns[0].lanes.size(), 12u);
  EXPECT_EQ(m.patterns[0].lanes[11].steps.size(), 1u);
  p = dm::Pattern::make(5);
  p.name = "new";
  p.accents = {1};
  m.store(p);
  ASSERT_EQ(m.patterns.size(), 2u);
  EXPECT_EQ(m.patterns[1].name, "new");
  // Storing into a used slot replaces the pattern as a whole. The step that the first slot 5 had
  // on lane 2 must not be merged into the new one.
  EXPECT_TRUE(m.patterns[1].lanes[2].steps.empty());
}

TEST(DrumModel, EqualityAndCopy) {
  dm::DrumMachine a = one_lane({step(3)});
  dm::DrumMachine b = a;
  EXPECT_EQ(a, b);
  // Also shows that the copy is deep: a step changed in b leaves a as it was.
  b.patterns[0].lanes[0].steps[0].velocity = 0.5;
  EXPECT_NE(a, b);
  dm::DrumStrip s;
  // Negative zero compares equal to 0.0 as a number but has different bits, so a comparison by
  // bytes would fail here.
  s.level = -0.0;
  EXPECT_TRUE(s.is_default());
  EXPECT_EQ(s, dm::DrumStrip{});
}

// A document and the check its machine must pass. The text of the document doubles as the failure
// message.
struct ReadCase {
  const char* doc;
  std::function<bool(const dm::DrumMachine&)> holds;
};

TEST(DrumDocument, ReadsTolerantly) {
  // The written return type keeps this a reference into the machine; without it the lambda would
  // return a copy of the lane.
  const auto lane0 = [](const dm::DrumMachine& m) -> const dm::Lane& { return m.patterns.at(0).lanes[0]; };
  // Several rows sit on both sides of a limit: fillEvery takes 64 but not 1 or 65, and a seed
  // takes 4294967295 but not one more. A whole number written as 3.0 is accepted for `selected`,
  // while 3.5 is not. When two patterns name the same slot, the first one wins.
  const ReadCase cases[] = {
      {R"({})", [](auto& m) { return m == dm::DrumMachine{}; }},
      {R"({"kit":"Vorn"})", [](auto& m) { return m.kit == "vorn-kit-basement"; }},
      {R"({"kit":"9kit"})", [](auto& m) { return m.kit == "vorn-kit-basement"; }},
      {R"({"kit":""})", [](auto& m) { return m.kit == "vorn-kit-basement"; }},
      {R"({"kit":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})",
       [](auto& m) { return m.kit == "vorn-kit-basement"; }},
      {R"({"kit":"my_kit-2"})", [](auto& m) { return m.kit == "my_kit-2"; }},
      {R"({"mode":"Song"})", [](auto& m) { return m.mode == dm::Mode::Pattern; }},
      {R"({"mode":"song"})", [](auto& m) { return m.mode == dm::Mode::Song; }},
      {R"({"selected":128})", [](auto& m) { return m.selected == 0; }},
      {R"({"selected":-1})", [](auto& m) { return m.selected == 0; }},
      {R"({"selected":3.0})", [](auto& m) { return m.selected == 3; }},
      {R"({"selected":3.5})", [](auto& m) { return m.selected == 0; }},
      {R"({"seed":4294967296})", [](auto& m) { return m.seed == 24301; }},
      {R"({"seed":4294967295})", [](auto& m) { return m.seed == 4294967295u; }},
      {R"({"accent":1.5})", [](auto& m) { return m.accent == 0.25; }},
      {R"({"accent":-0.1})", [](auto& m) { return m.accent == 0.25; }},
      {R"({"fillEvery":1})", [](auto& m) { return !m.fill_every; }},
      {R"({"fillEvery":65})", [](auto& m) { return !m.fill_every; }},
      {R"({"fillEvery":64})", [](auto& m) { return m.fill_every == 64; }},
      {R"({"voices":[{},{},{},{},{},{},{},{},{},{},{},{},{"level":0.1},{"level":0.1}]})",
       [](auto& m) { return m.voices.size() == 12 && m == dm::DrumMachine{}; }},
      {R"({"voices":[{"level":0.1},{"level":0.2},{"level":0.3}]})",
       [](auto& m) { return m.voices[2].level == 0.3 && m.voices[3].level == 0.8 && m.voices[5].choke == 1; }},
      {R"({"patterns":[{"slot":1,"length":8},{"slot":1,"length":4}]})",
       [](auto& m) { return m.patterns.size() == 1 && m.patterns[0].length == 8; }},
      {R"({"patterns":[{"length":8},{"slot":128,"length":8},{"slot":2}]})", [](auto& m) { return m.patterns.empty(); }},
      {R"({"patterns":[{"slot":0,"length":0,"swing":80}]})", [](auto& m) { return m.patterns.empty(); }},
      {R"({"patterns":[{"slot":0,"length":65,"swing":62.5}]})",
       [](auto& m) { return m.patterns[0].length == 16 && m.patterns[0].swing == 62.5; }},
      {R"({"patterns":[{"slot":0,"accents":[5,3,5,64,-1,2.5,0]}]})",
       [](auto& m) { return m.patterns[0].accents == std::vector<std::uint8_t>{0, 3, 5}; }},
      {R"({"patterns":[{"slot":0,"lanes":[{},{},{},{},{},{},{},{},{},{},{},{},{"length":3}]}]})",
       [](auto& m) { return m.patterns.empty(); }},
      {R"({"patterns":[{"slot":0,"lanes":[{"rate":1},{"rate":3},{"rate":0.75},"x"]}]})",
       [&](auto& m) { return !lane0(m).rate && !m.patterns[0].lanes[1].rate && m.patterns[0].lanes[2].rate == 0.75; }},
      {R"({"patterns":[{"slot":0,"lanes":[{"steps":[{"at":4},{"at":4,"velocity":0.1},{"velocity":1},{"at":64}]}]}]})",
       [&](auto& m) { return lane0(m).steps == std::vector<dm::Step>{step(4)}; }},
      {R"({"patterns":[{"slot":0,"lanes":[{"steps":[{"at":0,"velocity":1.2,"probability":150,"ratchet":0,"nudge":231},
          {"at":1,"probability":-5,"ratchet":9,"nudge":-230}]}]}]})",
       [&](auto& m) {
         // Values out of range are replaced by the default here, not moved to the nearest limit as
         // edits do. Velocity 1.2 becomes 0.8, nudge 231 becomes 0, and a probability of -5
         // becomes 100 where an edit would give 0. Nudge -230 is on the limit and stays.
         const auto& s = lane0(m).steps;
         return s[0].velocity == 0.8 && s[0].probability == 100 && s[0].ratchet == 1 && s[0].nudge == 0 &&
                s[1].probability == 100 && s[1].ratchet == 1 && s[1].nudge == -230;
       }},
      {R"({"patterns":[{"slot":0,"lanes":[{"steps":[{"at":0,"condition":{"kind":"ratio","a":3,"b":2}},
          {"at":1,"condition":{"kind":"ratio","a":1,"b":9}},{"at":2,"condition":{"kind":"ratio","a":1,"b":2}},
          {"at":3,"condition":"fill"}]}]}]})",
       [&](auto& m) {
         // Ratios of 3 out of 2 and 1 out of 9 and a condition given as a plain string all turn
         // into always, and their steps are kept. Only 1 out of 2 is read as a ratio.
         const auto& s = lane0(m).steps;
         return s[0].condition.is_always() && s[1].condition.is_always() &&
                s[2].condition == dm::Condition{dm::Condition::Kind::Ratio, 1, 2} && s[3].condition.is_always();
       }},
      {R"({"patterns":[{"slot":0,"lanes":[{"steps":[{"at":0,"locks":{"tune":30,"pan":-1}}]}]}]})",
       [&](auto& m) { return !lane0(m).steps[0].locks.tune && lane0(m).steps[0].locks.pan == -1.0; }},
      {R"({"chain":[0,null,200,"3",3,null,null]})",
       [](auto& m) {
         // The entries 200 and "3" become gaps and are not removed, since removing them would move
         // the later 3 from bar 4 to bar 2. The two nulls at the end are cut.
         return m.chain == std::vector<std::optional<std::uint16_t>>{0, std::nullopt, std::nullopt, std::nullopt, 3};
       }},
      {R"({"strip":{"level":-70,"pan":0.5,"mute":"yes"}})",
       [](auto& m) { return m.strip.level == 0.0 && m.strip.pan == 0.5 && !m.strip.mute; }},
      {R"({"strip":[1]})", [](auto& m) { return m.strip.is_default(); }},
      {R"({"kitSource":{"kind":"stock","soundHash":"123456789012345678901234567890123"}})",
       [](auto& m) { return !m.kit_source; }},
      {R"({"kitSource":{"kind":"saved","soundHash":"ab"}})", [](auto& m) { return !m.kit_source; }},
      {R"({"kitSource":{"kind":"saved","id":"","soundHash":"ab"}})", [](auto& m) { return !m.kit_source; }},
      {R"({"kitSource":{"kind":"sound","soundHash":"ab"}})", [](auto& m) { return !m.kit_source; }},
      {R"({"kitSource":{"kind":"saved","id":"mine","soundHash":""}})",
       [](auto& m) { return m.kit_source == dm::KitSource{dm::KitSource::Kind::Saved, "mine", ""}; }},
  };
  for (const ReadCase& c : cases) EXPECT_TRUE(c.holds(read(c.doc))) << c.doc;
  // An empty object gives a default machine, but these give none, so a caller can tell an empty
  // document from something that isn't a machine.
  for (const char* absent : {"[]", "\"x\"", "null", "3"}) EXPECT_FALSE(dm::DrumMachine::read(J(absent))) << absent;
}

TEST(DrumDocument, SamplesAreSharedAndUnusedOnesDropped) {
  const std::string a(64, 'a');
  // Voices 0 and 1 point at two equal entries, which are merged into one. The pool is then
  // numbered afresh, so their indexes 1 and 2 both become 0.
  const dm::DrumMachine m = read(R"({"voices":[{"sample":1},{"sample":2},{"sample":0},{"sample":5}],"samples":[)"
                                 R"({"hash":"unused","name":"x"},{"hash":")" + a + R"(","name":"kick"},{"hash":")" +
                                 a + R"(","name":"kick"}]})");
  ASSERT_EQ(m.samples.size(), 1u);
  EXPECT_EQ(m.samples[0].name, "kick");
  EXPECT_EQ(m.voices[0].sample, 0);
  EXPECT_EQ(m.voices[1].sample, 0);
  EXPECT_FALSE(m.voices[2].sample);  // its entry did not read
  EXPECT_FALSE(m.voices[3].sample);  // outside the list
}

// A machine that uses every optional part of the document.
dm::DrumMachine rich() {
  dm::DrumMachine m;
  m.kit = "vorn-kit-dust";
  m.mode = dm::Mode::Song;
  m.selected = 7;
  // Zero is a valid seed and must not be taken as unset, which would bring back 24301.
  m.seed = 0;
  m.accent = 0.1;
  m.fill_every = 4;
  // Equal to the default pan of 0.0, so only a look at the written text can show that the sign is
  // kept.
  m.voices[3].pan = -0.0;
  m.voices[2].tune = -12.5;
  m.voices[9].mute = true;
  dm::Pattern p = dm::Pattern::make(3);
  p.name = "Verse \xC3\xA9";
  p.length = 12;
  p.swing = 62.5;
  p.accents = {0, 4};
  p.lanes[1].length = 5;
  p.lanes[1].rate = 0.75;
  p.lanes[1].swing = 55.0;
  dm::Step s = step(2, 0.3);
  s.probability = 40;
  s.ratchet = 3;
  s.nudge = -17;
  s.condition = {dm::Condition::Kind::NotRatio, 2, 4};
  s.locks.tune = 1e-7;
  s.locks.pan = -1.0;
  s.flam = true;
  p.lanes[1].put(s);
  // Put after step 2 although it comes earlier, so the round trip also covers steps added out of
  // order.
  p.lanes[1].put(step(0, 1.0));
  m.store(p);
  // Ends with a used bar on purpose: the reader cuts gaps at the end, and the machine would then
  // differ from its copy.
  m.chain = {3, std::nullopt, 3};
  m.strip = {-6.0, 0.25, true, false};
  // The quotes in the name make the writers escape it and the reader undo that.
  m.place_sample(4, dm::PadSample::make(std::string(64, 'f'), "hat \"one\""));
  m.kit_source = dm::KitSource{dm::KitSource::Kind::Saved, "mine", "0123456789abcdef"};
  m.tidy();
  return m;
}

TEST(DrumDocument, WritersAgreeAndReadBack) {
  const dm::DrumMachine m = rich();
  const std::string t = text(m);
  // One writer produces text directly and the other builds a JSON value that is dumped afterwards.
  // Both must give the same text, so a field added to one has to be added to the other in the same
  // place.
  EXPECT_EQ(json::dump(dm::write_value(&m)), t);
  EXPECT_EQ(read(t), m);
  EXPECT_NE(t.find(R"("pan":-0.0)"), std::string::npos);
  EXPECT_NE(t.find(R"("tune":1e-7)"), std::string::npos);
  std::string entry;
  // A null machine still writes its key, with null as the value, and doesn't leave the entry out.
  dm::write_entry(entry, "drums", nullptr);
  EXPECT_EQ(entry, R"("drums":null)");
  EXPECT_EQ(json::dump(dm::write_value(nullptr)), "null");
}

TEST(DrumDocument, NeutralValuesAreLeftOut) {
  dm::Pattern p = dm::Pattern::make(1);
  p.lanes[0].put(step(5));
  const std::string t = dm::to_text(p);
  // Velocity is written even at its default of 0.8, while probability, ratchet, nudge and the
  // other neutral step fields are left out. Empty lanes stay as {} because a lane's position in
  // the list is its voice number.
  EXPECT_EQ(t, R"({"slot":1,"length":16,"swing":50.0,"lanes":[{"steps":[{"at":5,"velocity":0.8}]},{},{},{},{},{},{},{},{},{},{},{}]})");
  EXPECT_EQ(json::dump(dm::to_value(p)), t);
}

TEST(DrumDocument, EditReadersOfStepsAndPatterns) {
  // The bad entry is skipped, the rest are sorted, and the first of two steps at the same position
  // wins, so the one with velocity 0.2 is lost.
  auto steps = dm::read_steps(J(R"([{"at":3},"bad",{"at":1},{"at":3,"velocity":0.2}])"));
  ASSERT_TRUE(steps);
  EXPECT_EQ(*steps, (std::vector<dm::Step>{step(1), step(3)}));
  // A value that isn't a list is an error here and doesn't turn into an empty list.
  EXPECT_EQ(dm::read_steps(J("{}")).error(), "invalid type: map, expected a sequence");
  // A pattern without a slot is accepted and gets slot 0, whereas the machine reader drops such a
  // pattern.
  auto p = dm::parse_pattern(J(R"({"length":8})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->slot, 0);
  EXPECT_EQ(p->length, 8);
  EXPECT_EQ(dm::parse_pattern(J(R"({"slot":300})")).error(), "invalid drum pattern");
  EXPECT_EQ(dm::parse_pattern(J("null")).error(), "invalid drum pattern");
}
