/*
 * Runs the user-kit store against a temporary folder and checks both its answers and the files it
 * leaves. Kits are saved, adopted, renamed, updated and removed through one store object, while a
 * helper writes kit files directly where a test needs a chosen id. The tests fix how ids are
 * numbered and ordered, which files count as kits, and how names are cleaned or made free. The
 * last two look at the written text with outside tools and at a single write through folder
 * events.
 */
#include "native-audio/src/drum_sample/kits.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/src/drum_machine/document.h"
#include "native-audio/tests/drum_sample/kit_fixture.h"
#include "test-support/src/folder_watch.h"
#include "test-support/src/temp_folder.h"

namespace {

namespace ds = vorn_native_audio::drum_sample;
namespace dm = vorn_core::drum_machine;
namespace fs = std::filesystem;
using vorn_test::output_of;
using vorn_test::quoted;
using vorn_test::read_file;
using vorn_test::shell;
using vorn_test::kits::kit_sound;


std::vector<std::string> ids_of(const std::vector<ds::UserKit>& kits) {
  std::vector<std::string> ids;
  for (const auto& kit : kits) ids.push_back(kit.id);
  return ids;
}

// The members depend on each other in order: the store takes the folder, which lies inside the
// temporary one.
class UserKits : public ::testing::Test {
 protected:
  vorn_test::TempFolder dir;
  fs::path folder = dir / "drum-kits";
  ds::Kits kits{folder};

  void put(std::string_view id, double level, std::string_view name = "Kit", const fs::path& in = {}) {
    const ds::UserKit kit{std::string(id), std::string(name), kit_sound(level)};
    // Writing the file directly lets a test pick ids that saving would not give out. An empty last
    // argument means the fixture's own folder.
    vorn_test::write_file((in.empty() ? folder : in) / (std::string(id) + ".json"), ds::kit_file_text(kit));
  }
};

TEST_F(UserKits, NumbersCountFromOneAndPastTheTrash) {
  // Outer whitespace goes and each inner run of it becomes one space.
  auto first = kits.save("  Garage \t  Kit ", kit_sound(0.5));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->id, "user-1");
  EXPECT_EQ(first->name, "Garage Kit");
  EXPECT_EQ(kits.get("user-1"), *first);

  vorn_test::TempFolder other;
  ds::Kits more{other / "drum-kits"};
  fs::create_directories(other / "drum-kits" / "trash");
  vorn_test::write_file(other / "drum-kits" / "user-3.json", ds::kit_file_text({"user-3", "A", kit_sound(0.1)}));
  // Only the file's name matters for numbering, so unreadable text in the trash still holds number
  // 7 and the next kit gets 8.
  vorn_test::write_file(other / "drum-kits" / "trash" / "user-7.json", "not even a kit");
  auto next = more.save("B", kit_sound(0.2));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->id, "user-8");

  EXPECT_EQ(kits.save(" \t ", kit_sound(0.3)).error(), "Give the kit a name.");
  // The refused blank name left no file behind.
  EXPECT_EQ(ids_of(kits.list()), std::vector<std::string>{"user-1"});
}

TEST_F(UserKits, ListKeepsKitNumberOrderAndLeavesOddFilesOut) {
  put("user-10", 0.1);
  put("user-2", 0.2);
  put("user-007", 0.3);
  put("user-7", 0.4);
  put("user-1234567890", 0.5);
  vorn_test::write_file(folder / "user-x.json", "{}");
  vorn_test::write_file(folder / "cover.png", "png");
  // A folder can carry a kit file's name and must still be left out.
  fs::create_directories(folder / "user-5.json");
  vorn_test::write_file(folder / "user-6.json", R"({"format":"vorn-drum-kit","version":1,"name":"Six"})");
  vorn_test::write_file(folder / "user-8.json", R"({"format":"vorn-drum-kit","sound":{"kit":"vorn-kit-basement"}})");
  vorn_test::write_file(folder / "user-9.json", R"({"format":"vorn-drum-kits","name":"x","sound":{}})");
  const auto listed = kits.list();
  // Order follows the number, as plain text order would put user-10 before user-2. user-6 drops
  // out for having no sound and user-9 for its other format word, while user-8 stays without a
  // version or a name.
  EXPECT_EQ(ids_of(listed), (std::vector<std::string>{"user-2", "user-007", "user-7", "user-8", "user-10"}));
  // The missing name reads as Kit, and the missing voices are filled up to 12.
  EXPECT_EQ(listed[3].name, "Kit");
  EXPECT_EQ(listed[3].sound.voices.size(), 12u);
  EXPECT_FALSE(kits.get("user-1234567890"));
  EXPECT_FALSE(kits.get("vorn-kit-basement"));
  // A folder that doesn't exist lists as empty instead of failing.
  EXPECT_FALSE(ds::Kits(dir / "missing").list().size());
}

