// The capture tools on a real library with the worker stood in: the job a
// call sends, what each handler refuses before any work, what it publishes,
// saves and applies, and the answer's text.
#include <gtest/gtest.h>

#include <fstream>

#include "instrument/src/chain/character.h"
#include "mcp/src/schema.h"
#include "mcp/src/tools/capture/capture.h"
#include "mcp/src/tools/render/render.h"
#include "mcp/tests/tools/fixture.h"

namespace vorn_mcp::tools::test {
namespace {

using capture::capture_character;
using capture::capture_instrument;

// Returns the keys in the object's own order, which makes the comparisons below sensitive to order
// as well.
std::vector<std::string> keys(const Value& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

Value shipped(std::string_view id, std::string_view rename) {
  Value document = parse(*vorn_instrument::chain::character(id));
  document["id"] = std::string(rename);
  return document;
}

struct Capture : ToolTest {
  std::vector<Value> jobs;
  // What the stand-in worker writes into the staging folder and answers.
  bool definition = true;
  bool impulse = false;
  std::string kind = "single_notes";
  Value fit_report = parse(R"({"could_not": []})");
  Value left_out = Value::array();
  // When set, the job is still recorded but the worker returns this error before it writes
  // anything.
  std::optional<error::ToolError> failure;
  fs::path recording;

  void SetUp() override {
    // The base set-up comes first because `outside`, used on the next line, belongs to it.
    ToolTest::SetUp();
    recording = outside / "take.wav";
    std::ofstream(recording) << wav();
    render::set_runner([this](const Value& job, config::Duration, const std::atomic<bool>&,
                              const std::function<void(std::string_view)>& tell) -> std::expected<Value, error::ToolError> {
      // Recorded ahead of the failure check, so a job that fails still counts as one that was
      // sent.
      jobs.push_back(job);
      tell("fitting in closed loops through render_phrase");
      if (failure) return std::unexpected(*failure);
      const std::string id = job["id"];
      // The worker writes into a subfolder of staging named after the id, and the answer gives
      // that folder back to the handler for publishing.
      const fs::path folder = fs::path(job["staging"].get<std::string>()) / id;
      fs::create_directories(folder);
      if (definition) std::ofstream(folder / "definition.json") << library::test::real_definition(id);
      if (impulse) std::ofstream(folder / "room-ir.wav") << wav();
      Value answer = Value::object();
      answer["folder"] = folder.string();
      answer["has_definition"] = definition;
      // The zone count follows `definition`: without one there is nothing to sample and the count
      // is 0.
      answer["zones"] = definition ? Value(2) : Value(0);
      answer["impulse"] = impulse;
      // Both characters take their ids from the base id, so a capture called mix gives
      // mix-attitude and mix-environment.
      answer["attitude"] = shipped("worn-cassette", id + "-attitude");
      answer["environment"] = shipped("big-hall", id + "-environment");
      answer["fit"] = fit_report;
      // The blank lines and spaces at the ends of the two summaries are deliberate: the expected
      // texts further down show them trimmed.
      answer["fit_summary"] = "Fit summary.\n\n";
      answer["analysis_summary"] = "Analysis summary.  \n";
      answer["kind"] = kind;
      answer["guidance"] = parse(R"(["play single notes"])");
      answer["left_out"] = left_out;
      // Reads the flag without a check, so both tools must put a boolean `character_only` in the
      // job. An instrument capture gets a null treatment.
      answer["treatment"] = job["character_only"].get<bool>() ? parse(R"({"fitted": [], "reading": "Close."})")
                                                              : Value(nullptr);
      return answer;
    });
  }
  void TearDown() override {
    // The runner captures this fixture, so it is cleared before the base class takes its parts
    // down.
    render::set_runner(nullptr);
    ToolTest::TearDown();
  }
  // Adds the path of the recording made in SetUp, replacing one in `extra`. Tests that need a
  // missing recording parse their arguments directly.
  Value args(std::string_view extra) const {
    Value v = parse(extra);
    v["recording"] = recording.string();
    return v;
  }
  // The capture's own folders are gone once it has answered.
  void expect_tidy() const {
    // A folder that does not exist sets the error code and the loop is skipped, so an absent
    // folder passes just as an empty one does. Anything found is reported with its path, and the
    // check goes on.
    std::error_code ec;
    const fs::path staging = lib->instruments() / ".vorn-mcp-staging";
    for (auto it = fs::directory_iterator(staging, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      ADD_FAILURE() << "left in staging: " << it->path();
    for (auto it = fs::directory_iterator(area->work(), ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      ADD_FAILURE() << "left in work: " << it->path();
  }
};

TEST(CaptureRows, TableFlagsAndSchemas) {
  const auto rows = capture::tools();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "capture_instrument");
  EXPECT_EQ(rows[0].title, "Capture an instrument");
  EXPECT_EQ(rows[1].name, "capture_character");
  EXPECT_EQ(rows[1].title, "Capture a character");
  // Pins the length of each description in bytes, so an edit to the wording needs a new number
  // here.
  EXPECT_EQ(rows[0].description.size(), 1028u);
  EXPECT_EQ(rows[1].description.size(), 1148u);
  for (const Tool& row : rows) {
    EXPECT_TRUE(row.progress);
    EXPECT_EQ(json::dump(row.describe()["annotations"]),
              R"({"title":")" + std::string(row.title) +
                  R"(","readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":false})");
  }
  // Between the measuring rows (and the song's sound) and the chain rows.
  std::vector<std::string_view> names;
  for (const Tool& row : all()) names.push_back(row.name);
  // The position in the full table is part of the check: two given neighbours before and two
  // after. Adding a row next to these means changing the offsets below.
  const auto at = std::find(names.begin(), names.end(), "capture_instrument");
  ASSERT_NE(at, names.end());
  EXPECT_EQ(at[-2], "analyze_audio");
  EXPECT_EQ(at[-1], "get_song_sound");
  EXPECT_EQ(at[1], "capture_character");
  EXPECT_EQ(at[2], "list_chains");

  const Value instrument = capture::instrument_schema(), character = capture::character_schema();
  EXPECT_EQ(keys(instrument), (std::vector<std::string>{"type", "additionalProperties", "properties", "required"}));
  // The order of the properties is compared too. The character schema has no `room` but adds the
  // arguments for saving and applying.
  EXPECT_EQ(keys(instrument["properties"]),
            (std::vector<std::string>{"id", "room", "overwrite", "recording", "name", "reverb", "include_noise",
                                      "rounds", "min_hz", "max_hz"}));
  EXPECT_EQ(keys(character["properties"]),
            (std::vector<std::string>{"id", "save", "apply_to", "fields", "save_as", "overwrite", "recording", "name",
                                      "reverb", "include_noise", "rounds", "min_hz", "max_hz"}));
  EXPECT_EQ(json::dump(instrument["required"]), R"(["recording","id"])");
  EXPECT_EQ(json::dump(instrument["properties"]["room"]), R"({"enum":["auto","bake","dry"]})");
  EXPECT_EQ(json::dump(character["properties"]["fields"]),
            R"({"type":"array","minItems":1,"maxItems":2,"items":{"enum":["attitude","environment"]},)"
            R"("description":"Which fields to apply (default both)."})");
  EXPECT_EQ(json::dump(instrument["properties"]["min_hz"]), R"({"type":"number","minimum":20,"maximum":2000})");
  EXPECT_EQ(json::dump(instrument["properties"]["rounds"]),
            R"({"type":"integer","minimum":0,"maximum":6,"description":"Closed-loop correction rounds per stage (default 3)."})");
}

TEST(CaptureRows, TheArgumentCheckRefusesBeforeTheHandler) {
  const Value instrument = capture::instrument_schema(), character = capture::character_schema();
  // The rows hold references to the two schemas above, which outlive the loop. The refused values
  // lie just past a limit where there is one: 7 rounds against a maximum of 6, and a name of 41
  // characters against 40.
  const struct {
    const Value& schema;
    const char* arguments;
    bool accepted;
  } cases[] = {
      {instrument, R"({"id": "a", "recording": "r.wav"})", true},
      {instrument, R"({"id": "a"})", false},
      {instrument, R"({"recording": "r.wav"})", false},
      {instrument, R"({"id": "a", "recording": "r.wav", "colour": 1})", false},
      {instrument, R"({"id": "a", "recording": "r.wav", "rounds": 7})", false},
      {instrument, R"({"id": "a", "recording": "r.wav", "min_hz": 10})", false},
      {instrument, R"({"id": "a", "recording": "r.wav", "name": "12345678901234567890123456789012345678901"})", false},
      {instrument, R"({"id": "a", "recording": "r.wav", "room": "baked"})", false},
      {instrument, R"({"id": "a", "recording": "r.wav", "room": "auto"})", true},
      {instrument, R"({"id": "a", "recording": "r.wav", "room": "bake"})", true},
      {instrument, R"({"id": "a", "recording": "r.wav", "room": "dry"})", true},
      {character, R"({"id": "a", "recording": "r.wav", "fields": []})", false},
      {character, R"({"id": "a", "recording": "r.wav", "fields": ["environment"]})", true},
      {character, R"({"id": "a", "recording": "r.wav", "fields": ["environment", "attitude"]})", true},
  };
  // schema::at returns something only when it finds a fault, so the negation reads as
  // \"accepted\".
  for (const auto& c : cases) EXPECT_EQ(!schema::at(c.schema, parse(c.arguments), "$"), c.accepted) << c.arguments;
}

TEST(CaptureText, CouldNotAndLeftOut) {
  EXPECT_TRUE(capture::could_not(parse("{}")).empty());
  // A value that is not a list is treated like a missing one and gives no lines.
  EXPECT_TRUE(capture::could_not(parse(R"({"could_not": "x"})")).empty());
  // An entry without a reason keeps its place, with nothing after the colon.
  EXPECT_EQ(capture::could_not(parse(R"({"could_not": [{"what": "vibrato", "why": "too short"}, {"what": "tone"}]})")),
            (std::vector<std::string>{"vibrato: too short", "tone: "}));
  // The number 3 is not text and is skipped, and the separator closes up around it.
  EXPECT_EQ(capture::left_out_line(parse(R"({"left_out": ["hiss", 3, "hum"]})")), "\nLeft out: hiss; hum.");
  EXPECT_EQ(capture::left_out_line(parse(R"({"left_out": []})")), "");
  // Both - and _ turn into spaces, and just the first letter is raised.
  EXPECT_EQ(capture::name_from_id("old-upright_piano"), "Old upright piano");
  EXPECT_EQ(capture::name_from_id("a_b-c"), "A b c");
  // The name stops at 40 characters, so 52 letters become one capital and 39 small ones.
  EXPECT_EQ(capture::name_from_id(std::string(52, 'a')), "A" + std::string(39, 'a'));
}

TEST_F(Capture, TheJobCarriesTheArgumentsAndItsDefaults) {
  // `apply_to` is not an argument of this tool. The handler is called without the schema check and
  // has to ignore it, which the null target below confirms.
  ok(capture_instrument, json::dump(args(R"({"id": "a_b-c", "apply_to": "glass"})")));
  ASSERT_EQ(jobs.size(), 1u);
  const Value& job = jobs[0];
  EXPECT_EQ(keys(job), (std::vector<std::string>{"job", "recording", "id", "name", "room", "reverb", "rounds",
                                                  "character_only", "include_noise", "target", "staging", "samples",
                                                  "work", "temp", "limits"}));
  EXPECT_EQ(job["name"], "A b c");
  EXPECT_EQ(job["room"], "auto");
  EXPECT_EQ(job["reverb"], "fdn");
  EXPECT_EQ(json::dump(job["rounds"]), "3");
  EXPECT_EQ(job["include_noise"], false);
  EXPECT_TRUE(job["target"].is_null());  // an instrument capture has no target
  // Process id and capture id together name the work folder, so captures in two processes, or
  // under two ids, do not share one.
  EXPECT_EQ(job["work"], (area->work() / ("fit-" + std::to_string(::getpid()) + "-a_b-c")).string());
  EXPECT_EQ(job["temp"], job["work"]);
  EXPECT_EQ(json::dump(job["limits"]), R"({"input_bytes":536870912,"input_seconds":600.0})");

  // Rounds of 0 and save set to false are values that a test for \"given\" could easily mistake
  // for missing; the job must carry 0 and not the default of 3.
  ok(capture_character, json::dump(args(R"({"id": "mix", "apply_to": "glass", "rounds": 0, "min_hz": 55, "max_hz": 900.5,
                                            "save": false, "room": "bake", "save_as": "glass-mix"})")));
  ASSERT_EQ(jobs.size(), 2u);
  const Value& second = jobs[1];
  EXPECT_EQ(json::dump(second["rounds"]), "0");
  EXPECT_EQ(second["room"], "bake");
  EXPECT_EQ(second["character_only"], true);
  // The integer stays an integer and 900.5 keeps its fraction, so the numbers pass through
  // unconverted.
  EXPECT_EQ(json::dump(second["min_hz"]), "55");
  EXPECT_EQ(json::dump(second["max_hz"]), "900.5");
  EXPECT_EQ(keys(second["target"]), (std::vector<std::string>{"id", "json", "folder"}));
  EXPECT_EQ(second["target"]["id"], "glass");
  // A built-in instrument has no folder in the library, so its definition travels as text in
  // `json` and the folder is null.
  EXPECT_TRUE(second["target"]["folder"].is_null());
  EXPECT_NE(second["target"]["json"].get<std::string>().find("\"glass\""), std::string::npos);
}

TEST_F(Capture, InstrumentRefusalsComeBeforeAnyWork) {
  make_instrument("taken");
  // Taken: refused before the recording is looked at, even a missing one.
  expect_error(refused(capture_instrument, parse(R"({"id": "taken", "recording": "/nowhere.wav"})")), "arguments",
               "$.id", "the library already has 'taken' (overwrite replaces it)");
  // A link to nothing still occupies the name. A plain existence check follows the link and finds
  // no file, so the handler has to look at the link itself.
  fs::create_symlink(outside / "gone", instrument("dangling"));
  expect_error(refused(capture_instrument, args(R"({"id": "dangling"})")), "arguments", "$.id",
               "the library already has 'dangling' (overwrite replaces it)");
  EXPECT_EQ(refused(capture_instrument, args(R"({"id": "glass"})")).message,
            "'glass' is a built-in instrument; library instruments take another id");
  EXPECT_EQ(refused(capture_instrument, parse(R"({"recording": "x"})")).message, "is required");
  // Must stay above the failure case, which does send a job.
  EXPECT_TRUE(jobs.empty());

  // A failure of the worker leaves neither of the capture's folders.
  failure = error::ToolError::make("the worker stopped without an answer (9)");
  EXPECT_EQ(refused(capture_instrument, args(R"({"id": "fresh"})")).message, "the worker stopped without an answer (9)");
  // The handler also clears up after an error: both the staging and the work folder are empty, and
  // nothing was published under the id.
  expect_tidy();
  EXPECT_FALSE(fs::exists(instrument("fresh")));
}

TEST_F(Capture, NoCleanNotesPublishesNothingAndPointsToTheCharacterTool) {
  // The worker succeeds here but brings no definition, so the handler turns a good answer into a
  // refusal.
  definition = false;
  kind = "chords";
  fit_report = parse(R"({"could_not": [{"what": "zones", "why": "no single notes"}, {"what": "release", "why": "none"}]})");
  const auto e = refused(capture_instrument, args(R"({"id": "strum"})"));
  // The message is built from the answer: the kind in quotes, then the entries of could_not joined
  // with semicolons.
  EXPECT_EQ(e.message,
            "the recording gave no clean single notes (it reads as 'chords'), so there is no instrument to sample; "
            "capture_character takes its attitude and environment. Could not: zones: no single notes; release: none");
  // No argument is at fault, so the error has no path; the fit report and the guidance go along as
  // details instead.
  EXPECT_FALSE(e.path);
  ASSERT_TRUE(e.details);
  EXPECT_EQ(keys(*e.details), (std::vector<std::string>{"fit", "guidance", "analysis_summary"}));
  expect_tidy();
  EXPECT_FALSE(fs::exists(instrument("strum")));
}

TEST_F(Capture, AnInstrumentIsPublishedAndReadBack) {
  left_out = parse(R"(["the attitude's noise floor (hiss): no noise is added unless include_noise is true"])");
  const Output got = ok(capture_instrument, json::dump(args(R"({"id": "upright"})")));
  EXPECT_TRUE(fs::exists(instrument("upright") / "definition.json"));
  expect_tidy();
  // `info` comes from reading the instrument back after publishing, as its id below shows.
  EXPECT_EQ(keys(got.structured), (std::vector<std::string>{"id", "folder", "files", "zones", "kind", "fit",
                                                             "could_not", "left_out", "guidance", "info"}));
  EXPECT_EQ(got.structured["info"]["id"], "upright");
  // The left-out line stands between the file list and the summaries, and both summaries have lost
  // their trailing blanks.
  EXPECT_EQ(got.text, "Captured 'upright' into " + instrument("upright").string() +
                          ": 2 zones; files definition.json.\nLeft out: the attitude's noise floor (hiss): no noise "
                          "is added unless include_noise is true.\n\nAnalysis summary.\nFit summary.");

  // Overwrite replaces what is there.
  left_out = Value::array();
  const Output again = ok(capture_instrument, json::dump(args(R"({"id": "upright", "overwrite": true})")));
  // With nothing left out, the file list is followed directly by the blank line before the
  // analysis summary.
  EXPECT_NE(again.text.find("files definition.json.\n\nAnalysis summary."), std::string::npos) << again.text;
}

TEST_F(Capture, CharacterRefusalsComeBeforeAnyWork) {
  // 52 is the longest base id: the longer suffix, -environment, has 12 characters, which makes 64.
  // One more is refused on the next call. With save off, this call leaves no character behind that
  // could disturb the later cases.
  ok(capture_character, json::dump(args("{\"id\": \"" + std::string(52, 'a') + "\", \"save\": false}")));
  expect_error(refused(capture_character, args("{\"id\": \"" + std::string(53, 'a') + "\"}")), "arguments", "$.id",
               "a base id of 1-52 characters of a-z, 0-9, _ and -, starting with a letter (the characters become "
               "<id>-attitude and <id>-environment)");
  // The reverb is what causes the refusal, but the error points at `apply_to`, since giving that
  // argument is one way to meet the condition.
  expect_error(refused(capture_character, args(R"({"id": "room", "reverb": "impulse"})")), "arguments", "$.apply_to",
               "an impulse environment names room-ir.wav, which lives in an instrument's folder: give apply_to (or "
               "use reverb fdn)");
  EXPECT_EQ(refused(capture_character, args(R"({"id": "room", "apply_to": "nothing-here"})")).path.value_or(""),
            "$.apply_to");
  fs::create_directories(lib->characters());
  // One of the two names is enough for a refusal, although mine-environment is still free.
  std::ofstream(lib->character_path("mine-attitude")) << "{}";
  expect_error(refused(capture_character, args(R"({"id": "mine"})")), "arguments", "$.id",
               "the library already has a character 'mine-attitude' (overwrite replaces it)");
  // The one job belongs to the accepted call at the top; none of the refusals sent another.
  EXPECT_EQ(jobs.size(), 1u);
}

TEST_F(Capture, WithoutSaveOrTargetNothingChanges) {
  // Takes a snapshot before the call, so that a stray write shows up as a difference afterwards.
  const auto before = everything();
  // `save_as` names the copy made when applying. Without `apply_to` it has no effect and raises no
  // error.
  const Output got = ok(capture_character, json::dump(args(R"({"id": "mix", "save": false, "fields": ["attitude"],
                                                                "save_as": "unused"})")));
  EXPECT_EQ(everything(), before);
  EXPECT_EQ(json::dump(got.structured["saved"]), "[]");
  EXPECT_TRUE(got.structured["applied"].is_null());
  EXPECT_EQ(got.text.find("Saved"), std::string::npos);
  EXPECT_EQ(got.text.find("Applied to"), std::string::npos);
  EXPECT_EQ(got.text.find("In the app"), std::string::npos);
  EXPECT_TRUE(got.text.starts_with("Captured the character of the recording.\nattitude '"));
  // The reading from the treatment comes before the fit summary, whose own trailing blank lines
  // are gone.
  EXPECT_TRUE(got.text.ends_with("\nClose.\n\n\nFit summary.")) << got.text;
}

TEST_F(Capture, SavedAndAppliedToABuiltInAsANewInstrument) {
  // The fields are given with the environment first, yet the answer lists the attitude first: the
  // order of the argument does not decide the order of the work.
  const Output got = ok(capture_character, json::dump(args(R"({"id": "mix", "apply_to": "glass", "save_as": "mixed-glass",
                                                                "fields": ["environment", "attitude"]})")));
  EXPECT_EQ(keys(got.structured), (std::vector<std::string>{"attitude", "environment", "saved", "applied", "fit",
                                                             "could_not", "treatment", "left_out", "warnings",
                                                             "analysis_summary", "guidance"}));
  ASSERT_EQ(got.structured["saved"].size(), 2u);
  EXPECT_EQ(got.structured["saved"][0]["id"], "mix-attitude");
  EXPECT_EQ(got.structured["saved"][1]["field"], "environment");
  EXPECT_TRUE(fs::exists(lib->character_path("mix-environment")));
  // The attitude went first into the new instrument; the environment then followed it there.
  EXPECT_EQ(got.structured["applied"]["instrument"], "mixed-glass");
  // Two results on one instrument: had the second step started again from glass, the attitude
  // would be missing from the new instrument.
  EXPECT_EQ(got.structured["applied"]["results"].size(), 2u);
  EXPECT_TRUE(fs::exists(instrument("mixed-glass") / "definition.json"));
  EXPECT_NE(got.text.find("Saved mix-attitude and mix-environment. Applied to 'mixed-glass'.\nIn the app it is the "
                          "word '"),
            std::string::npos)
      << got.text;
  EXPECT_NE(got.text.find("under Attitude on a track's sound page"), std::string::npos);
  expect_tidy();
}

TEST_F(Capture, AnImpulseEnvironmentTravelsWithTheInstrument) {
  impulse = true;
  const Output got =
      ok(capture_character, json::dump(args(R"({"id": "hall", "reverb": "impulse", "apply_to": "glass",
                                                "save_as": "hall-glass"})")));
  // One character is saved instead of two. The environment depends on a file beside it, so it is
  // kept out of the library's characters and the answer carries a warning that says so.
  ASSERT_EQ(got.structured["saved"].size(), 1u);
  EXPECT_EQ(got.structured["saved"][0]["field"], "attitude");
  EXPECT_FALSE(fs::exists(lib->character_path("hall-environment")));
  EXPECT_EQ(json::dump(got.structured["warnings"]),
            R"j(["the impulse environment was not saved as a standalone character (its room-ir.wav lives in the instrument's folder)"])j");
  // The impulse file is copied into the new instrument's folder, where the environment applied to
  // it can find the file by name.
  EXPECT_TRUE(fs::exists(instrument("hall-glass") / "room-ir.wav"));
}

}  // namespace
}  // namespace vorn_mcp::tools::test
