/*
 * Checks how library paths are derived, how the catalog counts changes, how events move an
 * instrument entry between states, and how a song falls back to the piano. Changes reach a catalog
 * through update, which hands a State to a function, and readers take a snapshot. The event
 * functions also work on a plain State, without a catalog or a revision check. The folder checks
 * run against real directories, because the answer depends on what the file system reports for a
 * name.
 */
#include "native-audio/src/library/catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native-audio/src/library/paths.h"
#include "native-audio/tests/library/library_support.h"

namespace vorn_native_audio::library {
namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
using test::TempFolder;
using test::write_file;

TEST(LibraryPaths, TheEnvironmentWinsUnlessEmpty) {
  EXPECT_EQ(Paths::resolve("/data", std::nullopt).root, "/data");
  // An override that is set but empty counts as unset; otherwise the root would become an empty
  // path.
  EXPECT_EQ(Paths::resolve("/data", "").root, "/data");
  const Paths chosen = Paths::resolve("/data", "/mine");
  EXPECT_EQ(chosen.root, "/mine");
  EXPECT_EQ(chosen.instruments, "/mine/instruments");
  EXPECT_EQ(chosen.characters, "/mine/characters");
  EXPECT_EQ(chosen.chains, "/mine/chains");
}

TEST(LibraryCatalog, TheRevisionMovesExactlyWhenTheStateChanges) {
  Catalog catalog;
  catalog.update([](State& state) { events::folder_loading(state, "harp"); });
  EXPECT_EQ(catalog.revision(), 1u);
  catalog.update([](State& state) { events::folder_loading(state, "harp"); });
  EXPECT_EQ(catalog.revision(), 1u) << "the same entry again changes nothing";
  catalog.update([](State& state) { events::accepted(state, "harp", 3, 4096); });
  EXPECT_EQ(catalog.revision(), 2u);
  EXPECT_EQ(catalog.snapshot().bytes, 4096u);
  catalog.update([](State& state) { events::residency(state, "harp", true); });
  EXPECT_EQ(catalog.revision(), 3u);
  catalog.update([](State& state) { events::residency(state, "harp", true); });
  EXPECT_EQ(catalog.revision(), 3u);

  // The copy is made after the updates, and a const catalog is enough to read them.
  const Catalog reader = catalog;
  const State seen = reader.snapshot();
  ASSERT_NE(seen.entry("harp"), nullptr);
  EXPECT_EQ(seen.entry("harp")->status, Status::Ready);
  EXPECT_EQ(seen.entry("harp")->generation, 3u);
  // The lookup compares whole ids: "harp" being a prefix of "harpsichord" does not make it a
  // match.
  EXPECT_EQ(seen.entry("harpsichord"), nullptr);
}

TEST(LibraryCatalog, StockInstrumentsComeFirstInSuiteOrder) {
  Catalog catalog;
  catalog.update([](State& state) {
    // The ids go in mixed on purpose of the check: the stock ones must come out in suite order,
    // piano before organ, and the others after them by id.
    for (const char* id : {"zeta", "vorn-organ", "alpha", "vorn-piano"}) events::folder_loading(state, id);
  });
  std::vector<std::string> ids;
  for (const Entry& entry : catalog.snapshot().instruments) ids.push_back(entry.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"vorn-piano", "vorn-organ", "alpha", "zeta"}));
}

