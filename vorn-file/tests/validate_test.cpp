/*
 * Checks the validators against in-memory files: a map stands in for an instrument's folder, and
 * reader_of turns it into the Reader that they pull entries through. Accepted input must give a
 * true result, while refused input is checked by its error text or by the entry and reason inside
 * Refused.
 */
#include "vorn-file/src/validate.h"

#include <map>

#include "vorn-file/tests/folder_fixture.h"

namespace {

using namespace vorn_file_test;
namespace validate = vorn_file::validate;

// The lambda holds the map by reference, so the map must outlive the reader. An absent name is a
// successful result with an empty optional, not an error.
validate::Reader reader_of(const std::map<std::string, std::string, std::less<>>& files) {
  return [&files](std::string_view name) -> vorn_file::Result<std::optional<std::string>> {
    const auto found = files.find(name);
    if (found == files.end()) return std::optional<std::string>();
    return std::optional<std::string>(found->second);
  };
}

TEST(Validate, TheMakersBudgetAtTheLeastLimitRate) {
  EXPECT_EQ(validate::sample_budget, 402653184u);
  EXPECT_EQ(validate::budget_rate, 96000u);
}

TEST(Validate, Instrument) {
  std::map<std::string, std::string, std::less<>> files{{"definition.json", instrument_text("keys")}};
  EXPECT_TRUE(validate::instrument("keys", reader_of(files)));

  // The byte 0xff can't occur in UTF-8. The definition is still the accepted one, so the refusal
  // comes from this file alone.
  files["attitude.json"] = "\xff\xfe";
  EXPECT_EQ(validate::instrument("keys", reader_of(files)).error().text(),
            "VORN file: instruments/keys/attitude.json is not UTF-8 text.");
  files.erase("attitude.json");

  files["definition.json"] = "{}";
  const auto refused = validate::instrument("keys", reader_of(files));
  // Stops the test here on success, since the lines below read the error.
  ASSERT_FALSE(refused);
  const auto& r = std::get<vorn_file::error::Refused>(refused.error().value);
  EXPECT_EQ(r.entry, "instruments/keys/definition.json");
  EXPECT_TRUE(r.reason.starts_with("does not play: definition.json")) << r.reason;
}

TEST(Validate, ASampleTheReaderLacksIsMissingFromTheFolder) {
  std::map<std::string, std::string, std::less<>> files;
  const validate::Through through(reader_of(files));
  EXPECT_EQ(through.bytes("zones/a.wav").error(), "is missing from the instrument's folder");
  EXPECT_EQ(through.info("zones/a.wav").error().message, "is missing from the instrument's folder");
}

TEST(Validate, Character) {
  EXPECT_TRUE(validate::character("mine", character_text("mine")));
  // 0xc3 opens a two-byte sequence that the string ends without completing.
  EXPECT_EQ(validate::character("mine", "\xc3").error().text(), "VORN file: characters/mine.json is not UTF-8 text.");
  const auto refused = validate::character("mine", R"({"a": 1})");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::get<vorn_file::error::Refused>(refused.error().value).reason.starts_with(
      "is not a character VORN plays: "));
}

}  // namespace
