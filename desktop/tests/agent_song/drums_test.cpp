/*
 * Exercises the drum tools as a client sees them: a Live fixture sends each request, and the JSON
 * reply is compared with the exact members, values and error texts expected. Writes are checked by
 * reading the song back, and the song's revision ties the two together: it rises when a pattern is
 * placed and must stand still on a refusal. The two long case tables each run against a single
 * Live, so an accepted case leaves its change in the song for the cases after it.
 */
#include "desktop/src/agent_song/drums.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/tests/agent_song/live.h"

namespace {

namespace json = vorn_base::json;
using vorn_desktop_test::Live;

// Leaves out velocity, nudge and the other members, so reading the hit back shows the values the
// tool filled in.
json::Value hit(int voice, int step) { return json::Value{{"voice", voice}, {"step", step}}; }

// Hit index 1 is the one on step 4, which the refusal cases alter; step 0 is the occupied step
// that the step changes start from.
json::Value four_on_the_floor() {
  json::Value hits = json::Value::array();
  for (int step : {0, 4, 8, 12}) hits.push_back(hit(0, step));
  return json::Value{{"length", 16}, {"hits", hits}};
}

// A pattern of `length` steps with hits on every voice of the first `count`
// positions, voice by voice.
json::Value filled(int length, int count) {
  json::Value hits = json::Value::array();
  // With length 64, i = 65 gives voice 1, step 1. Past 12 * length the voices start again: i = 768
  // gives voice 0, step 0, a repeat of the first hit.
  for (int i = 0; i < count; ++i) hits.push_back(hit(i / length % 12, i % length));
  return json::Value{{"length", length}, {"hits", hits}};
}

TEST(LiveDrums, ANewSongReadsTheDefaultMachineInItsOrder) {
  Live live;
  const auto read = live.result("get_song_drums");
  // The expected names are in the reply's own order, not sorted, so moving a member fails this as
  // surely as dropping one.
  EXPECT_EQ(vorn_desktop_test::member_names(read),
            (std::vector<std::string>{"tempo", "kit", "voices", "mode", "selected", "chain", "patterns", "pattern",
                                      "hits", "playable", "song_id", "session", "revision"}));
  EXPECT_EQ(read["kit"], "vorn-kit-basement");
  EXPECT_EQ(read["voices"], (json::Value::array({"kick", "rim", "snare", "clap", "closed hat", "open hat", "low tom",
                                                 "mid tom", "high tom", "crash", "ride", "percussion"})));
  EXPECT_EQ(read["mode"], "pattern");
  EXPECT_EQ(read["pattern"]["length"], 16);
  EXPECT_EQ(read["hits"], json::Value::array());
  EXPECT_EQ(read["playable"], false);
  EXPECT_EQ(read["session"], live.endpoint->id());
  EXPECT_TRUE(read["revision"].is_number_unsigned());

  struct Case {
    json::Value slot;
    bool accepted;
  };
  // Slots end at 127. The fraction, the string and the explicit null are refused with the same
  // text as a number out of range, although leaving slot out, as above, is accepted.
  for (const auto& c :
       std::vector<Case>{{127, true}, {128, false}, {-1, false}, {1.5, false}, {nullptr, false}, {"3", false}}) {
    const auto reply = live.call(vorn_desktop_test::tool("get_song_drums", {{"slot", c.slot}}));
    if (c.accepted) {
      EXPECT_EQ(reply["result"]["pattern"]["slot"], c.slot);
    } else {
      EXPECT_EQ(reply, (json::Value{{"error", "Invalid drum slot."}})) << json::dump(c.slot);
    }
  }
}

TEST(LiveDrums, APlacedPatternIsInTheSongAndInItsSavedFile) {
  Live live;
  const auto before = live.result("get_song_drums");
  const auto put = live.result("put_song_drums", live.identity({{"pattern", four_on_the_floor()}}));
  EXPECT_EQ(vorn_desktop_test::member_names(put),
            (std::vector<std::string>{"revision", "slot", "bars", "tempo", "song_id", "session"}));
  EXPECT_EQ(put["bars"], 1);
  EXPECT_GT(put["revision"].get<std::uint64_t>(), before["revision"].get<std::uint64_t>());
  // The request named no slot, so the one to read comes from the reply.
  const auto after = live.result("get_song_drums", {{"slot", put["slot"]}});
  EXPECT_EQ(after["revision"], put["revision"]);
  EXPECT_EQ(after["playable"], true);
  std::vector<int> steps;
  for (const auto& h : after["hits"]) {
    EXPECT_EQ(vorn_desktop_test::member_names(h),
              (std::vector<std::string>{"voice", "step", "velocity", "nudge", "probability", "ratchet"}));
    EXPECT_EQ(h["voice"], 0);
    // The hits were sent without a velocity, so 0.8 is what the tool supplies.
    EXPECT_EQ(h["velocity"], 0.8);
    steps.push_back(h["step"].get<int>());
  }
  EXPECT_EQ(steps, (std::vector<int>{0, 4, 8, 12}));
  // Saved at once: the open song's file holds the pattern.
  const std::string saved = vorn_desktop_test::read_file(live.s.data.path / "current-loop.json");
  // jq reads the file independently of the program's own JSON code: it picks the pattern with this
  // slot and prints the `at` of each step in lane 0, on one line because of -c.
  const std::string command = "jq -c '[.drums.patterns[] | select(.slot == " + json::dump(put["slot"]) +
                              ") | .lanes[0].steps[].at]' " + (live.s.data.path / "current-loop.json").string();
  FILE* jq = ::popen(command.c_str(), "r");
  // popen succeeds even when the shell finds no jq; the output is then empty and the comparison
  // below fails.
  ASSERT_NE(jq, nullptr);
  char buffer[256] = {};
  const std::string got(buffer, std::fread(buffer, 1, sizeof buffer - 1, jq));
  ::pclose(jq);
  EXPECT_EQ(got, "[0,4,8,12]\n") << saved.substr(0, 2000);
}

TEST(LiveDrums, APatternOutsideItsRulesIsRefusedAndNothingChanges) {
  Live live;
  const std::string size = "Use 1\u201364 sixteenth-note steps and at least one hit within those steps.";
  const std::string bad_hit = " has an invalid step, velocity, timing, or duplicate voice/step.";
  // Takes the pattern by value and sets one member of hit index 1, adding it if absent. The
  // refusals name the hit by the same zero-based index, hence "Hit 1".
  auto with = [](json::Value pattern, std::string_view key, json::Value value) {
    pattern["hits"][1][std::string(key)] = std::move(value);
    return pattern;
  };
  struct Case {
    const char* what;
    json::Value arguments;
    std::string error;  // empty: accepted
  };
  // 64 steps on 12 voices make 768 hits, a full pattern. Hit 769 would also repeat the first one,
  // but the size message shows that the count is judged earlier. Steps run from 0, so step 16 is
  // already outside a length of 16. A hit may be an array with null for a value not given, but all
  // four places must be there. A start_bar of 1.0 is refused although it equals a valid bar.
  const std::vector<Case> cases{
      {"768 hits", {{"pattern", filled(64, 768)}}, ""},
      {"769 hits", {{"pattern", filled(64, 769)}}, size},
      {"no hits", {{"pattern", {{"length", 16}, {"hits", json::Value::array()}}}}, size},
      {"65 steps", {{"pattern", filled(65, 1)}}, size},
      {"17 steps", {{"pattern", filled(17, 1)}}, ""},
      {"a second hit on a voice and step", {{"pattern", with(four_on_the_floor(), "step", 0)}}, "Hit 1" + bad_hit},
      {"velocity 0", {{"pattern", with(four_on_the_floor(), "velocity", 0)}}, ""},
      {"velocity 1", {{"pattern", with(four_on_the_floor(), "velocity", 1)}}, ""},
      {"velocity 1.0001", {{"pattern", with(four_on_the_floor(), "velocity", 1.0001)}}, "Hit 1" + bad_hit},
      {"nudge -230", {{"pattern", with(four_on_the_floor(), "nudge", -230)}}, ""},
      {"nudge 230", {{"pattern", with(four_on_the_floor(), "nudge", 230)}}, ""},
      {"nudge 231", {{"pattern", with(four_on_the_floor(), "nudge", 231)}}, "Hit 1" + bad_hit},
      {"a step past the length", {{"pattern", with(four_on_the_floor(), "step", 16)}}, "Hit 1" + bad_hit},
      {"voice 12", {{"pattern", with(four_on_the_floor(), "voice", 12)}}, "Unknown voice in hit 1."},
      {"a capitalised member",
       {{"pattern", with(four_on_the_floor(), "Velocity", 1)}},
       "Invalid pattern: unknown field `Velocity`, expected one of `voice`, `step`, `velocity`, `nudge`"},
      {"a hit as an array", {{"pattern", {{"length", 16}, {"hits", {{0, 0, nullptr, nullptr}}}}}}, ""},
      {"a short hit array",
       {{"pattern", {{"length", 16}, {"hits", {{0, 0}}}}}},
       "Invalid pattern: invalid length 2, expected struct Hit with 4 elements"},
      {"no pattern", json::Value::object(), "Invalid pattern: invalid type: null, expected struct InputPattern"},
      {"a blank name",
       {{"pattern", {{"length", 16}, {"hits", {hit(0, 0)}}, {"name", " \t "}}}},
       "The pattern name is empty."},
      {"start_bar 0", {{"pattern", four_on_the_floor()}, {"start_bar", 0}}, "Invalid starting bar."},
      {"start_bar 1", {{"pattern", four_on_the_floor()}, {"start_bar", 1}}, ""},
      {"start_bar 1024", {{"pattern", four_on_the_floor()}, {"start_bar", 1024}}, ""},
      {"start_bar 1025", {{"pattern", four_on_the_floor()}, {"start_bar", 1025}}, "Invalid starting bar."},
      {"start_bar 1.0", {{"pattern", four_on_the_floor()}, {"start_bar", 1.0}}, "Invalid starting bar."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Read anew for each case, since accepted cases change the song.
    const auto before = live.result("get_song_drums");
    const auto reply = live.call(vorn_desktop_test::tool("put_song_drums", live.identity(c.arguments)));
    if (c.error.empty()) {
      ASSERT_TRUE(json::find(reply, "result")) << json::dump(reply);
      // A bar is 16 steps, so the 17th makes the pattern take up a second one.
      if (std::string(c.what) == "17 steps") {
        EXPECT_EQ(reply["result"]["bars"], 2);
      }
    } else {
      EXPECT_EQ(reply, (json::Value{{"error", c.error}}));
      EXPECT_EQ(live.result("get_song_drums")["revision"], before["revision"]);
    }
  }
}

TEST(LiveDrums, StepChangesApplyTogetherOrNotAtAll) {
  Live live;
  const auto put = live.result("put_song_drums", live.identity({{"pattern", four_on_the_floor()}}));
  const auto slot = put["slot"];
  // Starts from voice 0, step 0, which holds a hit, and lets the given fields replace or extend
  // that. Passing step 1 thus aims at an empty step, and passing nothing leaves the bare pair that
  // the first case has refused.
  auto change = [](json::Value fields) {
    json::Value c{{"voice", 0}, {"step", 0}};
    for (const auto& [k, v] : fields.items()) c[k] = v;
    return c;
  };
  struct Case {
    const char* what;
    json::Value changes;
    std::string error;  // empty: accepted
  };
  // The first half of the failing pair would be valid alone: a velocity on the empty step 1 adds a
  // hit there, so its absence afterwards proves the pair was dropped whole. The array form gives
  // seven values for the eight fields named in the message above; the last, remove, may be left
  // out. One call may change the same step 768 times.
  const std::vector<Case> cases{
      {"only voice and step", {change({})}, "Change 0: Give a field to set, a move_to step, or remove."},
      {"ratchet 9", {change({{"ratchet", 9}})}, "Change 0: A drum step field is outside its range."},
      {"ratchet 8", {change({{"ratchet", 8}})}, ""},
      {"a move onto its own step", {change({{"move_to", 0}})}, ""},
      {"a move onto a hit",
       {change({{"move_to", 4}})},
       "Change 0: The move destination is occupied or outside the lane."},
      {"a move to the lane's end",
       {change({{"move_to", 16}})},
       "Change 0: The move destination is occupied or outside the lane."},
      {"a removal that modifies",
       {change({{"remove", true}, {"velocity", 0.5}})},
       "Change 0: A removal cannot also move or modify a hit."},
      {"a null removal", {change({{"remove", nullptr}})}, "Change 0: invalid type: null, expected a boolean"},
      {"voice 12", {change({{"voice", 12}, {"velocity", 0.5}})}, "Change 0: Unknown drum voice or step."},
      {"a capitalised member",
       {change({{"Ratchet", 2}})},
       "Change 0: unknown field `Ratchet`, expected one of `voice`, `step`, `move_to`, `velocity`, `nudge`, "
       "`probability`, `ratchet`, `remove`"},
      {"nothing to remove", {change({{"step", 1}, {"remove", true}})}, "Change 0: There is no hit to remove."},
      {"nothing to move", {change({{"step", 1}, {"move_to", 2}})}, "Change 0: There is no hit to move."},
      {"a new hit outside the lane",
       {change({{"step", 20}, {"velocity", 0.5}})},
       "Change 0: The new hit would be outside the lane."},
      {"a failing second change",
       {change({{"step", 1}, {"velocity", 0.5}}), change({{"ratchet", 9}})},
       "Change 1: A drum step field is outside its range."},
      {"an array form", {{0, 2, nullptr, 0.5, nullptr, nullptr, nullptr}}, ""},
      {"no changes", json::Value::array(), "Give 1\u2013768 step changes."},
      {"769 changes", json::Value(std::vector<json::Value>(769, change({{"velocity", 0.5}}))),
       "Give 1\u2013768 step changes."},
      {"768 changes", json::Value(std::vector<json::Value>(768, change({{"velocity", 0.5}}))), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = live.result("get_song_drums", {{"slot", slot}});
    const auto reply = live.call(
        vorn_desktop_test::tool("edit_song_drum_steps", live.identity({{"slot", slot}, {"changes", c.changes}})));
    if (c.error.empty()) {
      ASSERT_TRUE(json::find(reply, "result")) << json::dump(reply);
      EXPECT_EQ(vorn_desktop_test::member_names(reply["result"]),
                (std::vector<std::string>{"revision", "slot", "changed", "changes", "song_id", "session"}));
      // Counts the changes sent, not the steps touched: 768 changes to one step give 768.
      EXPECT_EQ(reply["result"]["changes"], c.changes.size());
    } else {
      EXPECT_EQ(reply, (json::Value{{"error", c.error}}));
      const auto after = live.result("get_song_drums", {{"slot", slot}});
      EXPECT_EQ(after["revision"], before["revision"]);
      EXPECT_EQ(after["hits"], before["hits"]);
    }
  }
  // The accepted ones are in the pattern: a ratchet of 8 at step 0 and the
  // array form's new hit at step 2.
  const auto hits = live.result("get_song_drums", {{"slot", slot}})["hits"];
  // The lane now reads 0, 2, 4, 8, 12. Index 1 would be step 1 if the failing pair had left its
  // first change behind, and step 4 if the array form had not been applied.
  ASSERT_GE(hits.size(), 2u);
  EXPECT_EQ(hits[0]["ratchet"], 8);
  EXPECT_EQ(hits[1]["step"], 2);
}

}  // namespace