TEST(LibraryCatalog, EventsSetTheFieldsTheirRowsName) {
  State state;
  events::accepted(state, "harp", 2, 100);
  events::refused_kept(state, "harp", 2, 100, "too loud");
  // The entry shows Error and still plays, so status alone does not tell whether an instrument
  // sounds. The reference is used only until the next event changes the state.
  const Entry& kept = *state.entry("harp");
  EXPECT_EQ(kept.status, Status::Error);
  EXPECT_TRUE(kept.playing);
  EXPECT_EQ(kept.errors, std::vector{Issue::make("definition.json", std::nullopt,
                                                 "the new version was refused: too loud; the previous version still plays")});
  // With no earlier version kept, the same entry loses both its playing flag and its generation.
  events::refused(state, "harp", "too loud");
  EXPECT_FALSE(state.entry("harp")->playing);
  EXPECT_FALSE(state.entry("harp")->generation);
  EXPECT_EQ(state.entry("harp")->errors[0].message, "it was refused: too loud");

  events::reload_requested(state, "harp");
  EXPECT_EQ(state.entry("harp")->status, Status::Error) << "only a ready entry goes back to loading";
  // Parking takes the entry out of Error. From Ready, a folder load leaves the status alone, while
  // a reload request moves it to Loading.
  events::parked(state, "harp", 4);
  events::folder_loading(state, "harp");
  EXPECT_EQ(state.entry("harp")->status, Status::Ready) << "a ready entry stays ready while its folder reloads";
  events::reload_requested(state, "harp");
  EXPECT_EQ(state.entry("harp")->status, Status::Loading);
  EXPECT_FALSE(state.entry("harp")->playing);

  const Issue issue = Issue::make("definition.json", "$.id", "bad");
  events::shipped_failure(state, "vorn-piano", std::vector{issue, issue});
  // Three reports of one issue, two in a single call and one in a later call, end as a single
  // warning.
  events::shipped_failure(state, "vorn-piano", std::vector{issue});
  EXPECT_EQ(state.entry("vorn-piano")->warnings, std::vector{issue});
}

class GoneFolders : public ::testing::Test {
 protected:
  // The root must be declared before the paths, since members are initialised in declaration order
  // and the paths are built from it.
  TempFolder root;
  Paths paths = Paths::under(root.path);
  void SetUp() override { fs::create_directories(paths.instruments); }
};

TEST_F(GoneFolders, OnlyAMissingEntryIsGone) {
  fs::create_directories(paths.instruments / "harp");
  // The link's target is never created. A check that follows links would call this entry missing,
  // although it is still there.
  fs::create_directory_symlink(root / "unplugged-drive/bells", paths.instruments / "bells");
  EXPECT_FALSE(folder_gone(paths.instruments, "harp"));
  EXPECT_TRUE(folder_gone(paths.instruments, "lute"));
  EXPECT_FALSE(folder_gone(paths.instruments, "bells")) << "a dangling link is not gone";
  // A name of 300 characters exceeds the usual limit of 255, so the lookup fails with an error
  // other than "not found".
  EXPECT_FALSE(folder_gone(paths.instruments, std::string(300, 'a'))) << "an unreachable entry is not gone";
  EXPECT_FALSE(folder_gone(root / "elsewhere", "lute")) << "without an instruments folder nothing is gone";
}

TEST_F(GoneFolders, ASongFallsBackToThePianoForGoneLibraryInstrumentsOnly) {
  // Of these, only "lute" is replaced, at both places, yet it is reported once. "glass" and
  // "rhodes" stay although they have no folder, and the number 7 is passed over.
  json::Value song = json::parse(R"({"instruments": ["lute", "glass", "vorn-organ", "rhodes", "lute", 7, "harp"]})").value();
  fs::create_directories(paths.instruments / "harp");
  EXPECT_EQ(fallback_missing(song, paths), std::vector<std::string>{"lute"});
  EXPECT_EQ(json::dump(song), R"({"instruments":["vorn-piano","glass","vorn-organ","rhodes","vorn-piano",7,"harp"]})");

  // Once the whole instruments folder is gone, no single instrument counts as gone, so the song
  // keeps its "lute".
  fs::remove_all(paths.instruments);
  json::Value other = json::parse(R"({"instruments": ["lute"]})").value();
  EXPECT_TRUE(fallback_missing(other, paths).empty());
  EXPECT_EQ(json::dump(other), R"({"instruments":["lute"]})");

  // An object in place of the list is left alone, even when a key in it matches a missing id.
  json::Value none = json::parse(R"({"instruments": {"lute": 1}})").value();
  EXPECT_TRUE(fallback_missing(none, paths).empty());
}

TEST(MissingNotice, OneNameOrMany) {
  // No names means no notice at all, rather than an empty text.
  EXPECT_EQ(missing_notice(std::vector<std::string>{}), std::nullopt);
  EXPECT_EQ(missing_notice(std::vector<std::string>{"Harp"}),
            "\u201CHarp\u201D is no longer in your instruments, so its tracks play the Piano.");
  EXPECT_EQ(missing_notice(std::vector<std::string>{"Harp", "Bells"}),
            "\u201CHarp\u201D, \u201CBells\u201D are no longer in your instruments, so their tracks play the Piano.");
}

}  // namespace
}  // namespace vorn_native_audio::library
