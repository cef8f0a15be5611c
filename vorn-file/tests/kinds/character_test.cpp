/*
 * Checks which bytes are accepted as a character, with the exact sentence for each refusal, and
 * how an import picks the id it stores under. The reading tests need no folder; the import tests
 * place files in a temporary one first, because a taken file name decides the number an id gets.
 */
#include "vorn-file/src/kinds/character.h"

#include "instrument/src/chain/character.h"
#include "vorn-file/tests/folder_fixture.h"

namespace {

using namespace vorn_file_test;
namespace character = vorn_file::kinds::character;

std::string refusal(std::string_view bytes) {
  auto read = character::read(bytes);
  return read ? "ok" : read.error();
}

// Swaps the 16 characters of the format text for another format and leaves the rest of a valid
// character as it was, so the outcome depends on the format alone.
std::string with_format(std::string_view format) {
  std::string text = character_text("mine");
  return text.replace(text.find("vorn.character/1"), 16, format);
}

TEST(CharacterRead, Sentences) {
  const std::string isnt = "This file isn't a character.";
  struct Case {
    std::string bytes;
    std::string expected;
  };
  // A leading plus and version 0 are accepted. Twenty nines don't fit in 64 bits, and that counts
  // as no version at all, not as a newer one.
  const Case cases[] = {
      {with_format("vorn.character/1"), "ok"},
      {with_format("vorn.character/+1"), "ok"},
      {with_format("vorn.character/0"), "ok"},
      {with_format("vorn.character/"), isnt},
      {with_format("vorn.character/-1"), isnt},
      {with_format("vorn.character/1a"), isnt},
      {with_format("vorn.character/99999999999999999999"), isnt},
      {R"({"id": "mine"})", isnt},
      {with_format("vorn.character/2"), "This character was made with a newer VORN. Update VORN to import it."},
      {"{", "This file isn't a character (it isn't readable JSON)."},
      {character_text("Mine"), "This character's id isn't one VORN can use."},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.bytes), c.expected) << c.bytes;
  // The format is right but the rest is missing; only the start is compared, as the reason follows
  // it.
  EXPECT_TRUE(refusal(R"({"format": "vorn.character/1", "id": "mine"})").starts_with("This character can't be used: "));
}

TEST(CharacterRead, FourMiBAtMost) {
  std::string text = character_text("mine");
  text.append(4194304 - text.size(), ' ');
  EXPECT_EQ(refusal(text), "ok");
  EXPECT_EQ(refusal(text + " "), "This file is too large to be a character.");
}

TEST(CharacterImport, ReusesNumbersAndRunsOut) {
  TempFolder dir;
  auto first = character::import(character_text("mine"), dir.path);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (character::ImportedCharacter{"mine", "Mine", "environment", false}));
  // The same character again is reused: the last field turns true and the id gets no number.
  EXPECT_EQ(character::import(character_text("mine"), dir.path).value(),
            (character::ImportedCharacter{"mine", "Mine", "environment", true}));
  // Another character of that id.
  EXPECT_EQ(character::import(character_text("mine", "Other"), dir.path)->id, "mine-2");
  EXPECT_EQ(read_file(dir / "mine-2.json").back(), '\n');

  // With "mine" and "mine-2" stored above, this takes each number up to 100. The contents aren't
  // characters, yet the file names still block the numbers, so the import has none left.
  for (int n = 3; n <= 100; ++n) write_file(dir / ("mine-" + std::to_string(n) + ".json"), "not this one");
  EXPECT_EQ(character::import(character_text("mine", "Third"), dir.path).error(),
            "You have too many characters with this id already.");
}

TEST(CharacterImport, AShippedIdIsNumbered) {
  TempFolder dir;
  // The folder is empty, so the number comes from the shipped id being reserved.
  const std::string shipped(vorn_instrument::chain::character_ids().front());
  EXPECT_EQ(character::import(character_text(shipped), dir.path)->id, shipped + "-2");
}

TEST(CharacterImport, ALongIdEndingInAHyphenDropsItBeforeTheNumber) {
  TempFolder dir;
  // The id has 64 characters. Room for "-2" leaves 62, so the hyphen and one "a" go and the result
  // is 64 long again.
  const std::string id = std::string(63, 'a') + "-";
  write_file(dir / (id + ".json"), "taken");
  EXPECT_EQ(character::import(character_text(id), dir.path)->id, std::string(62, 'a') + "-2");
}

}  // namespace
