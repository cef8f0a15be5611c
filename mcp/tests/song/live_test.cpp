/*
 * Checks how a song track is turned into what the render needs to sound as it does in the app.
 * Most tests write the two app files, read them back, build a Session and its Tracks from that one
 * read, and pass a track to live(), at times after track_from_state() has laid a caller's JSON
 * over it. The result is compared as exact text: the lists of what was applied and what differs,
 * the controls and the post chain. A change of wording, order or number format in live() therefore
 * fails here. The refusals start from a bare Track and an empty Session instead.
 */
#include <gtest/gtest.h>

#include "instrument/src/rack/faces.h"
#include "instrument/src/rack/unit.h"
#include "mcp/tests/racks.h"
#include "mcp/tests/song/fixture.h"

namespace vorn_mcp::tools::song::test {
namespace {

namespace rack = vorn_instrument::rack;

// These sentences are matched whole and in order against the applied and differences lists, so a
// reworded message in live() has to be changed here as well.
const std::string master_in = "the master strip, the output make-up (+1 dB) and the true-peak limiter (-1 dBTP)";
const std::string limiter_block =
    "the limiter is the chain's limiter block at the output's ceiling and release (its look-ahead is 1.5 ms, the "
    "output's 1 ms)";
const std::string others = "the other tracks, the drums and recorded audio, which can push the shared limiter";
// In the table below each row has either a Tone entry among the applied or this text among the
// differences, never both: it stands for a Tone that neither settings nor the selected instrument
// could supply.
const std::string tone_lost =
    "a Tone, attack or release changed for this instrument while it was not selected (the app keeps those only in "
    "memory): its own defaults here";
const std::string flat = "the track's strip (flat)";
const std::string strip_moved = "the strip runs after the room here (live, before it): the same for a still strip, a "
                                "little different in the room's level";
// Expected where settings.json gives no reverb. A row whose environment comes from another
// character, on the track or on the song, has no room send at all, neither here nor as "reverb" in
// its controls.
const std::string room0 = "the song room at its send (0.00)";

// The expected post record with the master on. Only the track strip and the track rack vary; the
// members stand in the order the dump writes them, since the comparison is of text. Without
// arguments it describes a flat strip and no rack.
std::string post_with(std::string_view track = R"({"level":0.0,"pan":0.0,"eq":[0.0,0.0,0.0]})",
                      std::string_view rack = "null") {
  return R"({"rack":)" + std::string(rack) + R"(,"master_rack":null,"track":)" + std::string(track) +
         R"(,"master":{"level":0.0,"pan":0.0,"eq":[0.0,0.0,0.0]},"makeup_db":1,"limiter":{"ceiling_db":-1,"release":0.2}})";
}

// A loop document's "racks" value with one delay on the first track, using the values a new unit
// starts with. The unit is built from rack::new_unit, so the expected post rack can be taken from
// the same call and stays right if the defaults move.
std::string delay_rack() {
  auto delay = rack::new_unit("delay", {});
  Value unit = Value::object();
  unit["type"] = delay->type;
  unit["id"] = delay->id;
  Value values = Value::object();
  for (const auto& [k, v] : delay->values) values[k] = v;
  unit["values"] = std::move(values);
  return R"({"tracks": [{"units": [)" + json::dump(unit) + "]}]}";
}

// One song and what live() must give for its first track. A loop or settings of nullopt leaves
// that file out, and controls and post are compared as dumped text.
struct Case {
  std::string name;
  std::optional<std::string> loop, settings;
  std::optional<std::string> state;  // track_state, JSON text
  bool master = true;
  std::vector<std::string> applied, differences;
  std::string controls, post = post_with();
};

using LiveSource = SongTest;

// Numbers worth tracing: a brightness of 4250 comes out as 0.5 and 8500 as 1.0, attackMs 10 as
// 0.01 and releaseMs 500 as 0.5, while an attackMs of "x" is dropped and leaves the brightness
// alone to apply. A strip level of 12 dB is held at 6.0.
TEST_F(LiveSource, EachTrackAsItPlaysLive) {
  // The post record carries a rack as a bare list of unit documents, without the "units" wrapper
  // of the loop file.
  const std::string delay_doc = json::dump(Value::array({rack::new_unit("delay", {})->document()}));
  const std::string delay_name(rack::face("delay")->label);
  // Malformed input is dropped, not refused: axes of one entry or with a text in them put no x or
  // y in the controls, and a track state that is a text or a list changes nothing. With master
  // false the make-up is 0 and the master and limiter are null, but the track's own strip still
  // applies. Saved knob values go when the state names another instrument, as the last row shows
  // with organ over glass.
  const std::vector<Case> cases = {
      {"as made", R"({"tracks": 1})", std::nullopt, std::nullopt, true,
       {"track 1's instrument (glass)", room0, flat, master_in}, {tone_lost, limiter_block, others},
       R"({"reverb":0.0})"},
      {"an attitude alone, on an instrument with its own environment",
       R"({"tracks": 1, "instruments": ["vorn-bells"], "sound": {"tracks": [{"attitude": {"character": "worn-cassette"}}]}})",
       R"({"reverb": 0.25})", std::nullopt, true,
       {"track 1's instrument (vorn-bells)", "the character worn-cassette as the attitude, at the track's axes",
        "no environment: the track leaves the instrument's own out, as live", "the song room at its send (0.25)", flat,
        master_in},
       {tone_lost, limiter_block, others}, R"({"reverb":0.25})"},
      {"own with another instrument's character",
       R"({"tracks": 1, "sound": {"tracks": [{"attitude": {"character": "organ", "own": true, "axes": [0.2, 0.7]}}]}})",
       std::nullopt, std::nullopt, true, {"track 1's instrument (glass)", room0, flat, master_in},
       {"the track's attitude is \"organ\"'s own, not this instrument's: left as the definition has it", tone_lost,
        limiter_block, others},
       R"({"attitude":{"x":0.2,"y":0.7},"reverb":0.0})"},
      {"a track environment as a character, muted, with a rack",
       R"({"tracks": 1, "muted": [true], "racks": )" + delay_rack() + R"(, "sound": {"tracks": [{"environment":
          {"character": "big-hall", "axes": [0.3, 0.4], "parameters": {"size": 1}}}]}})",
       std::nullopt, std::nullopt, true,
       {"track 1's instrument (glass)", "the character big-hall as the environment, at the track's axes",
        "the environment's knobs set directly", flat, master_in, "track 1's effects rack (" + delay_name + ")"},
       {tone_lost, limiter_block, others, "the track is muted in the song: live it is silent",
        "a rack's echo or reverb rings only as long as the render's tail"},
       R"({"environment":{"x":0.3,"y":0.4},"parameters":{"size":1}})",
       post_with(R"({"level":0.0,"pan":0.0,"eq":[0.0,0.0,0.0]})", delay_doc)},
      {"the song's environment and the selected instrument's Tone",
       R"({"tracks": 1, "sound": {"environment": {"character": "cathedral", "axes": [0.1, 0.9]}}})",
       R"({"instrument": "glass", "brightness": 4250, "attackMs": 10, "releaseMs": 500})", std::nullopt, true,
       {"track 1's instrument (glass)", "the song's environment cathedral", "the Tone, attack and release as set now",
        flat, master_in},
       {"the song's environment is shared by every track live; here it runs on this instrument alone", limiter_block,
        others},
       R"({"environment":{"x":0.1,"y":0.9},"brightness":0.5,"attack":0.01,"release":0.5})"},
      {"master false, a master rack, a moved strip, a built-in's Tone left",
       R"({"tracks": 1, "racks": {"master": {"units": [{"type": "width", "id": "width", "values": {}}]}}})",
       R"({"mixer": {"track0": {"level": -3}}, "instrumentSounds": {"glass": {"brightness": 8500, "attackMs": "x"}}})",
       std::nullopt, false,
       {"track 1's instrument (glass)", room0, "the Tone, attack and release this built-in was left at",
        "the track's strip (level, pan, EQ)"},
       {strip_moved,
        "the master strip, the output make-up (+1 dB) and the true-peak limiter (pass master: true)", others,
        "the master rack (pass master: true)"},
       R"({"reverb":0.0,"brightness":1.0})",
       R"({"rack":null,"master_rack":null,"track":{"level":-3.0,"pan":0.0,"eq":[0.0,0.0,0.0]},"master":null,"makeup_db":0,"limiter":null})"},
      {"axes of one entry and of a text",
       R"({"tracks": 1, "sound": {"tracks": [{"attitude": {"character": "glass", "own": true, "axes": [0.2]},
          "environment": {"character": "glass", "own": true, "axes": ["a", 1]}}]}})",
       std::nullopt, std::nullopt, true,
       {"track 1's instrument (glass)", "the instrument's own attitude at the track's axes",
        "the instrument's own environment at the track's axes", room0, flat, master_in},
       {tone_lost, limiter_block, others}, R"({"reverb":0.0})"},
      {"rack null drops the track's rack", R"({"tracks": 1, "racks": )" + delay_rack() + "}", std::nullopt,
       R"({"rack": null})", true, {"track 1's instrument (glass)", room0, flat, master_in},
       {tone_lost, limiter_block, others}, R"({"reverb":0.0})"},
      {"a strip level of 12 dB", R"({"tracks": 1})", std::nullopt, R"({"strip": {"level_db": 12, "pan": 0.5}})", true,
       {"track 1's instrument (glass)", room0, "the track's strip (level, pan, EQ)", master_in},
       {tone_lost, strip_moved, limiter_block, others}, R"({"reverb":0.0})",
       post_with(R"({"level":6.0,"pan":0.5,"eq":[0.0,0.0,0.0]})")},
      {"a text state", R"({"tracks": 1})", std::nullopt, R"("organ")", true,
       {"track 1's instrument (glass)", room0, flat, master_in}, {tone_lost, limiter_block, others},
       R"({"reverb":0.0})"},
      {"a list state", R"({"tracks": 1})", std::nullopt, R"([{"instrument": "organ"}])", true,
       {"track 1's instrument (glass)", room0, flat, master_in}, {tone_lost, limiter_block, others},
       R"({"reverb":0.0})"},
      {"pad and knobs", R"({"tracks": 1, "instruments": ["glass"], "sound": {"tracks": [{"controls": {"instrument": "glass", "values": {"k1": 0.5}}}]}})",
       R"({"instrument": "organ", "brightness": 8500})", std::nullopt, true,
       {"track 1's instrument (glass)", "the pad and knobs as the track has them", room0, flat, master_in},
       {tone_lost, limiter_block, others}, R"({"macros":{"k1":0.5},"reverb":0.0})"},
      {"another instrument over the pad and knobs",
       R"({"tracks": 1, "instruments": ["glass"], "sound": {"tracks": [{"controls": {"instrument": "glass", "values": {"k1": 0.5}}}]}})",
       R"({"instrument": "organ", "brightness": 8500})", R"({"instrument": "organ"})", true,
       {"track 1's instrument (organ)", room0, "the Tone, attack and release as set now", flat, master_in},
       {limiter_block, others}, R"({"reverb":0.0,"brightness":1.0})"},
  };
  // The files are rewritten for each row, so rows do not depend on their order. A failed ASSERT
  // ends the whole test, though, and the rows after it are not run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    files(c.loop, c.settings);
    const Files read_back = read();
    const Session s = session(read_back);
    std::vector<Track> all = tracks(read_back, s);
    // Index 0 is there in each row, as they all ask for one track.
    Track track = all[0];
    // The state is laid over the song's track, so fields it does not name keep the song's values:
    // {"rack": null} takes the rack off and leaves the rest.
    if (c.state) {
      auto stated = track_from_state(track, parse(*c.state), 0);
      ASSERT_TRUE(stated) << stated.error().message;
      track = std::move(*stated);
    }
    auto got = live(ctx(), track, s, std::nullopt, c.master);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->applied, c.applied);
    EXPECT_EQ(got->differences, c.differences);
    EXPECT_EQ(json::dump(got->controls), c.controls);
    EXPECT_EQ(json::dump(got->post), c.post);
    // The song record keeps both keys and sets them to null, so a reader can tell that the master
    // was left out on purpose.
    if (!c.master) {
      EXPECT_TRUE(json::find(got->song, "master")->is_null());
      EXPECT_TRUE(json::find(got->song, "master_rack")->is_null());
    }
  }
}