TEST_F(UserKits, IdRule) {
  // One to nine digits may follow the prefix, and leading zeros are allowed.
  for (const char* id : {"user-1", "user-007", "user-123456789"}) EXPECT_TRUE(ds::is_user_kit_id(id)) << id;
  for (const char* id : {"user-", "User-1", "user-1a", "user-1234567890", "user-../1", "vorn-kit-basement"}) {
    EXPECT_FALSE(ds::is_user_kit_id(id)) << id;
  }
  // Read holds to the rule too: nothing outside the folder is reachable.
  vorn_test::write_file(dir / "x.json", ds::kit_file_text({"x", "Out", kit_sound(0.1)}));
  // The file exists and was written as a kit, so the id is what makes this fail.
  EXPECT_FALSE(kits.read("../x"));
}

TEST_F(UserKits, AdoptFindsAnEqualKitOrTakesTheNextFreeName) {
  ASSERT_TRUE(kits.save("Kit", kit_sound(0.1)));
  ASSERT_TRUE(kits.save("Kit 2", kit_sound(0.2)));
  const std::string before = read_file(folder / "user-1.json");

  // The sound alone decides the match: the offered name is ignored and the existing kit keeps its
  // own.
  auto same = kits.adopt("Anything", kit_sound(0.2));
  ASSERT_TRUE(same) << same.error();
  EXPECT_TRUE(same->existing);
  EXPECT_EQ(same->kit.id, "user-2");
  EXPECT_EQ(same->kit.name, "Kit 2");
  EXPECT_FALSE(fs::exists(folder / "user-3.json"));

  auto fresh = kits.adopt("Kit", kit_sound(0.3));
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_FALSE(fresh->existing);
  EXPECT_EQ(fresh->kit.id, "user-3");
  // Kit and Kit 2 are both taken, so the number goes on to 3.
  EXPECT_EQ(fresh->kit.name, "Kit 3");

  // A taken name of 24 characters keeps 22 before the number.
  const std::string long_name = "Twenty Four Characters!!";
  ASSERT_EQ(long_name.size(), 24u);
  ASSERT_TRUE(kits.save(long_name, kit_sound(0.4)));
  auto numbered = kits.adopt(long_name, kit_sound(0.5));
  ASSERT_TRUE(numbered) << numbered.error();
  // The two exclamation marks give way to a space and the 2, which keeps the name at 24
  // characters.
  EXPECT_EQ(numbered->kit.name, "Twenty Four Characters 2");
  EXPECT_EQ(read_file(folder / "user-1.json"), before);
}

