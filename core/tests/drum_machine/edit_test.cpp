/*
 * Checks how a command is read from JSON, without applying it to a machine. The first test
 * compares accepted input, written as objects or as arrays, with the command it should give, and
 * the second fixes the exact text of each refusal. Numbers are limited here only by their integer
 * type: voice 255 and pattern 65535 both read, and it is left to apply to refuse them.
 */
#include <gtest/gtest.h>

#include "core/src/drum_machine/edit.h"
#include "core/tests/drum_machine/fixtures.h"

using namespace drum_test;
using E = dm::DrumEdit;

namespace {

// Reads a command that is expected to be valid. After a failure it returns a SetSeed command, so
// the caller's comparison still runs.
dm::DrumEdit edit(std::string_view text) {
  auto e = E::read(J(text));
  EXPECT_TRUE(e) << text << ": " << (e ? "" : e.error());
  return e ? *e : E{E::SetSeed{}};
}

// Returns the error text of a command that must not read. If it does read, the empty result also
// fails the caller's comparison with the expected text.
std::string refusal(std::string_view text) {
  auto e = E::read(J(text));
  EXPECT_FALSE(e) << text;
  return e ? "" : e.error();
}

}  // namespace

TEST(DrumEdit, ReadsObjectsAndArrays) {
  EXPECT_EQ(edit(R"({"kind":"toggle","pattern":0,"voice":3,"step":15})").command, E::Command(E::Toggle{0, 3, 15}));
  // The kind may come after the fields, so the reader can't rely on having seen it first.
  EXPECT_EQ(edit(R"({"pattern":0,"voice":3,"step":15,"kind":"toggle"})").command, E::Command(E::Toggle{0, 3, 15}));
  // A key that the command doesn't use, here `steps`, is ignored and not refused.
  EXPECT_EQ(edit(R"({"kind":"double","pattern":2,"steps":[1]})").command, E::Command(E::Double{2}));
  // The kind may also be a number, which is the command's position in the list of names: 0 is
  // toggle and 30 is recordHit.
  EXPECT_EQ(edit(R"({"kind":0,"pattern":1,"voice":2,"step":3})").command, E::Command(E::Toggle{1, 2, 3}));
  // With only pad and velocity given, the other fields take their defaults: sixteenth, 1.0 and
  // false.
  EXPECT_EQ(edit(R"({"kind":30,"pad":1,"velocity":1})").command,
            E::Command(E::RecordHit{1, 1.0, dm::Quantize::Sixteenth, 1.0, false}));
  EXPECT_EQ(edit(R"({"kind":"paint","pattern":0,"voice":1,"steps":[],"on":true})").command,
            E::Command(E::Paint{0, 1, {}, true, std::nullopt}));
  // A null velocity counts as not given, and the repeated step 3 is kept as it stands.
  EXPECT_EQ(edit(R"({"kind":"paint","pattern":0,"voice":1,"steps":[3,3],"on":true,"velocity":null})").command,
            E::Command(E::Paint{0, 1, {3, 3}, true, std::nullopt}));
  EXPECT_EQ(edit(R"({"kind":"setVoice","voice":255,"change":{}})").command, E::Command(E::SetVoice{255, {}}));
  EXPECT_EQ(edit(R"({"kind":"select","pattern":65535})").command, E::Command(E::Select{65535}));
  EXPECT_EQ(edit(R"({"kind":"setSeed","seed":4294967295})").command, E::Command(E::SetSeed{4294967295u}));
  EXPECT_EQ(edit(R"({"kind":"setLock","pattern":0,"voice":0,"steps":[1],"param":"tune"})").command,
            E::Command(E::SetLock{0, 0, {1}, dm::LockParam::Tune, std::nullopt}));
  // The parameter may also be written as a map with one key, whose value is null.
  EXPECT_EQ(edit(R"({"kind":"setLock","pattern":0,"voice":0,"steps":[1],"param":{"pan":null},"value":2})").command,
            E::Command(E::SetLock{0, 0, {1}, dm::LockParam::Pan, 2.0}));
  EXPECT_EQ(edit(R"({"kind":"setSteps","pattern":0,"voice":0,"steps":[1],"change":{}})").command,
            E::Command(E::SetSteps{0, 0, {1}, {}}));
  // In the array form the kind comes first and the fields follow in their declared order.
  EXPECT_EQ(edit(R"(["double",2])").command, E::Command(E::Double{2}));
  // An optional field at the end may be missing from the array.
  EXPECT_EQ(edit(R"(["setName",1])").command, E::Command(E::SetName{1, std::nullopt}));
  EXPECT_EQ(edit(R"([12,5])").command, E::Command(E::Double{5}));
  // A change may be an array too, read by position: -3 is the level, null leaves the pan alone,
  // true is the mute, and the missing fourth value leaves the solo alone.
  EXPECT_EQ(edit(R"({"kind":"setStrip","change":[-3,null,true]})").command,
            E::Command(E::SetStrip{{-3.0, std::nullopt, true, std::nullopt}}));

  // The step list is read tolerantly: the entry without a position is skipped, the others are
  // sorted, and the first step at 5 wins, which is why its velocity is 0.8 and not 0.1.
  const auto lane_steps = edit(R"({"kind":"setLaneSteps","pattern":0,"voice":0,"steps":[{"at":5},{"at":1},{"nope":1},{"at":5,"velocity":0.1}]})");
  const auto& ls = std::get<E::SetLaneSteps>(lane_steps.command);
  ASSERT_EQ(ls.steps.size(), 2u);
  EXPECT_EQ(ls.steps[0].at, 1);
  EXPECT_EQ(ls.steps[1].velocity, 0.8);
  const auto paste = edit(R"({"kind":"paste","to":4,"pattern":{"length":8}})");
  EXPECT_EQ(std::get<E::Paste>(paste.command).pattern.slot, 0);
  const auto load = edit(R"({"kind":"loadKit","sound":{"kit":"x","voices":[{"level":1,"pan":0,"tune":0,"decay":0,
      "tone":0,"drive":0,"choke":3,"sample":{"hash":"h","name":"n"}}]}})");
  // The hash "h" is accepted at this point, because the form of a hash is judged only when the
  // command is applied.
  EXPECT_EQ(std::get<E::LoadKit>(load.command).sound.voices.at(0).sample, (dm::PadSample{"h", "n"}));
}

