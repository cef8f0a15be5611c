/*
 * Checks how a capture that has characters but no instrument of its own becomes a folder the
 * library can play, standing on a built-in instrument. The small functions are tested first:
 * choosing the built-in, naming it, and rewriting its definition for the capture. Then
 * write_character_only is run on the result strum() builds, in a temporary folder, and its files
 * are read back and compared. The refusals look at the error and also at what is left on disk,
 * which depends on the order in which the writer checks and writes.
 */
#include "desktop/src/make/character_only.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include "base/src/json.h"
#include "instrument/src/library/check.h"
#include "instrument/src/library/paths.h"
#include "test-support/src/jq_keys.h"
#include "test-support/src/temp_folder.h"

namespace {

namespace fs = std::filesystem;
namespace make = vorn_desktop::make;
namespace fit = vorn_instrument_lab::capture::fit;
namespace json = vorn_base::json;

// What a character-only fit gives: both characters, reports, no instrument.
fit::CaptureResult strum(std::string id = "night-hum") {
  fit::CaptureResult r;
  r.id = id;
  r.report.instrument.kind = "strum";
  r.fit.room = "dry";
  // Both character ids come from the library's own rule for the capture id, so they stay in step
  // when a test passes another id.
  const auto ids = vorn_instrument::library::character_ids(id);
  r.attitude = fit::character("attitude", ids.attitude, "Night hum attitude", 0.5, 0.5, "d", {"clean"},
                              json::Value::array());
  r.environment = fit::character("environment", ids.environment, "Night hum room", 0.5, 0.5, "d", {"room"},
                                 json::Value::array());
  return r;
}

json::Value read_json(const fs::path& file) {
  auto parsed = json::parse(vorn_test::read_file(file));
  // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. A
  // file that does not parse fails the test, and the caller goes on with a null value.
  EXPECT_TRUE(parsed) << file;
  return parsed ? *parsed : json::Value();
}

TEST(CharacterOnly, ClosestBuiltin) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // "monophonic_voice" gives waves whatever the centroid. Other kinds go by the centroid, lower
  // bounds included: 4000 gives glass, 3999.9 and 2500 give wurlitzer, 2499 gives rhodes. NaN
  // compares false with every bound and ends at rhodes. The capital in "Monophonic_voice" keeps it
  // from matching, so 5000 gives glass.
  const struct {
    const char* kind;
    double centroid;
    const char* builtin;
  } cases[] = {
      {"monophonic_voice", 5000, "waves"}, {"monophonic_voice", 100, "waves"}, {"strum", 4000, "glass"},
      {"chords", 3999.9, "wurlitzer"},     {"mixed", 2500, "wurlitzer"},       {"none", 2499, "rhodes"},
      {"strum", nan, "rhodes"},            {"Monophonic_voice", 5000, "glass"},
  };
  for (const auto& c : cases) EXPECT_EQ(make::closest_builtin(c.kind, c.centroid), c.builtin) << c.kind << c.centroid;
}

TEST(CharacterOnly, BuiltinNames) {
  EXPECT_EQ(make::builtin_name("rhodes"), "Rhodes");
  // The shown name cannot be worked out from the id, as "lofi" is "Felt". An unknown id comes back
  // unchanged.
  EXPECT_EQ(make::builtin_name("lofi"), "Felt");
  EXPECT_EQ(make::builtin_name("no-such"), "no-such");
  EXPECT_EQ(make::pretty(json::Value::object()), "{}\n");
}

TEST(CharacterOnly, TagsOnlyWhereTheBuiltinHasThem) {
  auto bare = json::parse(R"({"format":"vorn.instrument/1","id":"x","name":"Bare"})");
  ASSERT_TRUE(bare);
  const auto made = make::character_definition(*bare, "x", "hum", "Hum");
  // A built-in without tags gets none, not even "captured"; the tag is only added to a list that
  // is already there.
  EXPECT_EQ(json::find(made, "tags"), nullptr);
  EXPECT_EQ(json::find_str(made, "description"), "The sound of Hum, played on the Bare.");
  // No name: the id stands in.
  auto nameless = json::parse(R"({"id":"x","tags":["a"]})");
  ASSERT_TRUE(nameless);
  const auto named = make::character_definition(*nameless, "x", "hum", "Hum");
  EXPECT_EQ(json::find_str(named, "description"), "The sound of Hum, played on the x.");
  // The built-in's own tags keep their place and "captured" goes last, which is why the written
  // definition is checked at tags->back() further down.
  EXPECT_EQ(json::dump(*json::find(named, "tags")), R"(["a","captured"])");
}