TEST_F(UserKits, RenameUpdateAndDelete) {
  auto a = kits.save("Alpha", kit_sound(0.1));
  auto b = kits.save("Beta", kit_sound(0.2));
  ASSERT_TRUE(a && b);

  // Renaming accepts a name another kit already has, unlike adopting; the id is what tells kits
  // apart.
  auto renamed = kits.rename("user-2", "Alpha");
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(kits.get("user-2")->name, "Alpha");
  EXPECT_EQ(kits.rename("user-2", "  ").error(), "Give the kit a name.");
  EXPECT_EQ(kits.rename("user-9", "X").error(), "That kit is gone.");

  auto updated = kits.update("user-1", kit_sound(0.9, "vorn-kit-other"));
  ASSERT_TRUE(updated) << updated.error();
  // An update replaces the sound, base kit included, and leaves the name alone.
  EXPECT_EQ(updated->name, "Alpha");
  EXPECT_EQ(kits.get("user-1")->sound, kit_sound(0.9, "vorn-kit-other"));
  EXPECT_EQ(kits.update("vorn-kit-basement", kit_sound(0.1)).error(),
            "Built-in kits can't be changed. Use Save kit as\u2026 to keep this as a kit of yours.");
  EXPECT_EQ(kits.update("user-99", kit_sound(0.1)).error(), "That kit is gone.");

  ASSERT_TRUE(kits.remove("user-1"));
  // Removing moves the file instead of erasing it, which is also what lets numbering see past
  // deleted kits.
  EXPECT_TRUE(fs::exists(folder / "trash" / "user-1.json"));
  EXPECT_EQ(ids_of(kits.list()), std::vector<std::string>{"user-2"});
  EXPECT_EQ(kits.remove("user-1").error(), "That kit is gone.");
  // The deleted number is not given out again.
  EXPECT_EQ(kits.save("Gamma", kit_sound(0.3))->id, "user-3");
}

TEST_F(UserKits, FileFormOpensInTheUsualTools) {
  auto kit = kits.save("Tools", kit_sound(0.25));
  ASSERT_TRUE(kit);
  const fs::path file = folder / "user-1.json";
  const std::string text = read_file(file);
  // The inner find locates the first line break and the outer one the second, so this compares
  // exactly two lines.
  EXPECT_EQ(text.substr(0, text.find('\n', text.find('\n') + 1) + 1), "{\n  \"format\": \"vorn-drum-kit\",\n");
  // The last byte is the closing brace, with no line break after it.
  EXPECT_EQ(output_of("tail -c1 " + quoted(file) + " | xxd -p"), "7d\n");
  EXPECT_EQ(output_of("jq -e .format " + quoted(file)), "\"vorn-drum-kit\"\n");
  // Plain keys would come back sorted; the unsorted form shows the order in the file.
  EXPECT_EQ(output_of("jq -c keys_unsorted " + quoted(file)), "[\"format\",\"version\",\"name\",\"sound\"]\n");
  EXPECT_EQ(output_of("jq -c '.sound|keys_unsorted' " + quoted(file)), "[\"kit\",\"voices\"]\n");
  EXPECT_EQ(output_of("jq .version " + quoted(file)), "1\n");
}

TEST_F(UserKits, AWriteShowsOnlyItsTemporaryAndOneMove) {
  ASSERT_TRUE(kits.save("First", kit_sound(0.1)));
  // The watch starts after the first save, so only the update's events arrive. Deletions and moves
  // away are added so that removing the old file first would show.
  vorn_test::FolderWatch watch(folder, vorn_test::FolderWatch::writes | IN_DELETE | IN_MOVED_FROM);
  ASSERT_TRUE(watch.ok());
  ASSERT_TRUE(kits.update("user-1", kit_sound(0.7)));
  std::vector<std::string> seen;
  const bool moved = watch.wait(
      [&](std::uint32_t mask, std::string_view name) {
        seen.push_back(std::to_string(mask) + " " + std::string(name));
        if (name == "user-1.json") {
          // The mask has to be the move alone; an open or a write on the kit file itself would
          // mean a reader could meet it half written.
          EXPECT_EQ(mask & ~IN_ISDIR, std::uint32_t{IN_MOVED_TO}) << "the kit file itself is only ever moved in";
          return true;
        }
        EXPECT_TRUE(name.starts_with(".user-1.json.vorn-") && name.ends_with(".tmp")) << name;
        // Returning false keeps the wait going until the move is seen or five seconds pass.
        return false;
      },
      std::chrono::seconds(5));
  EXPECT_TRUE(moved);
  EXPECT_EQ(kits.get("user-1")->sound, kit_sound(0.7));
}

}  // namespace