// The first track sets an attitude and no environment, the second nothing, which gives a rewritten
// definition and an untouched one from the same song.
TEST_F(LiveSource, TheDefinitionAndItsBuiltinId) {
  files(R"({"tracks": 2, "instruments": ["vorn-bells", "glass"], "sound": {"tracks": [
      {"attitude": {"character": "worn-cassette"}}, {}]}})",
        std::nullopt);
  const Files read_back = read();
  const Session s = session(read_back);
  const std::vector<Track> all = tracks(read_back, s);
  auto bells = live(ctx(), all[0], s, std::nullopt, true);
  ASSERT_TRUE(bells);
  const Value definition = parse(bells->definition);
  // Once a track sets either field, the instrument's own environment must go from the definition,
  // or the render would have a room that is not heard live.
  EXPECT_FALSE(json::find(definition, "environment"));
  EXPECT_EQ(json::find_str(*json::find(definition, "attitude"), "character"), "worn-cassette");
  // The pair is attitude first, environment second: this definition now has the one and not the
  // other.
  EXPECT_EQ(own_fields(bells->definition), std::make_pair(true, false));

  // A built-in played as made renders by its id; once a character is put in,
  // by the rewritten text.
  auto glass = live(ctx(), all[1], s, std::nullopt, true);
  ASSERT_TRUE(glass);
  EXPECT_EQ(glass->builtin, "glass");
  // A copy, so that only the attitude separates this call from the one above.
  Track dressed = all[1];
  dressed.attitude = parse(R"({"character": "worn-cassette"})");
  auto worn = live(ctx(), dressed, s, std::nullopt, true);
  ASSERT_TRUE(worn);
  EXPECT_FALSE(worn->builtin);
  // The song record repeats the attitude as it was given, without default axes or parameters
  // filled in.
  EXPECT_EQ(json::dump(*json::find(worn->song, "attitude")), R"({"character":"worn-cassette"})");
}