TEST(DrumEdit, RefusalTexts) {
  std::string all;
  // The order matters twice: it is the order in which the error text lists the names, and the
  // positions are the numeric kinds. A new command in the middle would shift the numbers after it.
  for (const char* k : {"toggle", "paint", "setSteps", "setLock", "setVoice", "setLane", "setLaneSteps", "setPattern",
                        "setName", "setAccent", "paste", "duplicate", "double", "clearVoice", "clearLocks",
                        "clearPattern", "setMode", "select", "setKit", "setSample", "loadKit", "keepKit",
                        "setAccentAmount", "setFillEvery", "setSeed", "setStrip", "setChain", "insertBars",
                        "deleteBars", "makeUnique", "recordHit"}) {
    all += std::string(all.empty() ? "" : ", ") + "`" + k + "`";
  }
  struct Case {
    const char* doc;
    std::string text;
  };
  // Where several fields are wrong, the first one in the document is reported: a step of "x" ahead
  // of a pattern of true. The lengths in the array errors leave out the kind, so ["toggle",1] has
  // length 1. A number written as 2e0 counts as floating point and is refused for an integer
  // field, even though its value is whole.
  const Case cases[] = {
      {R"({"kind":"Toggle"})", "unknown variant `Toggle`, expected one of " + all},
      {R"({"kind":31})", "invalid value: integer `31`, expected variant index 0 <= i < 31"},
      {R"({"kind":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"kind":2.0})", "invalid type: floating point `2.0`, expected variant identifier"},
      {R"({"kind":null})", "invalid type: null, expected variant identifier"},
      {R"({"pattern":1})", "missing field `kind`"},
      {R"([])", "missing field `kind`"},
      {R"("toggle")", "invalid type: string \"toggle\", expected internally tagged enum DrumEdit"},
      {R"(["double"])", "invalid length 0, expected struct variant DrumEdit::Double with 1 element"},
      {R"(["double",2,3])", "invalid length 2, expected 1 element in sequence"},
      {R"(["toggle",1])", "invalid length 1, expected struct variant DrumEdit::Toggle with 3 elements"},
      {R"({"kind":"toggle","pattern":0,"step":1})", "missing field `voice`"},
      {R"({"kind":"toggle","pattern":0,"voice":256,"step":1})", "invalid value: integer `256`, expected u8"},
      {R"({"kind":"select","pattern":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"kind":"toggle","pattern":0,"voice":1,"step":2.0})", "invalid type: floating point `2.0`, expected u8"},
      {R"({"kind":"toggle","pattern":0,"voice":1,"step":2e0})", "invalid type: floating point `2.0`, expected u8"},
      {R"({"kind":"toggle","pattern":0,"voice":1,"step":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"kind":"toggle","pattern":0,"voice":1,"step":null})", "invalid type: null, expected u8"},
      {R"({"kind":"toggle","step":"x","pattern":true})", "invalid type: string \"x\", expected u8"},
      {R"({"kind":"recordHit","pad":1,"velocity":1,"strength":null})", "invalid type: null, expected f64"},
      {R"({"kind":"recordHit","pad":1,"velocity":1,"quantize":"eighth"})",
       "unknown variant `eighth`, expected one of `off`, `sixteenth`, `thirtySecond`, `triplet`"},
      {R"({"kind":"setMode","mode":"Song"})", "unknown variant `Song`, expected `pattern` or `song`"},
      {R"({"kind":"setLock","pattern":0,"voice":0,"steps":[1],"param":"cutoff"})",
       "unknown variant `cutoff`, expected one of `tune`, `decay`, `tone`, `drive`, `level`, `pan`"},
      {R"({"kind":"setLock","pattern":0,"voice":0,"steps":[1],"param":"Tune"})",
       "unknown variant `Tune`, expected one of `tune`, `decay`, `tone`, `drive`, `level`, `pan`"},
      {R"({"kind":"setLock","pattern":0,"voice":0,"steps":[1],"param":{"tune":null,"pan":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"kind":"setLock","pattern":0,"voice":0,"steps":[1],"param":3})",
       "invalid type: integer `3`, expected string or map"},
      {R"({"kind":"paint","pattern":0,"voice":0,"steps":[1,300],"on":true})",
       "invalid value: integer `300`, expected u8"},
      {R"({"kind":"paint","pattern":0,"voice":0,"steps":{},"on":1})", "invalid type: map, expected a sequence"},
      {R"({"kind":"paint","pattern":0,"voice":0,"steps":[],"on":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"kind":"setKit","kit":5})", "invalid type: integer `5`, expected a string"},
      {R"({"kind":"setVoice","voice":0,"change":5})", "invalid type: integer `5`, expected struct VoiceChange"},
      {R"({"kind":"setSteps","pattern":0,"voice":0,"steps":[],"change":{"flam":1}})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"kind":"paste","to":1,"pattern":{"slot":200}})", "invalid drum pattern"},
      {R"({"kind":"paste","to":1,"pattern":null})", "invalid drum pattern"},
      {R"({"kind":"setLaneSteps","pattern":0,"voice":0,"steps":5})", "invalid type: integer `5`, expected a sequence"},
      {R"({"kind":"setSample","voice":0,"sample":{"hash":"h"}})", "missing field `name`"},
      {R"({"kind":"loadKit","sound":{"kit":"x"}})", "missing field `voices`"},
      {R"({"kind":"loadKit","sound":{"kit":"x","voices":[{"level":1}]}})", "missing field `pan`"},
  };
  // Compares the whole text and not just the fact of a refusal, so any change in wording has to be
  // made here as well.
  for (const Case& c : cases) EXPECT_EQ(refusal(c.doc), c.text) << c.doc;
}
