/*
 * Runs drum commands against small machines and checks both the report that apply returns and the
 * state it leaves behind. The first test walks a table: each row builds a machine, applies one
 * command parsed from JSON, and then either confirms the change with a predicate or shows that the
 * machine still equals a copy taken beforehand. The resulting state is also written out and read
 * back, so an edit may not leave anything that the reader would alter. The later tests cover a
 * machine with no free slot, whole kits built as generated JSON, and patterns placed directly as
 * C++ values.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/src/drum_machine/edit.h"
#include "core/tests/drum_machine/fixtures.h"

using namespace drum_test;
using E = dm::DrumEdit;

namespace {

// A hash of 64 lower-case characters, which place_sample and setSample take; one row shows that
// the same length in upper case is refused.
const std::string hash_a(64, 'a');

// Parses a command and fails the running test with the reader's error if it is refused. The check
// is an EXPECT because the ASSERT macros return without a value, which a function returning a
// command can't do. The SetSeed fallback only gives it something to return after such a failure.
E cmd(std::string_view text) {
  auto e = E::read(J(text));
  EXPECT_TRUE(e) << text << ": " << (e ? "" : e.error());
  return e ? *e : E{E::SetSeed{}};
}

// One row of the table. An expected report of nullopt stands both for a refused command and for
// one that would change nothing, such as setting an accent that is already there.
struct Case {
  const char* what;
  // A builder and not a finished machine, so rows that name the same one can't affect each other.
  std::function<dm::DrumMachine()> machine;
  E command;
  std::optional<dm::Changed> report;
  // Called only after a reported change. Rows that leave it out, such as "select 127", check just
  // the report and the round trip.
  std::function<bool(const dm::DrumMachine&)> holds = [](const dm::DrumMachine&) { return true; };
};

dm::DrumMachine plain() { return {}; }

// Steps 1, 4 and 6 on lane 0 of pattern 0. Step 4 has velocity 0.3 where a new step has 0.8, so a
// row can tell a step that was kept from one that was written again.
dm::DrumMachine with_steps() {
  dm::Step quiet = step(4, 0.3);
  return one_lane({step(1), quiet, step(6)});
}

dm::Changed at(std::uint16_t slot) { return dm::Changed{slot}; }
const std::optional<dm::Changed> none = std::nullopt;
// Differs from none: something did change, but the report names no pattern, as with voice, strip,
// kit and fill edits.
const dm::Changed unslotted{};

// Goes through find because a position in patterns is not a slot number: a machine that holds only
// slot 3 has it at index 0. The at calls throw on a bad index, so a wrong expectation fails the
// test and doesn't read past the end.
const dm::Lane& lane(const dm::DrumMachine& m, std::uint16_t slot, std::size_t i) {
  return m.patterns.at(dm::find(m.patterns, slot).index).lanes.at(i);
}

using Chain = std::vector<std::optional<std::uint16_t>>;

// Builds a machine with the given chain and one pattern for each slot in `stored`. The two lists
// are independent, so a chain may name slots that hold no pattern, as most of the rows about bars
// do.
dm::DrumMachine chained(Chain chain, std::initializer_list<std::uint16_t> stored) {
  dm::DrumMachine m;
  for (const std::uint16_t s : stored) {
    dm::Pattern p = dm::Pattern::make(s);
    // Marks each pattern with a step derived from its slot, so a copy can be traced to its source:
    // slot 5 gets step 5. The remainder keeps the mark within the 16 steps of a new pattern, so
    // slot 20 would get step 4.
    p.lanes[0].put(step(static_cast<std::uint8_t>(s % 16)));
    m.store(p);
  }
  m.chain = std::move(chain);
  return m;
}

}  // namespace

TEST(DrumApply, Commands) {
  const Case cases[] = {
      {"toggle creates a pattern", plain, cmd(R"({"kind":"toggle","pattern":3,"voice":0,"step":5})"), at(3),
       [](auto& m) {
         // The plain machine has no patterns, so a size of 1 shows that the edit itself created
         // slot 3.
         return m.patterns.size() == 1 && lane(m, 3, 0).steps == std::vector<dm::Step>{step(5)};
       }},
      {"toggle off drops the blank pattern", [] { dm::DrumMachine m; m.pattern_mut(3).lanes[0].put(step(5)); return m; },
       cmd(R"({"kind":"toggle","pattern":3,"voice":0,"step":5})"), at(3), [](auto& m) { return m.patterns.empty(); }},
      {"toggle step 64", plain, cmd(R"({"kind":"toggle","pattern":0,"voice":0,"step":64})"), none},
      {"toggle pattern 128", plain, cmd(R"({"kind":"toggle","pattern":128,"voice":0,"step":1})"), none},
      {"toggle voice 12", plain, cmd(R"({"kind":"toggle","pattern":0,"voice":12,"step":1})"), none},
      {"paint keeps existing steps", with_steps, cmd(R"({"kind":"paint","pattern":0,"voice":0,"steps":[2,70,4],"on":true})"),
       at(0), [](auto& m) {
         // Step 2 is inserted in order, 70 is skipped without refusing the rest, and step 4 keeps
         // its velocity of 0.3 although it is in the painted list. The lane then reads 1, 2, 4, 6,
         // which puts the old step 4 at index 2.
         const auto& s = lane(m, 0, 0).steps;
         return s.size() == 4 && s[1] == step(2) && s[2].velocity == 0.3;
       }},
      {"paint bounds velocity", plain, cmd(R"({"kind":"paint","pattern":0,"voice":0,"steps":[1],"on":true,"velocity":1.7})"),
       at(0), [](auto& m) { return lane(m, 0, 0).steps[0].velocity == 1.0; }},
      {"setSteps rounds and bounds", with_steps,
       cmd(R"({"kind":"setSteps","pattern":0,"voice":0,"steps":[1,2],"change":{"probability":100.5,"ratchet":0.4,"nudge":-300,"condition":{"kind":"ratio","a":3,"b":2},"velocity":0.5}})"),
       at(0), [](auto& m) {
         // The command names steps 1 and 2, but the lane has no step 2 and none is created, so the
         // size stays 3. The values for step 1 are brought into range and not refused: probability
         // 100.5 becomes 100, ratchet 0.4 becomes 1 and nudge -300 becomes -230. The condition of
         // 3 out of 2 turns into always.
         const auto& s = lane(m, 0, 0).steps;
         return s.size() == 3 && s[0].probability == 100 && s[0].ratchet == 1 && s[0].nudge == -230 &&
                s[0].condition.is_always() && s[0].velocity == 0.5;
       }},
      {"setSteps probability 2.5 rounds to 3", with_steps,
       cmd(R"({"kind":"setSteps","pattern":0,"voice":0,"steps":[1,6],"change":{"probability":2.5}})"), at(0),
       [](auto& m) { return lane(m, 0, 0).steps[0].probability == 3; }},
      {"setSteps probability -2.5 gives 0", with_steps,
       cmd(R"({"kind":"setSteps","pattern":0,"voice":0,"steps":[1],"change":{"probability":-2.5}})"), at(0),
       [](auto& m) { return lane(m, 0, 0).steps[0].probability == 0; }},
      {"setLock bounds tune", with_steps, cmd(R"({"kind":"setLock","pattern":0,"voice":0,"steps":[1],"param":"tune","value":30})"),
       at(0), [](auto& m) { return lane(m, 0, 0).steps[0].locks.tune == 24.0; }},
      {"setLock without a value on no lock", with_steps,
       cmd(R"({"kind":"setLock","pattern":0,"voice":0,"steps":[1],"param":"tune"})"), none},
      {"clearLocks voice 12", with_steps, cmd(R"({"kind":"clearLocks","pattern":0,"voice":12})"), none},
      {"clearLocks every lane", [] {
         // Sets locks on lanes 0 and 7, because a command without a voice has to reach past the
         // first lane.
         dm::DrumMachine m = with_steps();
         m.patterns[0].lanes[0].steps[0].locks.pan = 0.5;
         m.patterns[0].lanes[7].put(step(2));
         m.patterns[0].lanes[7].steps[0].locks.tune = 3.0;
         return m;
       }, cmd(R"({"kind":"clearLocks","pattern":0})"), at(0),
       [](auto& m) { return lane(m, 0, 0).steps[0].locks.is_empty() && lane(m, 0, 7).steps[0].locks.is_empty(); }},
      {"setLane length 65", with_steps, cmd(R"({"kind":"setLane","pattern":0,"voice":0,"change":{"length":65}})"), none},
      {"setLane rate 3", with_steps, cmd(R"({"kind":"setLane","pattern":0,"voice":0,"change":{"rate":3}})"), none},
      {"setLane swing 40", with_steps, cmd(R"({"kind":"setLane","pattern":0,"voice":0,"change":{"swing":40}})"), none},
      {"setLane length 0 and rate 1 clear", [] {
         // Both fields start out set, since length 0 and rate 1 must remove them and not be stored
         // as values. For a whole pattern, by contrast, length 0 is refused.
         dm::DrumMachine m = with_steps();
         m.patterns[0].lanes[0].length = 8;
         m.patterns[0].lanes[0].rate = 2.0;
         return m;
       }, cmd(R"({"kind":"setLane","pattern":0,"voice":0,"change":{"length":0,"rate":1}})"), at(0),
       [](auto& m) { return !lane(m, 0, 0).length && !lane(m, 0, 0).rate; }},
      {"setLaneSteps replaces", with_steps,
       cmd(R"({"kind":"setLaneSteps","pattern":0,"voice":0,"steps":[{"at":9}],"rate":1.5})"), at(0),
       [](auto& m) { return lane(m, 0, 0).steps == std::vector<dm::Step>{step(9)} && lane(m, 0, 0).rate == 1.5; }},
      {"setLaneSteps rate 1.25", with_steps,
       cmd(R"({"kind":"setLaneSteps","pattern":0,"voice":0,"steps":[{"at":9}],"rate":1.25})"), none},
      {"setAccent already set", [] { dm::DrumMachine m = with_steps(); m.patterns[0].accents = {3}; return m; },
       cmd(R"({"kind":"setAccent","pattern":0,"step":3,"on":true})"), none},
      {"setAccent clear unset", with_steps, cmd(R"({"kind":"setAccent","pattern":0,"step":3,"on":false})"), none},
      {"setAccent inserts sorted", [] { dm::DrumMachine m = with_steps(); m.patterns[0].accents = {1, 9}; return m; },
       cmd(R"({"kind":"setAccent","pattern":0,"step":3,"on":true})"), at(0),
       [](auto& m) { return m.patterns[0].accents == std::vector<std::uint8_t>{1, 3, 9}; }},
      {"setVoice choke 9 and level 2", plain, cmd(R"({"kind":"setVoice","voice":4,"change":{"choke":9,"level":2}})"),
       unslotted, [](auto& m) { return m.voices[4].level == 1.0 && m.voices[4].choke == 1; }},
      {"setVoice voice 12", plain, cmd(R"({"kind":"setVoice","voice":12,"change":{"level":0.1}})"), none},
      {"setSample shares one entry", [] {
         // The pool already holds this hash under the name "kick". The command sends it as " kick
         // ", and the blanks must not produce a second entry: voice 3 ends up at pool index 0
         // beside voice 0.
         dm::DrumMachine m;
         m.place_sample(0, dm::PadSample::make(hash_a, "kick"));
         return m;
       }, cmd(R"({"kind":"setSample","voice":3,"sample":{"hash":")" + hash_a + R"(","name":" kick "}})"), unslotted,
       [](auto& m) { return m.samples.size() == 1 && m.voices[3].sample == 0 && m.voices[0].sample == 0; }},
      {"setSample taken off the last voice empties the pool", [] {
         // Voice 0 is the only user of this entry, so a setSample command that carries no sample
         // must also remove the entry from the pool.
         dm::DrumMachine m;
         m.place_sample(0, dm::PadSample::make(hash_a, "kick"));
         return m;
       }, cmd(R"({"kind":"setSample","voice":0})"), unslotted, [](auto& m) { return m.samples.empty(); }},
      {"setSample with an upper-case hash", plain,
       cmd(R"({"kind":"setSample","voice":0,"sample":{"hash":")" + std::string(64, 'A') + R"(","name":"k"}})"), none},
      {"setStrip bounds", plain, cmd(R"({"kind":"setStrip","change":{"level":-80,"pan":1.5}})"), unslotted,
       [](auto& m) { return m.strip.level == -60.0 && m.strip.pan == 1.0; }},
      {"setFillEvery 1", plain, cmd(R"({"kind":"setFillEvery","bars":1})"), none},
      {"setFillEvery 65", plain, cmd(R"({"kind":"setFillEvery","bars":65})"), none},
      {"setFillEvery 64", plain, cmd(R"({"kind":"setFillEvery","bars":64})"), unslotted},
      {"setFillEvery none clears", [] { dm::DrumMachine m; m.fill_every = 2; return m; },
       cmd(R"({"kind":"setFillEvery"})"), unslotted, [](auto& m) { return !m.fill_every; }},
      {"setAccentAmount 1.5", plain, cmd(R"({"kind":"setAccentAmount","amount":1.5})"), unslotted,
       [](auto& m) { return m.accent == 1.0; }},
      {"recordHit through apply", plain, cmd(R"({"kind":"recordHit","pad":0,"velocity":1})"), none},
      {"setSeed to the same seed", plain, cmd(R"({"kind":"setSeed","seed":24301})"), none},
      {"select the selected", plain, cmd(R"({"kind":"select","pattern":0})"), none},
      {"select 127", plain, cmd(R"({"kind":"select","pattern":127})"), at(127)},
      {"select 128", plain, cmd(R"({"kind":"select","pattern":128})"), none},
      // Pattern commands.
      {"setPattern length 0", with_steps, cmd(R"({"kind":"setPattern","pattern":0,"change":{"length":0}})"), none},
      {"setPattern length 65", with_steps, cmd(R"({"kind":"setPattern","pattern":0,"change":{"length":65}})"), none},
      {"setPattern swing 80 and length 64", with_steps,
       cmd(R"({"kind":"setPattern","pattern":0,"change":{"length":64,"swing":80}})"), at(0),
       [](auto& m) { return m.patterns[0].length == 64 && m.patterns[0].swing == 75.0; }},
      {"setPattern swing 40", with_steps, cmd(R"({"kind":"setPattern","pattern":0,"change":{"swing":40}})"), none},
      {"setName creates a named pattern", plain, cmd(R"({"kind":"setName","pattern":9,"name":"  Big \t Room "})"), at(9),
       [](auto& m) { return m.patterns.size() == 1 && m.patterns[0].name == "Big Room"; }},
      {"setName that cleans to nothing", [] { dm::DrumMachine m = with_steps(); m.patterns[0].name = "x"; return m; },
       cmd(R"({"kind":"setName","pattern":0,"name":"   "})"), at(0), [](auto& m) { return !m.patterns[0].name; }},
      {"paste to 128", plain, cmd(R"({"kind":"paste","to":128,"pattern":{"length":8}})"), none},
      {"paste replaces whole", with_steps, cmd(R"({"kind":"paste","to":0,"pattern":{"slot":5,"length":8}})"), at(0),
       [](auto& m) { return m.patterns.size() == 1 && m.patterns[0].length == 8 && lane(m, 0, 0).steps.empty(); }},
      {"duplicate into the free slot", [] {
         dm::DrumMachine m = with_steps();
         m.store(dm::Pattern::make(1));
         // A length of 8 in place of the default 16 means that slot 1 holds more than a blank
         // pattern. With slot 0 as the source, the copy lands in slot 2.
         m.pattern_mut(1).length = 8;
         return m;
       }, cmd(R"({"kind":"duplicate","from":0})"), at(2), [](auto& m) { return lane(m, 2, 0).steps.size() == 3; }},
      {"duplicate onto itself", with_steps, cmd(R"({"kind":"duplicate","from":4,"to":4})"), none},
      {"duplicate a missing slot clears the target", with_steps, cmd(R"({"kind":"duplicate","from":5,"to":0})"), at(0),
       [](auto& m) { return m.patterns.empty(); }},
      {"double", [] {
         // Lane 0 has no length of its own and follows the pattern, lane 1 has its own length of
         // 40, and lane 2 has its own length of 8, so each takes a different course when the
         // pattern is doubled.
         dm::DrumMachine m = one_lane({step(3)});
         m.patterns[0].accents = {2};
         m.patterns[0].lanes[1].length = 40;
         m.patterns[0].lanes[1].put(step(30));
         m.patterns[0].lanes[2].length = 8;
         m.patterns[0].lanes[2].put(step(1));
         // Lies past this lane's length of 8 and must not survive the doubling.
         m.patterns[0].lanes[2].put(step(10));
         return m;
       }, cmd(R"({"kind":"double","pattern":0})"), at(0), [](auto& m) {
         // The pattern grows from 16 to 32, so accent 2 is repeated at 18 and step 3 at 19. Lane 1
         // would need a length of 80, past the limit of 64, and stays as it was. Lane 2 grows from
         // 8 to 16: step 1 is repeated at 9, and step 10 is dropped.
         const auto& p = m.patterns[0];
         return p.length == 32 && p.accents == std::vector<std::uint8_t>{2, 18} &&
                p.lanes[0].steps == std::vector<dm::Step>{step(3), step(19)} && p.lanes[1].length == 40 &&
                p.lanes[1].steps.size() == 1 && p.lanes[2].length == 16 &&
                p.lanes[2].steps == std::vector<dm::Step>{step(1), step(9)};
       }},
      {"double a pattern of 33", [] { dm::DrumMachine m = with_steps(); m.patterns[0].length = 33; return m; },
       cmd(R"({"kind":"double","pattern":0})"), none},
      {"clearPattern of a missing slot", plain, cmd(R"({"kind":"clearPattern","pattern":0})"), none},
      {"makeUnique", [] { dm::DrumMachine m = chained({5, 5, 5, 7}, {5, 7}); return m; },
       cmd(R"({"kind":"makeUnique","bar":1})"), at(1), [](auto& m) {
         // Bar 1 lies within a run of three bars that play slot 5, and the whole run moves to the
         // copy, not just that bar. The copy goes to slot 1 and not to the empty slot 0, because
         // slot 0 is selected and so doesn't count as free.
         return m.chain == Chain{1, 1, 1, 7} && lane(m, 1, 0).steps == std::vector<dm::Step>{step(5)};
       }},
      {"makeUnique on a gap", [] { return chained({5, std::nullopt, 5}, {5}); }, cmd(R"({"kind":"makeUnique","bar":1})"),
       none},
      {"makeUnique beyond the chain", [] { return chained({5}, {5}); }, cmd(R"({"kind":"makeUnique","bar":3})"), none},
      // Chain commands.
      {"setChain on an empty chain", plain, cmd(R"({"kind":"setChain","bar":3,"bars":2,"pattern":4})"), at(4),
       [](auto& m) { return m.chain == Chain{std::nullopt, std::nullopt, std::nullopt, 4, 4}; }},
      {"setChain past 1024", plain, cmd(R"({"kind":"setChain","bar":1023,"bars":2,"pattern":4})"), none},
      {"setChain clearing the end", [] { return chained({1, 2, 3, 4}, {}); },
       cmd(R"({"kind":"setChain","bar":2,"bars":2})"), unslotted, [](auto& m) { return m.chain == Chain{1, 2}; }},
      {"insertBars", [] { return chained({1, 2, 3}, {}); }, cmd(R"({"kind":"insertBars","bar":2,"bars":1})"), unslotted,
       [](auto& m) { return m.chain == Chain{1, 2, std::nullopt, 3}; }},
      {"insertBars at the end", [] { return chained({1, 2, 3}, {}); }, cmd(R"({"kind":"insertBars","bar":3,"bars":1})"),
       none},
      {"insertBars past the end", [] { return chained({1, 2, 3}, {}); },
       cmd(R"({"kind":"insertBars","bar":4,"bars":1})"), none},
      {"deleteBars", [] { return chained({1, 2, 3}, {}); }, cmd(R"({"kind":"deleteBars","bar":1,"bars":10})"),
       unslotted, [](auto& m) { return m.chain == Chain{1}; }},
      // Kit commands.
      {"setKit with a digit first", plain, cmd(R"({"kind":"setKit","kit":"9kit"})"), none},
      {"setKit with a blank", plain, cmd(R"({"kind":"setKit","kit":"my kit"})"), none},
      {"setKit records a stock source", plain, cmd(R"({"kind":"setKit","kit":"vorn-kit-boom"})"), unslotted,
       [](auto& m) {
         // The stored hash must equal the kit hash computed after the command, which is why
         // kit_changed has to be false straight afterwards.
         return m.kit == "vorn-kit-boom" && m.kit_source->kind == dm::KitSource::Kind::Stock &&
                m.kit_source->sound_hash == m.kit_hash() && !m.kit_changed();
       }},
      {"keepKit with an empty id", plain, cmd(R"({"kind":"keepKit","id":""})"), none},
  };
  for (const Case& c : cases) {
    dm::DrumMachine m = c.machine();
    // Kept so that a command which reports nothing can be shown to have left no partial edit
    // behind.
    const dm::DrumMachine before = m;
    const auto report = m.apply(c.command);
    EXPECT_EQ(report, c.report) << c.what;
    // Goes by the actual report and not the expected one, so a row whose report is wrong is still
    // checked for a state that fits what apply returned.
    if (!report) {
      EXPECT_EQ(m, before) << c.what;
    } else {
      EXPECT_TRUE(c.holds(m)) << c.what << ": " << text(m);
    }
    // The reader drops blank patterns, unused samples and empty bars at the end of the chain. An
    // edit that left one of these in the machine would make the copy read back differ from it.
    EXPECT_EQ(*dm::DrumMachine::read(J(text(m))), m) << c.what;
  }
}

// Makes all 128 slots count as taken in three ways: slot 0 is selected, 1 to 63 hold patterns, and
// 64 to 127 are only named in the chain. With nowhere to put the copy, a duplicate without a
// target must do nothing.
TEST(DrumApply, FreeSlotAndFullMachine) {
  dm::DrumMachine m;
  m.selected = 0;
  for (std::uint16_t s = 1; s < 64; ++s) m.pattern_mut(s).length = 8;
  for (std::uint16_t s = 64; s < 128; ++s) m.chain.push_back(s);
  EXPECT_FALSE(m.free_slot());
  const dm::DrumMachine before = m;
  EXPECT_FALSE(m.apply(cmd(R"({"kind":"duplicate","from":1})")));
  EXPECT_EQ(m, before);
}

namespace {

// Writes one voice of a kit as JSON. `sample` is inserted as raw JSON, so it must be a complete
// object; when it is empty, the key is left out altogether.
std::string kit_voice(double level, int choke, const std::string& sample = "") {
  return R"({"level":)" + std::to_string(level) + R"(,"pan":0,"tune":0,"decay":0.5,"tone":0.5,"drive":0,"choke":)" +
         std::to_string(choke) + (sample.empty() ? "" : R"(,"sample":)" + sample) + "}";
}

// Joins the voices into a loadKit command without checking how many there are, which lets a test
// send 11. A null id leaves the key out, and the machine then has no kit source after the load.
E load_kit(const std::vector<std::string>& voices, const char* id = nullptr) {
  std::string list;
  for (const auto& v : voices) list += (list.empty() ? "" : ",") + v;
  return cmd(R"({"kind":"loadKit","sound":{"kit":"user-kit","voices":[)" + list + "]}" +
             (id ? std::string(R"(,"id":")") + id + "\"" : "") + "}");
}

}  // namespace

TEST(DrumApply, LoadKit) {
  std::vector<std::string> voices(12, kit_voice(0.5, 0));
  voices[3] = kit_voice(0.5, 12, R"({"hash":")" + hash_a + R"(","name":"snare"})");
  dm::DrumMachine m;
  // Mute is not part of a kit voice, so loading a kit must leave this setting alone.
  m.voices[1].mute = true;
  ASSERT_EQ(m.apply(load_kit(voices)), unslotted);
  EXPECT_EQ(m.kit, "user-kit");
  // A choke of 12 is brought down to 8 here, whereas setVoice with a choke of 9 keeps the voice's
  // old value.
  EXPECT_EQ(m.voices[3].choke, 8);
  EXPECT_EQ(m.voices[3].sample, 0);
  EXPECT_TRUE(m.voices[1].mute);
  EXPECT_FALSE(m.kit_source);
  // The voices are the same as in the first load, so the change reported here comes from the id,
  // which makes the kit source a saved one.
  ASSERT_EQ(m.apply(load_kit(voices, "saved-1")), unslotted);
  EXPECT_EQ(m.kit_source, (dm::KitSource{dm::KitSource::Kind::Saved, "saved-1", m.kit_hash()}));

  const dm::DrumMachine before = m;
  // A kit has to bring exactly as many voices as the machine has; 11 are refused, not filled up to
  // 12.
  EXPECT_FALSE(m.apply(load_kit(std::vector<std::string>(11, kit_voice(0.1, 0)))));
  // Refused at the eighth kit voice: the seven before it leave no trace.
  std::vector<std::string> bad(12, kit_voice(0.1, 0));
  // The other voices have level 0.1 where the loaded kit has 0.5, so any voice written before the
  // refusal would show up in the comparison.
  bad[7] = kit_voice(0.1, 0, R"({"hash":"short","name":"x"})");
  EXPECT_FALSE(m.apply(load_kit(bad)));
  EXPECT_EQ(m, before);
}

TEST(DrumApply, PlaceReference) {
  // Carries slot 0, but where that slot is in use the edit stores it under a free slot and reports
  // that one.
  dm::Pattern incoming = dm::Pattern::make(0);
  incoming.lanes[0].put(step(2));
  dm::DrumMachine song = chained(Chain(8, std::uint16_t{0}), {0});
  song.mode = dm::Mode::Song;
  // In song mode with no bar given, the pattern is added after the last bar: 8 bars plus 4 make
  // 12, and bar 8 is the first to play slot 1.
  auto report = song.apply(E{E::PlaceReference{incoming, std::nullopt, 4, 0}});
  ASSERT_EQ(report, at(1));
  EXPECT_EQ(song.chain.size(), 12u);
  EXPECT_EQ(song.chain[8], 1);
  EXPECT_EQ(song.selected, 1);
  // 1022 bars plus 4 would make 1026, more than the 1024 a chain can hold, so the edit is refused.
  dm::DrumMachine full = chained(Chain(1022, std::uint16_t{0}), {0});
  full.mode = dm::Mode::Song;
  EXPECT_FALSE(full.apply(E{E::PlaceReference{incoming, std::nullopt, 4, 0}}));

  // Giving a bar while in pattern mode switches the machine to song mode and builds a chain. The
  // new pattern takes bars 0 and 1, and the previously selected slot 0 fills the rest up to the
  // last value in the command, 4.
  dm::DrumMachine pattern_mode = chained({}, {0});
  report = pattern_mode.apply(E{E::PlaceReference{incoming, 0, 2, 4}});
  ASSERT_EQ(report, at(1));
  EXPECT_EQ(pattern_mode.mode, dm::Mode::Song);
  EXPECT_EQ(pattern_mode.chain, (Chain{1, 1, 0, 0}));
  EXPECT_EQ(pattern_mode.selected, 1);

  // Without a bar in pattern mode nothing is chained. The selected slot 0 is empty here, so the
  // pattern goes straight into it and the mode stays as it was.
  dm::DrumMachine quiet;
  report = quiet.apply(E{E::PlaceReference{incoming, std::nullopt, 2, 4}});
  ASSERT_EQ(report, at(0));
  EXPECT_TRUE(quiet.chain.empty());
  EXPECT_EQ(quiet.mode, dm::Mode::Pattern);
  EXPECT_EQ(lane(quiet, 0, 0).steps.size(), 1u);
}