// Refusals come at two stages. track_from_state() checks the shape of the caller's JSON and points
// into $.track_state; live() looks up characters and budgets racks, and so reports what is well
// formed but cannot be played.
TEST_F(LiveSource, Refusals) {
  const struct {
    std::string state, in, path, message;
  } cases[] = {
      {R"({"rack": {}})", "arguments", "$.track_state.rack",
       "is null (render without the track's rack); a rack is edited in the app"},
      {R"({"attitude": 5})", "arguments", "$.track_state.attitude", "is an object or null"},
      {R"({"environment": {"own": true}})", "arguments", "$.track_state.environment.character",
       "is required (a character id, or the instrument's id with own: true)"},
  };
  for (const auto& c : cases) {
    auto got = track_from_state(std::nullopt, parse(c.state), 2);
    ASSERT_FALSE(got) << c.state;
    tools::test::expect_error(got.error(), c.in, c.path, c.message);
  }
  // An unknown character id has the right shape, so it passes here and is refused by live(), under
  // $.track. The index given as 2 is kept as it is, counted from 0.
  const auto state = track_from_state(std::nullopt, parse(R"({"attitude": {"character": "no-such-one"}})"), 2);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->index, 2u);
  auto unknown = live(ctx(), *state, Session{}, std::nullopt, true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().path.value_or(""), "$.track.attitude.character") << unknown.error().message;

  // A track made by default has index 0, which the message counts from 1: "track 1's rack".
  Track heavy;
  vorn_core::loop_format::Rack over;
  // The units are moved over to the loop format's own type, switched on, because a Track holds its
  // rack as the loop file has it.
  for (const rack::Unit& u : vorn_mcp::test::over_budget()) {
    vorn_core::loop_format::RackUnit unit{u.type, u.id, true, {}, {}};
    for (const auto& [k, v] : u.values) unit.values[k] = v;
    over.units.push_back(std::move(unit));
  }
  heavy.rack = over;
  auto refused = live(ctx(), heavy, Session{}, std::nullopt, true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("track 1's rack: ")) << refused.error().message;
}

}  // namespace
}  // namespace vorn_mcp::tools::song::test