TEST(CharacterOnly, WritesTheFiveFiles) {
  vorn_test::TempFolder root;
  const fs::path folder = root / "staging" / "night-hum";
  const auto result = strum();
  // Neither "staging" nor the folder inside it exists yet, so the writer has to create both.
  ASSERT_TRUE(make::write_character_only(result, "rhodes", "Night hum", folder));

  const auto definition = read_json(folder / "definition.json");
  EXPECT_EQ(json::find_str(definition, "id"), "night-hum");
  EXPECT_EQ(json::find_str(definition, "name"), "Night hum");
  EXPECT_EQ(json::find_str(definition, "description"), "The sound of Night hum, played on the Rhodes.");
  EXPECT_EQ(json::find_str(definition, "origin"), "recording");
  const auto* tags = json::find_array(definition, "tags");
  ASSERT_NE(tags, nullptr);
  ASSERT_FALSE(tags->empty());
  EXPECT_EQ(json::as_str(tags->back()), "captured");

  const auto capture = read_json(folder / "capture.json");
  // The key list is compared as one text, so a key added, dropped or moved in capture.json fails
  // here.
  EXPECT_EQ(vorn_test::jq_keys(capture), R"(["format","version","id","stands_on","analysis","fit"])");
  EXPECT_EQ(json::find_str(capture, "format"), "vorn-capture");
  EXPECT_EQ(json::find_u64(capture, "version"), 1u);
  EXPECT_EQ(json::find_str(capture, "stands_on"), "rhodes");

  // Compared byte for byte, so the layout and the final newline from pretty count as well as the
  // values.
  EXPECT_EQ(vorn_test::read_file(folder / "attitude.json"), make::pretty(result.attitude));
  EXPECT_EQ(vorn_test::read_file(folder / "environment.json"), make::pretty(result.environment));
  EXPECT_EQ(vorn_test::read_file(folder / "summary.txt"), result.report.summary() + "\n" + result.fit.summary());
  // The library reads what was written.
  EXPECT_TRUE(vorn_instrument::library::check::check_folder(folder, vorn_instrument::library::check::maker_budget,
                                                            vorn_instrument::library::check::least_limit_rate));
}

TEST(CharacterOnly, Refusals) {
  vorn_test::TempFolder root;
  const fs::path folder = root / "staging" / "night-hum";

  const auto none = make::write_character_only(strum(), "no-such", "Night hum", folder);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no such built-in");

  // The check runs before anything is written.
  auto wrong = strum();
  // Each character is still well formed but sits in the other's place, so the refusal must come
  // from checking what role each one plays.
  std::swap(wrong.attitude, wrong.environment);
  const auto refused = make::write_character_only(wrong, "rhodes", "Night hum", folder);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("the app would not play this capture: ")) << refused.error();
  // Looks at the parent and not just the folder: a refused capture may not even leave an empty
  // "staging". This covers the unknown built-in above too.
  EXPECT_FALSE(fs::exists(root / "staging"));

  // A definition that cannot be written leaves the four before it.
  fs::create_directories(folder / "definition.json");
  // A directory now holds the name definition.json, so that file cannot be written. The other four
  // must be there afterwards, which fixes the definition as the last file written.
  const auto blocked = make::write_character_only(strum(), "rhodes", "Night hum", folder);
  ASSERT_FALSE(blocked);
  // The error starts with the name of the file that failed.
  EXPECT_TRUE(blocked.error().starts_with("definition.json: ")) << blocked.error();
  for (const char* file : {"attitude.json", "environment.json", "capture.json", "summary.txt"})
    EXPECT_TRUE(fs::is_regular_file(folder / file)) << file;
}

}  // namespace
